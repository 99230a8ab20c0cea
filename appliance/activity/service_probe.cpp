#include "appliance/activity/service_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/services/daemon_process.h"
#include "appliance/shares/appliance_path.h"
#include "appliance/system/file_util.h"

namespace orba_activity {

namespace {

// True when a socket listens on 127.0.0.1:port, as the kernel's table of
// TCP sockets says. Connecting would be a session of its own, which the
// listener would serve and record.
bool Accepts(int port) {
  if (port <= 0) return false;
  std::string table;
  if (klibc_internal::ReadWholeFile("/proc/net/tcp", &table) != 0) return false;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X 00000000:0000 0A", port);
  return table.find(wanted) != std::string::npos;
}

// When pid started (seconds since the epoch): its start in clock ticks
// after boot (/proc/<pid>/stat, field 22) plus the boot time (/proc/stat).
int64_t StartTime(pid_t pid) {
  std::string stat, system;
  if (klibc_internal::ReadWholeFile(("/proc/" + std::to_string(pid) + "/stat").c_str(), &stat) != 0 ||
      klibc_internal::ReadWholeFile("/proc/stat", &system) != 0)
    return 0;
  const size_t close = stat.rfind(')');  // the name may hold blanks and ')'
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  for (size_t at = close + 2; at < stat.size();) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  const size_t boot_at = system.find("\nbtime ");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (fields.size() < 20 || boot_at == std::string::npos || ticks <= 0) return 0;
  // fields[0] is the state (field 3), so field 22 is fields[19].
  const long long started = std::atoll(fields[19].c_str());
  const long long boot = std::atoll(system.c_str() + boot_at + 7);
  return static_cast<int64_t>(boot + started / ticks);
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::string text;
  std::vector<std::string> args;
  if (klibc_internal::ReadWholeFile(("/proc/" + std::to_string(pid) + "/cmdline").c_str(),
                                    &text) != 0)
    return args;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

ServiceProbe ProbeService() {
  ServiceProbe probe;
  std::string text;
  if (klibc_internal::ReadWholeFile(orba_services::kRsyncdPidFile, &text) != 0) return probe;
  const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  std::string root = orba_paths::Absolute("/");
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  if (pid <= 0 || !orba_services::IsDaemonAlive(pid, "orba-rsyncd", root)) return probe;
  probe.pid = pid;
  probe.since = StartTime(pid);
  const std::vector<std::string> args = CommandLine(pid);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") probe.daemon_port = std::atoi(args[i + 1].c_str());
    if (args[i] == "--ssh-port") probe.ssh_port = std::atoi(args[i + 1].c_str());
  }
  probe.daemon_accepts = Accepts(probe.daemon_port);
  probe.ssh_accepts = probe.ssh_port != 0 && Accepts(probe.ssh_port);
  std::string children;
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  if (klibc_internal::ReadWholeFile((task + "/children").c_str(), &children) == 0) {
    for (size_t at = 0; (at = children.find_first_of("0123456789", at)) != std::string::npos;) {
      ++probe.connections;
      at = children.find(' ', at);
      if (at == std::string::npos) break;
    }
  }
  return probe;
}

}  // namespace orba_activity
