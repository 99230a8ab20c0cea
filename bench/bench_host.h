// The host as the load benchmarks run it: a scratch tree in /tmp, orba-host
// serving the module in it on an ephemeral loopback port (the port read from
// what the host prints, the token from the tree), stopped by its pid, and its
// resident size. Needs ORBA_HOST_BINARY and ORBA_RSYNC_MODULE.
#ifndef ORBA_BENCH_BENCH_HOST_H_
#define ORBA_BENCH_BENCH_HOST_H_

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace orba_bench {

// What the host prints once it listens; the port follows.
constexpr char kListeningPrefix[] = "orba-host: listening on http://127.0.0.1:";

// A new folder /tmp/orba-bench-<name>-XXXXXX with etc/orba and usr/orba/etc.
inline std::string MakeBenchTree(const std::string& name) {
  std::string pattern = "/tmp/orba-bench-" + name + "-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) std::abort();
  for (const char* dir : {"/etc", "/etc/orba", "/usr", "/usr/orba", "/usr/orba/etc"})
    mkdir((pattern + dir).c_str(), 0755);
  return pattern;
}

inline int RemoveBenchEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

inline void RemoveBenchTree(const std::string& root) {
  nftw(root.c_str(), RemoveBenchEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Starts the host on root; true once it names its port (within 30 s) and
// the tree holds its token. *pid is set as soon as it runs.
inline bool StartBenchHost(const std::string& root, pid_t* pid, int* port, std::string* token) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  *pid = fork();
  if (*pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execl(ORBA_HOST_BINARY, ORBA_HOST_BINARY, "--root", root.c_str(), "--listen", "127.0.0.1:0",
          "--module", ORBA_RSYNC_MODULE, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[256];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (*port == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    size_t at = output.find(kListeningPrefix);
    if (at != std::string::npos && output.find('\n', at) != std::string::npos)
      *port = std::atoi(output.c_str() + at + sizeof kListeningPrefix - 1);
  }
  close(out[0]);
  std::ifstream token_file(root + "/etc/orba/host.token");
  std::getline(token_file, *token);
  return *port > 0 && !token->empty();
}

// SIGTERM to the host and a wait for its end.
inline void StopBenchHost(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The process's resident set in KiB, from /proc; `missing` when it is gone.
inline long ResidentKib(pid_t pid, long missing) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return missing;
}

}  // namespace orba_bench

#endif  // ORBA_BENCH_BENCH_HOST_H_
