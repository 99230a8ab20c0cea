// What runs of the rsync service, as seen from outside it: the listener's
// process (from its pid file, checked to be this tree's orba-rsyncd), the
// ports it was started with (its command line: the live ports, which a
// stored change does not move before the next start), whether each accepts
// a connection now, and the connections it serves.
//
// The one place where the activity view, the metrics and the status
// command learn the service's live state.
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
  // Up: the listener runs and every port it serves accepts.
  bool Up() const { return pid > 0 && daemon_accepts && (ssh_port == 0 || ssh_accepts); }
};

ServiceProbe ProbeService();

}  // namespace orba_activity

#endif  // ORBA_APPLIANCE_ACTIVITY_SERVICE_PROBE_H_
