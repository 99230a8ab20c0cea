/*
 * Sets up a tree with two users, a volume and two reserved ports, drives the service through form
 * posts and the rsync client, and finds its processes in /proc. SetUp chooses the ports and writes
 * them to the configuration files, so Url and the ssh tests use the configured numbers. RsyncdTest
 * looks for leftover processes once serving has been stopped. File paths are relative, so the
 * working directory has to be the tree.
 */
#include "support/rsyncd_test.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace orba_test {

namespace {

std::vector<std::string> CommandLine(pid_t pid) {
  // cmdline ends each argument with a NUL byte; a process without a command line, such as a kernel
  // thread, gives an empty list.
  std::istringstream in(ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline"));
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

std::vector<pid_t> TreeProcesses(const std::string& root) {
  // The first pass compares whole arguments with this tree's own paths, so servers of another tree
  // do not count; the second adds the processes in the sessions of those found.
  const std::string config = "--config=" + root + "/var/orba/rsyncd/rsyncd.conf";
  const std::string sshd_config = root + "/var/orba/rsyncd/ssh/sshd_config";
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // atoi gives 0 for entries that are not processes, such as "self".
    if (pid <= 0 || ProcessGone(pid)) continue;
    std::vector<std::string> args = CommandLine(pid);
    if (args.empty()) continue;
    bool listener = args[0].size() >= 11 && args[0].compare(args[0].size() - 11, 11, "orba-rsyncd") == 0;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == config || args[i] == sshd_config || (listener && args[i] == root)) {
        found.push_back(pid);
        break;
      }
    }
  }
  if (proc) ::closedir(proc);
  // The sshd of a connection renames itself once it serves a login; it is
  // found as a member of its listener's session.
  std::vector<pid_t> listeners = found;
  proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || ProcessGone(pid)) continue;
    std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Past the name come state, parent, group and session: "42 (sshd) S 40 40 40" has session 40
    // and so belongs to listener 40.
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    for (pid_t listener : listeners) {
      // A process matched in the first pass may sit in a listener's session too; the search in
      // found keeps it from being listed twice.
      if (session == listener && pid != listener &&
          std::find(found.begin(), found.end(), pid) == found.end())
        found.push_back(pid);
    }
  }
  if (proc) ::closedir(proc);
  return found;
}

bool ReceivingIntoBackup(const std::string& name) {
  // For a.txt the prefix is ".a.txt.", which matches ".a.txt.Xk3f9Q" but not the finished a.txt.
  const std::string prefix = "." + name + ".";
  DIR* folder = ::opendir("volume1/NetBackup/backup");
  bool found = false;
  while (dirent* entry = folder ? ::readdir(folder) : nullptr)
    found = found || std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0;
  if (folder) ::closedir(folder);
  return found;
}

bool Eventually(const std::function<bool()>& check, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so that check runs at least once even with seconds 0, and a
  // change during the last sleep still counts.
  return check();
}

int WaitChild(pid_t pid, int seconds) { return WaitExit(pid, seconds); }

void NetworkBackupTest::SetUp() {
  HostTest::SetUp();
  daemon_port_ = FreeLoopbackPort();
  WriteFile("etc/orba/users", "alice:1001:local:Alice\nbob:1002:local:Bob\n");
  WriteFile("etc/orba/volumes.conf", "/volume1=0\n");
  MakeDirs("volume1");
  ssh_port_ = FreeLoopbackPort();
  WriteFile("etc/orba/ports.conf", "ssh=" + std::to_string(ssh_port_) + "\nrsyncd=" +
                                       std::to_string(daemon_port_) + "\n");
  WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + std::to_string(ssh_port_) + "\n");
}

void RsyncdTest::TearDown() {
  StopServing();
  std::vector<pid_t> left = TreeProcesses(root());
  // EXPECT rather than ASSERT, so that a failure here still goes on to kill the leftovers and run
  // the base TearDown.
  EXPECT_TRUE(left.empty()) << "processes of the tree outlived the host";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  HostTest::TearDown();
}

Answer NetworkBackupTest::Backup(const httplib::Params& params) {
  return PostForm(Call("ORBA.Backup.Service.NetworkBackup", "1", "set", params));
}

Answer NetworkBackupTest::Account(const std::string& method, const httplib::Params& params) {
  return PostForm(Call("ORBA.Core.FileServ.Rsync.Account", "1", method, params));
}

void NetworkBackupTest::SwitchOnWithAlice() {
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  Answer on = Backup({{"enable", "true"}, {"enable_rsync_account", "true"}});
  ASSERT_TRUE(on.Ok()) << on.body;
}

std::string NetworkBackupTest::Url(const std::string& path, const std::string& user) const {
  return "rsync://" + user + "@127.0.0.1:" + std::to_string(daemon_port_) + "/NetBackup/" + path;
}

pid_t NetworkBackupTest::StartRsync(const std::vector<std::string>& args,
                                    const std::string& out, const std::string& password) {
  std::vector<std::string> argv = {"--contimeout=20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartRsyncClient(argv, password, out);
}

int NetworkBackupTest::Rsync(const std::vector<std::string>& args, const std::string& password) {
  pid_t pid = StartRsync(args, "rsync.out", password);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t NetworkBackupTest::DaemonPid() {
  // Gives 0 when the pid file is missing or empty; rule that out before a kill, where pid 0 means
  // the caller's own process group.
  return static_cast<pid_t>(std::atoi(ReadFile("var/orba/rsyncd/rsyncd.pid").c_str()));
}

}  // namespace orba_test
