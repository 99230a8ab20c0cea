/*
 * Copies the service's live state into the flat record that its callers show, reducing the
 * connection list to its length.
 */
#include "appliance/activity/service_probe.h"

#include "appliance/services/service_state.h"

namespace orba_activity {

ServiceProbe ProbeService() {
  orba_services::ServiceLiveState state;
  (void)orba_services::ReadServiceLiveState(&state);  // what runs is read in any case
  ServiceProbe probe;
  probe.enabled = state.enabled;
  // While nothing runs, pid and since get the fixed values -1 and 0, whatever the state still
  // holds in those fields.
  probe.pid = state.running ? static_cast<pid_t>(state.pid) : -1;
  probe.since = state.running ? static_cast<int64_t>(state.since) : 0;
  probe.daemon_port = state.daemon_port;
  probe.ssh_port = state.ssh_port;
  probe.daemon_accepts = state.daemon_accepts;
  probe.ssh_accepts = state.ssh_accepts;
  probe.connections = static_cast<int>(state.connections.size());
  probe.last_start_failure = static_cast<int64_t>(state.failed_at);
  probe.start_failure = state.failure;
  probe.failed_tries = state.tries;
  return probe;
}

}  // namespace orba_activity
