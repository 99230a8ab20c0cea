// Versions of the backup (appliance/versions/), each figure beside its peer:
//
// - a version of a folder of 100,000 files against `cp -al` of the same
//   folder on the same file system (goal: within 1.2x), the first version
//   and one taken beside an earlier version (which it compares with);
// - a backup session of 20,000 files through the real daemon, the client's
//   time with versions on against versions off (goal: within 1.05x), and how
//   long after the session's end its version is listed;
// - thinning 1,000 versions by the default retention (the time, stated).
//
// Medians of interleaved rounds, so that the load of the machine hits both.
//
//   bench_versions [--files N] [--session-files N] [--rounds R] [--dir DIR]
//
// --files 0 measures the sessions alone.
//
// DIR (default: a new folder under $TMPDIR or /tmp) must be on the file
// system to measure; everything made there is removed at the end.
#include <fcntl.h>
#include <signal.h>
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

#include "appliance/versions/versions.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a failed run must not leave behind: the hosts it started and its
// folder.
std::vector<pid_t> g_hosts;
std::string g_base;

void CleanUp() {
  for (pid_t host : g_hosts) {
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
  }
  g_hosts.clear();
  if (!g_base.empty() && g_base.find('\'') == std::string::npos)
    (void)std::system(("chmod -R u+w '" + g_base + "' 2>/dev/null; rm -rf '" + g_base + "'").c_str());
  g_base.clear();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_versions: %s\n", what.c_str());
  CleanUp();
  std::exit(1);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Fail("cannot write " + path);
}

// A folder of files files of about 1 KiB, 100 to a folder.
void MakeFolder(const std::string& folder, int files) {
  for (int i = 0; i < files; ++i) {
    const std::string dir = folder + "/d" + std::to_string(i / 100);
    if (i % 100 == 0 && Shell("mkdir -p " + dir) != 0) Fail("cannot create " + dir);
    WriteText(dir + "/f" + std::to_string(i), std::string(1000 + i % 97, 'a' + i % 26));
  }
}

// Replaces a file as rsync does: a new file renamed over the old one.
void Replace(const std::string& path, const std::string& text) {
  WriteText(path + ".new", text);
  if (std::rename((path + ".new").c_str(), path.c_str()) != 0) Fail("cannot replace " + path);
}

void Sync() { ::sync(); }

void VersionAgainstCopy(const std::string& dir, int files, int rounds) {
  const std::string source = dir + "/source";
  MakeFolder(source, files);
  Sync();
  std::vector<double> ours_first, ours_next, peer;
  for (int round = 0; round < rounds; ++round) {
    const std::string copy = dir + "/copy";
    auto start = Clock::now();
    if (Shell("cp -al " + source + " " + copy) != 0) Fail("cp -al failed");
    peer.push_back(Seconds(start));
    Shell("rm -rf " + copy);
    Sync();

    const orba_versions::Store store = orba_versions::StoreFor(dir + "/versions", "share");
    start = Clock::now();
    orba_versions::TakeResult first = orba_versions::TakeVersion(source, store, 1000000 + round * 10);
    ours_first.push_back(Seconds(start));
    if (first.outcome != orba_versions::TakeResult::kTaken) Fail("no version: " + first.error);
    Replace(source + "/d0/changed", std::to_string(round));
    start = Clock::now();
    orba_versions::TakeResult next =
        orba_versions::TakeVersion(source, store, 1000000 + round * 10 + 5);
    ours_next.push_back(Seconds(start));
    if (next.outcome != orba_versions::TakeResult::kTaken) Fail("no version: " + next.error);
    Shell("rm -rf " + dir + "/versions");
    Sync();
  }
  const double cp = Median(peer), a = Median(ours_first), b = Median(ours_next);
  std::printf("version of %d files: first %.3f s, beside an earlier one %.3f s; cp -al %.3f s; "
              "ratio %.2fx and %.2fx (goal 1.2x or less)\n",
              files, a, b, cp, a / cp, b / cp);
}

void Thinning(const std::string& dir) {
  const std::string source = dir + "/thin-source";
  MakeFolder(source, 100);
  const orba_versions::Store store = orba_versions::StoreFor(dir + "/thin", "share");
  const time_t now = 1798228800;
  for (int i = 0; i < 1000; ++i) {
    Replace(source + "/d0/changed", std::to_string(i));
    // One version every 6 hours for 250 days back.
    if (orba_versions::TakeVersion(source, store, now - (1000 - i) * 6 * 3600).outcome !=
        orba_versions::TakeResult::kTaken)
      Fail("cannot take version " + std::to_string(i));
  }
  Sync();
  std::vector<std::string> removed;
  std::string error;
  auto start = Clock::now();
  if (!orba_versions::ThinVersions(store, orba_versions::RetentionPolicy(), now, &removed, &error))
    Fail("thinning failed: " + error);
  const double took = Seconds(start);
  std::printf("thinning 1,000 versions of 101 files (default retention): %.3f s, %zu removed, "
              "%.2f ms each\n", took, removed.size(), 1000.0 * took / removed.size());
}

// A sandbox tree with the service on and alice's account, its host on a
// free port: pid of the host.
struct Appliance {
  std::string tree;
  pid_t host = -1;
  int daemon_port = 0;
};

Appliance StartAppliance(const std::string& tree, bool versions) {
  Appliance app;
  app.tree = tree;
  app.daemon_port = orba_test::FreeLoopbackPort();
  const std::string sandbox = std::string(ORBA_SANDBOX_BINARY) + " --root " + tree;
  if (Shell(sandbox + " init --demo >/dev/null") != 0 ||
      Shell(sandbox + " daemon-port " + std::to_string(app.daemon_port) + " >/dev/null") != 0 ||
      Shell(sandbox + " netbackup set versions=" + (versions ? "yes" : "no") + " >/dev/null") != 0)
    Fail("cannot set up " + tree);
  const std::string log = tree + "/host.out";
  app.host = ::fork();
  if (app.host == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(ORBA_HOST_BINARY, ORBA_HOST_BINARY, "--root", tree.c_str(), "--listen", "127.0.0.1:0",
            "--module", ORBA_RSYNC_MODULE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (app.host > 0) g_hosts.push_back(app.host);
  std::string address;
  for (int i = 0; i < 200 && address.empty(); ++i) {
    ::usleep(50000);
    const std::string text = Output("sed -n 's|.*listening on \\(http://[^ ]*\\)/webapi.*|\\1|p' " + log);
    if (!text.empty()) address = text.substr(0, text.find('\n'));
  }
  if (address.empty()) Fail("the host did not start: " + Output("cat " + log));
  const std::string call = "curl -s -H \"Authorization: Bearer $(cat " + tree +
                           "/etc/orba/host.token)\" " + address + "/webapi ";
  if (Output(call + "-d api=ORBA.Core.FileServ.Rsync.Account -d version=1 -d method=create "
                    "-d name='\"alice\"' -d password='\"pw\"'").find("true") == std::string::npos ||
      Output(call + "-d api=ORBA.Backup.Service.NetworkBackup -d version=1 -d method=set "
                    "-d enable=true -d enable_rsync_account=true").find("true") == std::string::npos)
    Fail("cannot switch the service on in " + tree);
  return app;
}

void StopAppliance(const Appliance& app) {
  if (app.host > 0) {
    ::kill(app.host, SIGTERM);
    ::waitpid(app.host, nullptr, 0);
    g_hosts.erase(std::remove(g_hosts.begin(), g_hosts.end(), app.host), g_hosts.end());
  }
}

// Waits until no version is pending or being taken in tree.
void AwaitVersions(const std::string& tree) {
  for (int i = 0; i < 6000; ++i) {
    if (Output("ls -A " + tree + "/var/orba/versions/pending 2>/dev/null").empty()) return;
    ::usleep(10000);
  }
  Fail("the versions of " + tree + " were not taken within a minute");
}

void Sessions(const std::string& dir, int files, int rounds) {
  const std::string source = dir + "/session-source";
  MakeFolder(source, files);
  Appliance on = StartAppliance(dir + "/tree-on", true);
  Appliance off = StartAppliance(dir + "/tree-off", false);
  std::vector<double> with, without, to_version;
  for (int round = 0; round < rounds; ++round) {
    // In turn first, so that neither always follows the other's work.
    std::vector<Appliance*> order = {&on, &off};
    if (round % 2) std::swap(order[0], order[1]);
    for (Appliance* app : order) {
      Sync();
      const std::string url = "rsync://alice@127.0.0.1:" + std::to_string(app->daemon_port) +
                              "/NetBackup/round" + std::to_string(round) + "/";
      auto start = Clock::now();
      if (Shell("RSYNC_PASSWORD=pw rsync -a " + source + "/ " + url) != 0) Fail("rsync failed");
      (app == &on ? with : without).push_back(Seconds(start));
      if (app == &on) {
        start = Clock::now();
        AwaitVersions(app->tree);
        to_version.push_back(Seconds(start));
      }
    }
  }
  StopAppliance(on);
  StopAppliance(off);
  const double a = Median(with), b = Median(without);
  std::printf("backup session of %d files: versions on %.3f s, off %.3f s, ratio %.3fx (goal "
              "1.05x or less); its version listed %.3f s after the session's end (whole share, "
              "median)\n", files, a, b, a / b, Median(to_version));
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, session_files = 20000, rounds = 3;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--files") files = std::atoi(argv[i + 1]);
    else if (option == "--session-files") session_files = std::atoi(argv[i + 1]);
    else if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (option == "--dir") dir = argv[i + 1];
    else Fail("unknown option " + option + " (--files, --session-files, --rounds, --dir)");
  }
  if (files < 0 || session_files < 1 || rounds < 1)
    Fail("give counts of at least 1 (--files 0: the session figure alone)");
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_versions.XXXXXX";
    if (!::mkdtemp(&base[0])) Fail("cannot make a folder for the benchmark");
  } else {
    base += "/bench_versions." + std::to_string(::getpid());
    if (::mkdir(base.c_str(), 0755) != 0) Fail("cannot make " + base);
  }
  g_base = base;
  std::printf("bench_versions in %s (%s)\n", base.c_str(),
              Output("stat -f -c %T " + base + " | tr -d '\\n'").c_str());
  if (files > 0) VersionAgainstCopy(base, files, rounds);
  if (files > 0) Thinning(base);
  Sessions(base, session_files, rounds);
  CleanUp();
  return 0;
}
