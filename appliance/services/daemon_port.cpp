/*
 * Decides whether the rsync daemon may use a port: the port table is searched first, and live
 * listeners are probed only when no other service claims the number.
 */
#include "appliance/services/daemon_port.h"

#include <vector>

#include "appliance/services/service_ports.h"
#include "appliance/services/service_state.h"

namespace orba_services {

int CheckDaemonPort(int port, DaemonPortCheck* check, std::string* holder) {
  std::vector<ServicePorts> table;
  if (ReadServicePorts(&table) != 0) return -1;
  for (const ServicePorts& entry : table) {
    // The daemon's own entry must not count as a conflict.
    if (entry.service == "rsyncd") continue;
    for (int held : entry.ports) {
      if (held != port) continue;
      *check = DaemonPortCheck::kOtherService;
      *holder = entry.service;
      return 0;
    }
  }
  *check = SomethingListensOn(port) && !ProcessListensOn(RunningListener(), port)
               ? DaemonPortCheck::kSomethingListens
               : DaemonPortCheck::kFree;
  return 0;
}

}  // namespace orba_services
