#include "appliance/services/daemon_port.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "appliance/services/service_ports.h"
#include "appliance/services/service_state.h"

namespace orba_services {

namespace {

bool ListedIn(const char* file, int port) {
  FILE* table = std::fopen(file, "re");
  if (table == nullptr) return false;
  char line[512];
  bool found = false;
  if (std::fgets(line, sizeof line, table) != nullptr) {  // the heading
    while (!found && std::fgets(line, sizeof line, table) != nullptr) {
      char local[128];
      unsigned state = 0;
      if (std::sscanf(line, " %*s %127s %*s %x", local, &state) != 2 || state != 0x0A) continue;
      const char* colon = std::strrchr(local, ':');
      found = colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port;
    }
  }
  std::fclose(table);
  return found;
}

}  // namespace

bool SomethingListensOn(int port) {
  return ListedIn("/proc/net/tcp", port) || ListedIn("/proc/net/tcp6", port);
}

int CheckDaemonPort(int port, DaemonPortCheck* check, std::string* holder) {
  std::vector<ServicePorts> table;
  if (ReadServicePorts(&table) != 0) return -1;
  for (const ServicePorts& entry : table) {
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
