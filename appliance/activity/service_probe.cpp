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
  struct stat st;
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0)
    probe.since = static_cast<int64_t>(st.st_mtime);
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
