// WebUtils::IsPortConflict: whether a port is free for a service to take.
//
// Two sources decide: the appliance's port table ORBA_ROOT
// "/etc/orba/ports.conf" (lines "service=port" or "service=port,port,...";
// blank lines and lines starting with '#' are ignored), and the TCP sockets in
// LISTEN state that the kernel lists in /proc/net/tcp and /proc/net/tcp6.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/system/platform_seam.h"
#include "appliance/system/port_number.h"
#include "webapi.h"

namespace {

const char kPortTable[] = ORBA_ROOT "/etc/orba/ports.conf";
const char kTcpListenState[] = "0A";

std::string Trim(const std::string& text) {
  const char* space = " \t\r";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

struct PortTable {
  std::set<int> own;     // held by the asking service
  std::set<int> others;  // held by any other service
};

PortTable ReadPortTable(const std::string& service) {
  PortTable table;
  std::ifstream in(kPortTable);
  std::string line;
  while (std::getline(in, line)) {
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    std::set<int>& into = Trim(trimmed.substr(0, eq)) == service ? table.own : table.others;
    std::vector<int> ports;
    (void)orba_ports::ParsePortList(trimmed.substr(eq + 1), &ports);  // bad items are skipped
    into.insert(ports.begin(), ports.end());
  }
  return table;
}

// Adds the local ports of the LISTEN sockets that a /proc/net/tcp* file
// lists ("sl local_address rem_address st ...", the address "HEX:PORTHEX").
void AddListeningPorts(const char* path, std::set<int>* ports) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    if (state != kTcpListenState) continue;
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    long port = std::strtol(local.c_str() + colon + 1, &end, 16);
    if (end != local.c_str() + colon + 1 && *end == '\0' && port > 0 && port <= orba_ports::kMaxPort) {
      ports->insert(static_cast<int>(port));
    }
  }
}

}  // namespace

namespace WebUtils {

int IsPortConflict(const char* service, int portFrom, int portTo) {
  int r;
  if (ORBA_PLATFORM_ENTRY("WebUtils::IsPortConflict", service, &r)) return r;
  // No service can listen on port 0 or beyond 65535 (0 is also what
  // unparsable text turns into), so such a range is never "free".
  if (portFrom < 1 || portTo > orba_ports::kMaxPort || portFrom > portTo) return 1;

  PortTable table = ReadPortTable(service != nullptr ? service : "");
  std::set<int> listening;
  AddListeningPorts("/proc/net/tcp", &listening);
  AddListeningPorts("/proc/net/tcp6", &listening);

  for (int port = portFrom; port <= portTo; ++port) {
    if (table.own.count(port) != 0) continue;
    if (table.others.count(port) != 0 || listening.count(port) != 0) return 1;
  }
  return 0;
}

}  // namespace WebUtils
