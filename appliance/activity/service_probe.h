// What runs of the rsync service, as the activity view, the metrics and
// the status command show it: the service's live state
// (appliance/services/service_state.h: the listener's published process,
// ports and connections, whether the kernel has its ports listening, and
// the service manager's last failed start), in the one function they all
// call.
#ifndef ORBA_APPLIANCE_ACTIVITY_SERVICE_PROBE_H_
#define ORBA_APPLIANCE_ACTIVITY_SERVICE_PROBE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orba_activity {

struct ServiceProbe {
  pid_t pid = -1;            // the listener; -1: none runs
  int64_t since = 0;         // when it started (seconds, UTC); 0: not known
  int daemon_port = 0;       // as it listens; 0: not known
  int ssh_port = 0;          // 0: no rsync over SSH
  bool daemon_accepts = false;
  bool ssh_accepts = false;
  int connections = 0;       // sessions running
  bool enabled = false;      // the stored switch
  int64_t last_start_failure = 0;  // when a start last failed; 0: never
  std::string start_failure;       // its cause
  int failed_tries = 0;            // failed starts in a row now being tried again
  // Up: the listener runs and every port it serves accepts.
  bool Up() const { return pid > 0 && daemon_accepts && (ssh_port == 0 || ssh_accepts); }
};

ServiceProbe ProbeService();

}  // namespace orba_activity

#endif  // ORBA_APPLIANCE_ACTIVITY_SERVICE_PROBE_H_
