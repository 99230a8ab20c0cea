// The sandbox service manager with the real rsync daemon behind it: start,
// stop, restart and their failures, the share registrations that shape the
// daemon's configuration, boot and shutdown, and the secrets file that the
// daemon's logins are checked against.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/rsyncd/rsyncd_secrets.h"
#include "appliance/services/service_manager.h"
#include "appliance/services/service_ports.h"
#include "appliance/services/service_state.h"
#include "klib_service.h"
#include "klibc.h"
#include "rsync_account/rsync_account.h"
#include "support/loopback.h"
#include "support/sandbox_fixture.h"
#include "support/syslog_capture.h"

namespace {

using orba_test::FileExists;
using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kConfig[] = "var/orba/rsyncd/rsyncd.conf";
const char kPidFile[] = "var/orba/rsyncd/rsyncd.pid";

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The names in folder, "." and ".." aside, sorted.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What /proc says of a process: its name, state and parent; false once it
// is gone.
struct ProcStat {
  std::string name;
  char state = '?';
  pid_t parent = 0;
};
bool ReadProcStat(pid_t pid, ProcStat* stat) {
  // Plain reads: a stream throws when the process ends while it is read.
  std::string text;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[1024];
  ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : -1;
  if (n > 0) text.assign(buffer, static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
    return false;
  stat->name = text.substr(open + 1, close - open - 1);
  stat->state = text[close + 2];
  stat->parent = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
  return true;
}

bool Gone(pid_t pid) {
  ProcStat stat;
  return !ReadProcStat(pid, &stat) || stat.state == 'Z';
}

// A live child of parent that runs the program called name, or -1.
pid_t ChildRunning(pid_t parent, const std::string& name) {
  DIR* proc = ::opendir("/proc");
  pid_t found = -1;
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    ProcStat stat;
    if (pid > 0 && ReadProcStat(pid, &stat) && stat.parent == parent && stat.name == name &&
        stat.state != 'Z')
      found = pid;
  }
  if (proc) ::closedir(proc);
  return found;
}

// Polls check every 20 ms for up to 5 s.
template <typename Check>
bool Eventually(Check check) {
  for (int i = 0; i < 250; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

class ServiceManagerTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    port_ = orba_test::FreeLoopbackPort();
    ASSERT_EQ(orba_services::SetRsyncDaemonPort(port_), 0);
    // rsync over SSH, served beside the daemon, on a free port too.
    WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + std::to_string(orba_test::FreeLoopbackPort()) + "\n");
  }
  void TearDown() override {
    ServiceManagerStopStarted();
    ::unsetenv("ORBA_RSYNCD_LISTENER");
    SandboxTest::TearDown();
  }
  pid_t DaemonPid() { return static_cast<pid_t>(std::atoi(ReadFile(kPidFile).c_str())); }
  void RegisterShareFolder() {
    MakeDirs("volume1/NetBackup");
    WriteFile("etc/orba/shares.conf", "NetBackup=/volume1/NetBackup\n");
  }

  int port_ = 0;
};

TEST_F(ServiceManagerTest, StartServesAndStopEndsTheDaemon) {
  ASSERT_EQ(KLIBServiceIsEnabled("rsyncd"), 0);
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  EXPECT_EQ(KLIBServiceIsEnabled("rsyncd"), 1);
  pid_t pid = DaemonPid();
  EXPECT_TRUE(Alive(pid));
  EXPECT_TRUE(orba_test::AcceptsConnections(port_));
  std::string config = ReadFile(kConfig);
  // Started by root, the daemon chroots and transfers as an unprivileged
  // user; any other user stays itself (it cannot switch) and is not rooted.
  if (::geteuid() == 0) {
    uid_t uid;
    gid_t gid;
    orba_services::UnprivilegedUser(&uid, &gid);
    EXPECT_NE(uid, 0u);
    EXPECT_NE(config.find("use chroot = yes\n"), std::string::npos) << config;
    EXPECT_NE(config.find("uid = " + std::to_string(uid) + "\n"), std::string::npos) << config;
    EXPECT_NE(config.find("gid = " + std::to_string(gid) + "\n"), std::string::npos) << config;
  } else {
    EXPECT_NE(config.find("use chroot = no\n"), std::string::npos) << config;
    EXPECT_EQ(config.find("uid = "), std::string::npos);
    EXPECT_EQ(config.find("gid = "), std::string::npos);
  }

  ASSERT_EQ(KLIBServiceStop("rsyncd", 0), 0);
  EXPECT_EQ(KLIBServiceIsEnabled("rsyncd"), 0);
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(orba_test::AcceptsConnections(port_));
  EXPECT_FALSE(FileExists(kPidFile));
  EXPECT_EQ(KLIBServiceStop("rsyncd", 0), 0) << "stopping a stopped service succeeds";
}

// A connection made the moment the start returns waits for the listener to
// finish its start (the activity record and the libraries it loads once it
// listens) and is then served: its rsync greets it, after the connection's
// process made the secrets from the accounts (their passwords deciphered).
TEST_F(ServiceManagerTest, AConnectionMadeAsTheStartReturnsIsServed) {
  WriteFile("etc/orba/users", "alice:1001:local:Alice\n");
  WriteFile("etc/orbainfo.conf", ReadFile("etc/orbainfo.conf") + "rsync_account=yes\n");
  RsyncAccount account;
  ASSERT_TRUE(account.create("alice", "secret"));
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  const int fd = orba_test::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  struct timeval wait = {20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string greeting;
  char c = 0;
  while (greeting.size() < 64 && ::read(fd, &c, 1) == 1 && c != '\n') greeting += c;
  ::close(fd);
  EXPECT_EQ(greeting.rfind("@RSYNCD: ", 0), 0u) << greeting << "\n"
                                                 << ReadFile("var/orba/rsyncd/rsyncd.log");
  EXPECT_NE(ReadFile("var/orba/rsyncd/rsyncd.secrets").find("alice:secret\n"), std::string::npos);
}

TEST_F(ServiceManagerTest, StartAgainKeepsTheDaemonAndRestartTakesTheNewPort) {
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  pid_t first = DaemonPid();
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  EXPECT_EQ(DaemonPid(), first);

  int new_port = orba_test::FreeLoopbackPort();
  ASSERT_EQ(orba_services::SetRsyncDaemonPort(new_port), 0);
  ASSERT_EQ(KLIBServiceRestart("rsyncd"), 0);
  EXPECT_FALSE(Alive(first));
  EXPECT_TRUE(Alive(DaemonPid()));
  EXPECT_TRUE(orba_test::AcceptsConnections(new_port));
  EXPECT_FALSE(orba_test::AcceptsConnections(port_));
  EXPECT_EQ(KLIBServiceIsEnabled("rsyncd"), 1);
}

// A restart with a stored rsync-over-SSH text that is no port, or at a new
// daemon port it cannot listen on, keeps the service serving on the ports
// it had (the rsync-over-SSH port the appliance reports among them),
// fails, and the log says where it serves.
TEST_F(ServiceManagerTest, FailedRestartKeepsServingOnTheOldPorts) {
  const int old_ssh_port = orba_test::FreeLoopbackPort();
  WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + std::to_string(old_ssh_port) + "\n");
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  ASSERT_TRUE(orba_test::AcceptsConnections(old_ssh_port));
  orba_test::HeldLoopbackPort taken;
  struct Case {
    const char* name;
    std::string stored;
    int daemon_port;
  } cases[] = {
      {"no port", "0PORT", port_},
      {"leading blank", " " + std::to_string(old_ssh_port + 1), port_},
      {"daemon port taken", std::to_string(old_ssh_port), taken.port()},
  };
  for (const auto& c : cases) {
    orba_test::ClearLog();
    WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + c.stored + "\n");
    ASSERT_EQ(orba_services::SetRsyncDaemonPort(c.daemon_port), 0);
    EXPECT_LT(KLIBServiceRestart("rsyncd"), 0) << c.name;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE) << c.name;
    EXPECT_EQ(KLIBServiceIsEnabled("rsyncd"), 1) << c.name;
    EXPECT_TRUE(Alive(DaemonPid())) << c.name;
    EXPECT_TRUE(orba_test::AcceptsConnections(port_)) << c.name;
    EXPECT_TRUE(orba_test::AcceptsConnections(old_ssh_port)) << c.name;
    EXPECT_TRUE(orba_test::LogContains("127.0.0.1:" + std::to_string(port_) +
                                       ", rsync over SSH on 127.0.0.1:" +
                                       std::to_string(old_ssh_port)))
        << c.name;
    EXPECT_TRUE(orba_test::LogContains("keeps serving on")) << c.name;
  }
  ASSERT_EQ(orba_services::SetRsyncDaemonPort(port_), 0);
  // Once the stored port can be served, the restart takes it.
  const int new_ssh_port = orba_test::FreeLoopbackPort();
  WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + std::to_string(new_ssh_port) + "\n");
  ASSERT_EQ(KLIBServiceRestart("rsyncd"), 0);
  EXPECT_TRUE(orba_test::AcceptsConnections(new_ssh_port));
  EXPECT_FALSE(orba_test::AcceptsConnections(old_ssh_port));
}

// A restart that moves rsync over SSH to a stored port it cannot listen on
// serves no other port: rsync over SSH is never left answering where the
// appliance reports nothing. The service stays enabled and stopped, the
// log says so, and once the port is free a restart serves it.
TEST_F(ServiceManagerTest, FailedRestartAtANewSshPortServesNoOldPort) {
  const int old_ssh_port = orba_test::FreeLoopbackPort();
  WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + std::to_string(old_ssh_port) + "\n");
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  ASSERT_TRUE(orba_test::AcceptsConnections(old_ssh_port));
  const pid_t first = DaemonPid();
  auto taken = std::make_unique<orba_test::HeldLoopbackPort>();
  const int new_ssh_port = taken->port();
  WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + std::to_string(new_ssh_port) + "\n");
  orba_test::ClearLog();
  EXPECT_LT(KLIBServiceRestart("rsyncd"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE);
  EXPECT_EQ(KLIBServiceIsEnabled("rsyncd"), 1);
  EXPECT_FALSE(Alive(first));
  EXPECT_FALSE(FileExists(kPidFile));
  EXPECT_FALSE(orba_test::AcceptsConnections(old_ssh_port)) << "SSH served at the old port";
  EXPECT_FALSE(orba_test::AcceptsConnections(port_));
  EXPECT_TRUE(orba_test::LogContains("did not restart with rsync over SSH on the stored "
                                     "rsync_sshd_port " + std::to_string(new_ssh_port) +
                                     " and serves nothing until it can"));
  taken.reset();
  ASSERT_EQ(KLIBServiceRestart("rsyncd"), 0);
  EXPECT_TRUE(orba_test::AcceptsConnections(new_ssh_port));
  EXPECT_TRUE(orba_test::AcceptsConnections(port_));
  EXPECT_FALSE(orba_test::AcceptsConnections(old_ssh_port));
}

TEST_F(ServiceManagerTest, FailedStartLeavesNoProcessAndSaysWhy) {
  struct Case {
    const char* name;
    const char* listener;  // ORBA_RSYNCD_LISTENER, nullptr for the built one
    bool port_taken;
    const char* logged;
  } cases[] = {
      {"port taken", nullptr, true, "Address already in use"},
      {"listener missing", "/nonexistent/orba-rsyncd", false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    orba_test::ClearLog();
    if (c.listener != nullptr) ::setenv("ORBA_RSYNCD_LISTENER", c.listener, 1);
    orba_test::HeldLoopbackPort holder;
    if (c.port_taken) {
      ASSERT_EQ(orba_services::SetRsyncDaemonPort(holder.port()), 0);
    }
    EXPECT_LT(KLIBServiceStart("rsyncd", 0), 0) << c.name;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE) << c.name;
    EXPECT_EQ(KLIBServiceIsEnabled("rsyncd"), 0) << c.name;
    EXPECT_FALSE(FileExists(kPidFile)) << c.name;
    for (const std::string& name : Entries("var/orba/rsyncd"))
      EXPECT_NE(name.rfind(".rsyncd.pid.", 0), 0u) << c.name << ": the pid file written meanwhile";
    EXPECT_TRUE(orba_test::LogContains("rsyncd did not start")) << c.name;
    EXPECT_TRUE(orba_test::LogContains(c.logged)) << c.name;
    ::unsetenv("ORBA_RSYNCD_LISTENER");
  }
}

TEST_F(ServiceManagerTest, RefusesUnknownServicesAndBadArguments) {
  EXPECT_EQ(KLIBServiceIsEnabled("ftpd"), 0);
  EXPECT_LT(KLIBServiceIsEnabled(nullptr), 0);
  struct Case {
    const char* name;
    int (*call)();
    unsigned int code;
  } cases[] = {
      {"start unknown", [] { return KLIBServiceStart("ftpd", 0); }, KLIBC_ERR_SERVICE},
      {"start with flags", [] { return KLIBServiceStart("rsyncd", 1); }, KLIBC_ERR_BAD_PARAMETER},
      {"stop null", [] { return KLIBServiceStop(nullptr, 0); }, KLIBC_ERR_BAD_PARAMETER},
      {"restart unknown", [] { return KLIBServiceRestart("ftpd"); }, KLIBC_ERR_SERVICE},
      {"register unknown share", [] { return KLIBServiceShareRegister("rsyncd", "Nope"); },
       KLIBC_ERR_NO_SHARE},
      {"register unsafe name", [] { return KLIBServiceShareRegister("rsyncd", "a]\n[b"); },
       KLIBC_ERR_BAD_PARAMETER},
      {"register to unknown", [] { return KLIBServiceShareRegister("ftpd", "NetBackup"); },
       KLIBC_ERR_SERVICE},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.call(), 0) << c.name;
    EXPECT_EQ(KLIBCErrGet(), c.code) << c.name;
  }
  EXPECT_FALSE(FileExists("etc/orba/services.conf"));
  EXPECT_FALSE(orba_test::AcceptsConnections(port_));
}

TEST_F(ServiceManagerTest, RegisteredSharesAreTheDaemonsModules) {
  RegisterShareFolder();
  ASSERT_EQ(KLIBServiceShareRegister("rsyncd", "NetBackup"), 0);
  ASSERT_EQ(KLIBServiceShareRegister("rsyncd", "NetBackup"), 0);
  std::string config = ReadFile(kConfig);
  std::string folder = root() + "/volume1/NetBackup";
  EXPECT_NE(config.find("[NetBackup]\npath = " + folder + "\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("[NetBackup]"), config.rfind("[NetBackup]")) << "one section";
  EXPECT_NE(config.find("auth users = *\n"), std::string::npos);
  EXPECT_NE(config.find("secrets file = " + root() + "/var/orba/rsyncd/rsyncd.secrets\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile("etc/orba/service_shares.conf"), "rsyncd=NetBackup\n");

  ASSERT_EQ(KLIBServiceShareUnregister("rsyncd", "NetBackup"), 0);
  EXPECT_EQ(ReadFile(kConfig).find("[NetBackup]"), std::string::npos);
  EXPECT_EQ(KLIBServiceShareUnregister("rsyncd", "NetBackup"), 0) << "not attached: success";
}

// Run by root, the share's registration gives the folder and what an older
// root daemon stored in it to the daemon's user once: a later one does not
// walk the folder again (a backup of a million files would cost every
// switch-on that walk), unless no whole walk is on record (one cut short,
// or made before walks were recorded), whatever the folder's own owner.
TEST_F(ServiceManagerTest, TheShareFolderIsGivenToTheDaemonsUserOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root service gives the folder away";
  uid_t uid;
  gid_t gid;
  orba_services::UnprivilegedUser(&uid, &gid);
  RegisterShareFolder();
  MakeDirs("volume1/NetBackup/old/deeper");
  WriteFile("volume1/NetBackup/old/deeper/file", "an older daemon's backup\n");
  auto Owner = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? std::make_pair(st.st_uid, st.st_gid)
                                           : std::make_pair(uid_t(-1), gid_t(-1));
  };
  auto Reregister = [] {
    return KLIBServiceShareUnregister("rsyncd", "NetBackup") == 0 &&
           KLIBServiceShareRegister("rsyncd", "NetBackup") == 0;
  };
  ASSERT_EQ(KLIBServiceShareRegister("rsyncd", "NetBackup"), 0);
  for (const char* path : {"volume1/NetBackup", "volume1/NetBackup/old",
                           "volume1/NetBackup/old/deeper", "volume1/NetBackup/old/deeper/file"})
    EXPECT_EQ(Owner(path), std::make_pair(uid, gid)) << path;

  // Root's file, put there after the walk: only a walk gives it away.
  WriteFile("volume1/NetBackup/later", "root's\n");
  ASSERT_TRUE(Reregister());
  EXPECT_EQ(Owner("volume1/NetBackup/later"), std::make_pair(uid_t(0), gid_t(0)))
      << "the folder was walked again";

  ASSERT_EQ(::unlink("var/orba/rsyncd/given_folders.conf"), 0);
  ASSERT_TRUE(Reregister());
  EXPECT_EQ(Owner("volume1/NetBackup/later"), std::make_pair(uid, gid))
      << "a folder with no whole walk on record was not walked";
}

// The state files are written while other work goes on (the enable state
// while the listener starts, the share table while the configuration is
// rewritten): when one cannot be written, the call fails with its cause and
// leaves the service and the configuration as they were.
TEST_F(ServiceManagerTest, AStateFileThatCannotBeWrittenLeavesEverythingAsItWas) {
  RegisterShareFolder();
  // A folder where a file's lock belongs: no writer can take it. Each call
  // follows a failure of another cause, so the cause it reports is its own.
  MakeDirs("etc/orba/service_shares.conf.lock");
  ASSERT_LT(KLIBServiceIsEnabled(nullptr), 0);
  EXPECT_LT(KLIBServiceShareRegister("rsyncd", "NetBackup"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK) << "the cause, from the thread that wrote the table";
  EXPECT_EQ(ReadFile(kConfig).find("[NetBackup]"), std::string::npos)
      << "the configuration is written back";
  EXPECT_FALSE(FileExists("etc/orba/service_shares.conf"));

  MakeDirs("etc/orba/services.conf.lock");
  ASSERT_LT(KLIBServiceIsEnabled(nullptr), 0);
  EXPECT_LT(KLIBServiceStart("rsyncd", 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK);
  EXPECT_EQ(KLIBServiceIsEnabled("rsyncd"), 0);
  EXPECT_FALSE(FileExists(kPidFile)) << "the listener that started is stopped again";
  EXPECT_FALSE(orba_test::AcceptsConnections(port_));
}

TEST_F(ServiceManagerTest, ShutdownStopsWhatThisProcessStartedAndBootBringsItBack) {
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  pid_t pid = DaemonPid();
  ServiceManagerStopStarted();
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(orba_test::AcceptsConnections(port_));
  EXPECT_EQ(KLIBServiceIsEnabled("rsyncd"), 1) << "the stored state stays for the next boot";

  ASSERT_EQ(ServiceManagerStartEnabled(), 0);
  EXPECT_TRUE(Alive(DaemonPid()));
  EXPECT_TRUE(orba_test::AcceptsConnections(port_));
  ASSERT_EQ(KLIBServiceStop("rsyncd", 0), 0);
  EXPECT_EQ(ServiceManagerStartEnabled(), 0);
  EXPECT_FALSE(orba_test::AcceptsConnections(port_)) << "a disabled service is not started at boot";
}

// A failed start of an enabled service, and each failed try after it, is
// on record with the next try before its line is logged: whoever reads the
// line and then the live state finds the retry there.
TEST_F(ServiceManagerTest, AFailedStartIsOnRecordWithItsNextTryBeforeItIsLogged) {
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  ServiceManagerStopStarted();  // as a host ends: the service stays enabled
  orba_test::HeldLoopbackPort taken;
  ASSERT_EQ(orba_services::SetRsyncDaemonPort(taken.port()), 0);
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, orba_services::ServiceLiveState>> lines;
  };
  auto seen = std::make_shared<Seen>();
  orba_test::ObserveLog([seen](const orba_test::LogLine& line) {
    if (line.text.find("trying to start it again in") == std::string::npos &&
        line.text.find("did not start on try") == std::string::npos)
      return;
    orba_services::ServiceLiveState state;
    (void)orba_services::ReadServiceLiveState(&state);
    std::lock_guard<std::mutex> guard(seen->mutex);
    seen->lines.emplace_back(line.text, state);
  });
  EXPECT_LT(ServiceManagerStartEnabled(), 0);
  // The first try comes after 1 s; a loaded machine may take longer.
  bool tried = false;
  for (int i = 0; i < 1000 && !(tried = orba_test::LogContains("did not start on try 1")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The line is in the log before the observer has seen it.
  for (int i = 0; i < 250; ++i) {
    {
      std::lock_guard<std::mutex> guard(seen->mutex);
      if (seen->lines.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  orba_test::ObserveLog(nullptr);
  ASSERT_TRUE(tried);
  std::lock_guard<std::mutex> guard(seen->mutex);
  ASSERT_GE(seen->lines.size(), 2u);
  for (const auto& line : seen->lines) {
    EXPECT_GT(line.second.next_try, 0) << line.first;
    EXPECT_FALSE(line.second.failure.empty()) << line.first;
    if (line.first.find("did not start on try 1") != std::string::npos) {
      EXPECT_EQ(line.second.tries, 1) << line.first;
    }
  }
}

// A daemon lives as long as the process that started it, not the thread:
// one started by a request's thread that has ended still serves, and
// shutdown ends and reaps it, so nothing of it is left once the host is gone.
TEST_F(ServiceManagerTest, ADaemonOutlivesTheThreadThatStartedItNotTheProcess) {
  for (int round = 0; round < 3; ++round) {
    std::thread starter([] { ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0); });
    starter.join();
    const pid_t pid = DaemonPid();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Alive(pid) && orba_test::AcceptsConnections(port_)) << "round " << round;
    ServiceManagerStopStarted();
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "round " << round << ": process " << pid << " is left";
    EXPECT_EQ(errno, ESRCH) << "round " << round;
    ASSERT_EQ(KLIBServiceStop("rsyncd", 0), 0);
  }
}

// A connection's rsync must not outlive the listener that it belongs to,
// even when the listener is killed without a chance to end it.
TEST_F(ServiceManagerTest, ConnectionsEndWithAKilledListener) {
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  const pid_t listener = DaemonPid();
  int client = orba_test::ConnectLoopback(port_);
  ASSERT_GE(client, 0);
  pid_t connection = -1;
  ASSERT_TRUE(Eventually([&] { return (connection = ChildRunning(listener, "rsync")) > 0; }))
      << "no rsync serves the connection";

  ::kill(listener, SIGKILL);
  bool ended = Eventually([&] { return Gone(connection); });
  EXPECT_TRUE(ended) << "rsync " << connection << " outlived its listener";
  if (!ended) ::kill(connection, SIGKILL);
  ::close(client);
}

TEST_F(ServiceManagerTest, StalePidFileNamesNoProcessToEnd) {
  MakeDirs("var/orba/rsyncd");
  // Our own pid, as if the daemon's pid had been reused: it must not be signalled.
  WriteFile(kPidFile, std::to_string(::getpid()) + "\n");
  EXPECT_EQ(KLIBServiceStop("rsyncd", 0), 0);
  ASSERT_EQ(KLIBServiceStart("rsyncd", 0), 0);
  EXPECT_NE(DaemonPid(), ::getpid());
  EXPECT_TRUE(orba_test::AcceptsConnections(port_));
}

// ---- the daemon's configuration and secrets --------------------------------

TEST(RsyncdConfig, RefusesPathsThatWouldChangeTheFile) {
  struct Case {
    const char* name;
    std::string folder;
    std::string module_folder;
    bool ok;
  } cases[] = {
      {"plain", "/srv/tree/var", "/srv/tree/volume1/NetBackup", true},
      {"spaces inside", "/srv/my tree/var", "/srv/my tree/v/NetBackup", true},
      {"line break", "/srv/t\n[x]/var", "/srv/v/NetBackup", false},
      {"percent", "/srv/%RSYNC_USER_NAME%/var", "/srv/v/NetBackup", false},
      {"module line break", "/srv/var", "/srv/v\nread only = no", false},
      {"trailing blank", "/srv/var", "/srv/v/NetBackup ", false},
  };
  for (const auto& c : cases) {
    orba_services::RsyncdSettings settings;
    settings.folder = c.folder;
    settings.modules.resize(1);
    settings.modules[0].name = "NetBackup";
    settings.modules[0].folder = c.module_folder;
    std::string text = "unchanged";
    EXPECT_EQ(orba_services::BuildRsyncdConfig(settings, &text), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(text, "unchanged") << c.name;
    }
  }
}

class RuntimeFileTest : public orba_test::SandboxTest {};

// Whatever stood at the path, what is left is the new file alone or, where
// a rename could not replace it, what stood there: no temporary file, and
// nothing written through a link.
TEST_F(RuntimeFileTest, ReplacesWhatStandsThereAsARenameWould) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool replaced;
  } cases[] = {
      {"nothing", [] {}, true},
      {"a file", [] { WriteFile("run/f", "old text\n", 0600); }, true},
      {"a file with a second name",
       [] {
         WriteFile("run/f", "old text\n", 0600);
         ASSERT_EQ(::unlink("other"), 0);
         ASSERT_EQ(::link("run/f", "other"), 0);
       },
       true},
      {"a link to a file", [] { ASSERT_EQ(::symlink("../other", "run/f"), 0); }, true},
      {"a folder", [] { MakeDirs("run/f"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system("rm -rf run other"), 0);
    MakeDirs("run");
    WriteFile("other", "outside\n");
    c.plant();
    const int result = orba_services::ReplaceRuntimeFile("run/f", "new text\n", 0644);
    EXPECT_EQ(Entries("run"), std::vector<std::string>{"f"});
    struct stat st;
    ASSERT_EQ(::lstat("run/f", &st), 0);
    if (c.replaced) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(ReadFile("run/f"), "new text\n");
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // The file beside the tree, or the old file's second name, is as it was.
    EXPECT_EQ(ReadFile("other"), std::string(c.name) == "a file with a second name"
                                     ? "old text\n" : "outside\n");
  }
}

class RsyncdSecretsTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("etc/orba/users", "alice:1001:local:Alice\nbob:1002:local:\nops:1003:local:\n");
    for (const auto& account : {std::pair<const char*, const char*>{"alice", "pw:one"},
                                {"bob", "two"}, {"ops", "three"}}) {
      RsyncAccount created;
      ASSERT_TRUE(created.create(account.first, account.second)) << account.first;
    }
    // Renamed after its account was made: the daemon would read its line as a group's.
    WriteFile("etc/orba/users", "alice:1001:local:Alice\nbob:1002:local:\n@ops:1003:local:\n");
  }
};

TEST_F(RsyncdSecretsTest, ListsAccountsOnlyWhenTheSwitchIsExactlyYes) {
  struct Case {
    const char* name;
    const char* info;
    const char* secrets;
  } cases[] = {
      {"yes", "rsync_account=yes\n", "alice:pw:one\nbob:two\n"},
      {"no", "rsync_account=no\n", ""},
      {"upper case", "rsync_account=YES\n", ""},
      {"missing", "", ""},
  };
  for (const auto& c : cases) {
    WriteFile("etc/orbainfo.conf", c.info);
    std::string text = "stale";
    int skipped = -1;
    ASSERT_TRUE(orba_services::BuildSecrets(&text, &skipped)) << c.name;
    EXPECT_EQ(text, c.secrets) << c.name;
    EXPECT_EQ(skipped, std::string(c.secrets).empty() ? 0 : 1) << c.name << ": \"@ops\"";
  }
}

TEST_F(RsyncdSecretsTest, SecretsFileIsReplacedWholeAndPrivate) {
  MakeDirs("var/orba/rsyncd");
  WriteFile("var/orba/rsyncd/rsyncd.secrets", "old:line\n", 0644);
  std::string error;
  ASSERT_TRUE(orba_services::WriteSecretsFile("var/orba/rsyncd/rsyncd.secrets", "a:b\n", &error));
  EXPECT_EQ(ReadFile("var/orba/rsyncd/rsyncd.secrets"), "a:b\n");
  EXPECT_EQ(orba_test::FileMode("var/orba/rsyncd/rsyncd.secrets"), 0600u);
  EXPECT_FALSE(orba_services::WriteSecretsFile("no/such/folder/secrets", "a:b\n", &error));
  EXPECT_NE(error.find("no/such/folder"), std::string::npos);
}

}  // namespace
