// Switching the rsync daemon on and off, from a process that has grown
// large (as a host does after big lists), against the floor: a bare
// `rsync --daemon` spawned from the same process until it accepts.
//
//   bench_daemon_start [grown MiB, default 512] [rounds, default 9]
//
// Prints the medians: switch-on (KLIBServiceStart until the daemon
// accepts), the floor, their ratio (goal: 2 or less), and switch-off
// (KLIBServiceStop until the daemon and all it forked are gone).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "appliance/services/service_ports.h"
#include "klib_service.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void AwaitAccepting(int port) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!orba_test::AcceptsConnections(port) && Clock::now() < deadline) ::usleep(100);
}

// The floor: rsync's own daemon, exec to accept.
double BareDaemonStart(const std::string& config) {
  int port = orba_test::FreeLoopbackPort();
  std::vector<std::string> args = {"/usr/bin/rsync", "--daemon", "--no-detach",
                                   "--address=127.0.0.1", "--port=" + std::to_string(port),
                                   "--config=" + config};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  AwaitAccepting(port);
  double took = Ms(Clock::now() - start);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return took;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t grown_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  char tree[] = "/tmp/orba-bench-daemon-XXXXXX";
  if (::mkdtemp(tree) == nullptr || ::chdir(tree) != 0) return 1;
  ::mkdir("etc", 0755);
  ::mkdir("etc/orba", 0755);
  const std::string bare_config = std::string(tree) + "/bare-rsyncd.conf";
  std::ofstream(bare_config) << "use chroot = no\nreverse lookup = no\nlog file = " << tree
                             << "/bare.log\npid file = " << tree << "/bare.pid\n";

  // Grow, touching every page, as a host that has served big lists has.
  std::vector<char> ballast(grown_mib << 20);
  for (size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = static_cast<char>(i);

  std::vector<double> on, floor, off;
  for (int round = 0; round < rounds; ++round) {
    floor.push_back(BareDaemonStart(bare_config));
    int port = orba_test::FreeLoopbackPort();
    if (orba_services::SetRsyncDaemonPort(port) != 0) return 1;
    // rsync over SSH starts with the daemon, on a free port too.
    if (KLIBCFileSetKeyValue("etc/orbainfo.conf", "rsync_sshd_port",
                             std::to_string(orba_test::FreeLoopbackPort()).c_str(), 0) < 0)
      return 1;
    auto start = Clock::now();
    if (KLIBServiceStart("rsyncd", 0) != 0) {
      std::fprintf(stderr, "the service did not start\n");
      return 1;
    }
    AwaitAccepting(port);
    on.push_back(Ms(Clock::now() - start));
    start = Clock::now();
    if (KLIBServiceStop("rsyncd", 0) != 0) return 1;
    off.push_back(Ms(Clock::now() - start));
  }
  double on_ms = Median(on), floor_ms = Median(floor);
  std::printf("rsync daemon, from a process grown to %zu MiB, medians of %d rounds\n", grown_mib,
              rounds);
  std::printf("  %-34s %8.2f ms\n", "switch-on (start until it accepts)", on_ms);
  std::printf("  %-34s %8.2f ms\n", "floor: bare rsync --daemon", floor_ms);
  std::printf("  %-34s %8.2f    (goal: 2 or less)\n", "ratio", floor_ms > 0 ? on_ms / floor_ms : 0);
  std::printf("  %-34s %8.2f ms\n", "switch-off (until all is gone)", Median(off));
  std::string cleanup = std::string("rm -rf ") + tree;
  (void)!std::system(cleanup.c_str());
  return 0;
}
