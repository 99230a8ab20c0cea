// Switching the rsync daemon on and off, from a process that has grown
// large (as a host does after big lists), against the floor: a bare
// `rsync --daemon` on the service's own configuration, spawned from the
// same process until it accepts.
//
//   bench_daemon_start [grown MiB, default 512] [rounds, default 21]
//
// Prints the medians: switch-on (KLIBServiceStart until the daemon
// accepts), the floor, their ratio (goal: 2 or less), and switch-off
// (KLIBServiceStop until the daemon and all it forked are gone).
//
// Then the switch-on as a user makes it: the NetworkBackup "set" through a
// running orba-host until the daemon accepts, against a bare rsync daemon
// started with the service's own rsyncd.conf (the same confinement), and the
// switch-off through the API; then the same with a backup of 100,000 files
// in the NetBackup folder, as an older daemon run as root left it: the
// first switch-on (which gives them to the daemon's user) on its own, then
// the medians against the same bare daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "appliance/rsyncd/rsyncd_config.h"
#include "bench/bench_host.h"
#include "tests/support/loopback.h"
#include "appliance/services/service_ports.h"
#include "klib_service.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The files of the backup in NetBackup for the second switch through the API.
constexpr int kBackupFiles = 100000;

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

// The machine's load over the last minute, printed beside each figure.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one_minute;
  in >> one_minute;
  return one_minute.empty() ? "?" : one_minute;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The floor's configuration: the one the service writes for its daemon (the
// same confinement: chroot and an unprivileged user when run as root), with
// the floor's own files in folder, serving share_folder as NetBackup when
// one is given. Returns its path, or "" when it cannot be made.
std::string FloorConfig(const std::string& folder, const std::string& share_folder) {
  ::mkdir(folder.c_str(), 0755);
  orba_services::RsyncdSettings settings;
  settings.folder = folder;
  settings.as_root = ::geteuid() == 0;
  if (settings.as_root) orba_services::UnprivilegedUser(&settings.uid, &settings.gid);
  if (!share_folder.empty()) settings.modules.push_back({"NetBackup", share_folder, false});
  std::string config;
  if (!orba_services::BuildRsyncdConfig(settings, &config)) return "";
  WriteText(folder + "/rsyncd.conf", config);
  return folder + "/rsyncd.conf";
}

// Fills folder with files small files, ten folders to a level, three levels
// deep, a hundred files to a folder at the bottom: a backup as an older
// daemon that ran as root stored it (everything root's, when run as root).
// False when it cannot.
bool FillWithBackup(const std::string& folder, int files) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  int made = 0;
  for (int a = 0; made < files; ++a) {
    const std::string first = folder + "/" + std::to_string(a);
    if (::mkdir(first.c_str(), 0755) != 0) return false;
    for (int b = 0; b < 10 && made < files; ++b) {
      const std::string second = first + "/" + std::to_string(b);
      if (::mkdir(second.c_str(), 0755) != 0) return false;
      for (int c = 0; c < 10 && made < files; ++c) {
        const std::string third = second + "/" + std::to_string(c);
        if (::mkdir(third.c_str(), 0755) != 0) return false;
        for (int f = 0; f < 100 && made < files; ++f, ++made) {
          const int fd = ::open((third + "/file" + std::to_string(f)).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0 || ::write(fd, "backup\n", 7) != 7) return false;
          ::close(fd);
        }
      }
    }
  }
  return true;
}

// The switch through the API of a host in a tree of its own, in turn with
// a bare daemon on the service's configuration; with files, the NetBackup
// folder holds that many files (FillWithBackup) before the first
// switch-on, which is timed on its own. Returns false on a failure.
bool MeasureThroughApi(int rounds, int files) {
  const std::string root = orba_bench::MakeBenchTree("switch");
  if (::chdir(root.c_str()) != 0) return false;  // rsync needs a working folder that exists
  ::mkdir((root + "/volume1").c_str(), 0755);
  if (files > 0 && !FillWithBackup(root + "/volume1/NetBackup", files)) return false;
  ::sync();  // the files written out before anything is timed
  const int daemon_port = orba_test::FreeLoopbackPort();
  const int ssh_port = orba_test::FreeLoopbackPort();
  WriteText(root + "/etc/orba/users", "alice:1001:local:Alice\n");
  WriteText(root + "/etc/orba/volumes.conf", "/volume1=0\n");
  WriteText(root + "/etc/orba/ports.conf", "ssh=" + std::to_string(ssh_port) +
                                               "\nrsyncd=" + std::to_string(daemon_port) + "\n");
  WriteText(root + "/etc/orbainfo.conf", "rsync_sshd_port=" + std::to_string(ssh_port) + "\n");
  pid_t host = 0;
  int port = 0;
  std::string token;
  if (!orba_bench::StartBenchHost(root, &host, &port, &token)) return false;
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // else a delayed acknowledgement adds 40 ms to each call
  client.set_read_timeout(60, 0);
  const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
  auto Switch = [&](bool on) {
    httplib::Params params = {{"api", "ORBA.Backup.Service.NetworkBackup"},
                              {"version", "1"},
                              {"method", "set"},
                              {"enable", on ? "true" : "false"},
                              {"enable_rsync_account", "true"}};
    auto res = client.Post("/webapi", headers, params);
    return res && res->status == 200 && res->body.find("\"success\":true") != std::string::npos;
  };
  // The share and the folders made once; an older daemon's files given to
  // the daemon's user.
  auto start = Clock::now();
  bool ok = Switch(true);
  AwaitAccepting(daemon_port);
  const double first_ms = Ms(Clock::now() - start);
  ok = ok && Switch(false);
  // What the first switch-on changed (the owners of all the files) written
  // out too, rather than in the flushes of the rounds that follow.
  ::sync();
  // The floor's configuration: the service's own, its files in floor/.
  const std::string config = ok ? FloorConfig(root + "/floor", root + "/volume1/NetBackup") : "";
  ok = ok && !config.empty();
  std::vector<double> on, floor, off;
  for (int round = 0; ok && round < rounds; ++round) {
    floor.push_back(BareDaemonStart(config));
    start = Clock::now();
    ok = Switch(true);
    AwaitAccepting(daemon_port);
    on.push_back(Ms(Clock::now() - start));
    start = Clock::now();
    ok = ok && Switch(false);
    off.push_back(Ms(Clock::now() - start));
  }
  orba_bench::StopBenchHost(host);
  if (::chdir("/") != 0) ok = false;
  orba_bench::RemoveBenchTree(root);
  if (!ok) return false;
  const double on_ms = Median(on), floor_ms = Median(floor);
  if (files > 0) {
    std::printf("through the API, %d files in NetBackup (an older root daemon's), medians of %d "
                "rounds, load %s\n", files, rounds, LoadAverage().c_str());
    std::printf("  %-34s %8.2f ms%s\n", "first switch-on", first_ms,
                ::geteuid() == 0 ? "  (gives them to the daemon's user)" : "");
  } else {
    std::printf("through the API (NetworkBackup set on orba-host), medians of %d rounds, load %s\n",
                rounds, LoadAverage().c_str());
  }
  std::printf("  %-34s %8.2f ms\n", "switch-on (set until it accepts)", on_ms);
  std::printf("  %-34s %8.2f ms\n", "floor: rsync --daemon, same config", floor_ms);
  std::printf("  %-34s %8.2f    (goal: 2 or less)\n", "ratio", floor_ms > 0 ? on_ms / floor_ms : 0);
  std::printf("  %-34s %8.2f ms\n", "switch-off (set until it answers)", Median(off));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t grown_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  char tree[] = "/tmp/orba-bench-daemon-XXXXXX";
  if (::mkdtemp(tree) == nullptr || ::chdir(tree) != 0) return 1;
  ::mkdir("etc", 0755);
  ::mkdir("etc/orba", 0755);
  // The service's own configuration for a tree without shares, as the
  // start below serves it.
  const std::string bare_config = FloorConfig(std::string(tree) + "/floor", "");
  if (bare_config.empty()) return 1;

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
  std::printf("rsync daemon, from a process grown to %zu MiB, medians of %d rounds, load %s\n",
              grown_mib, rounds, LoadAverage().c_str());
  std::printf("  %-34s %8.2f ms\n", "switch-on (start until it accepts)", on_ms);
  std::printf("  %-34s %8.2f ms\n", "floor: rsync --daemon, same config", floor_ms);
  std::printf("  %-34s %8.2f    (goal: 2 or less)\n", "ratio", floor_ms > 0 ? on_ms / floor_ms : 0);
  std::printf("  %-34s %8.2f ms\n", "switch-off (until all is gone)", Median(off));
  std::string cleanup = std::string("rm -rf ") + tree;
  (void)!std::system(cleanup.c_str());
  for (int files : {0, kBackupFiles}) {
    std::fflush(stdout);
    if (!MeasureThroughApi(rounds, files)) {
      std::fprintf(stderr, "bench_daemon_start: the switch through the API failed\n");
      return 1;
    }
  }
  return 0;
}
