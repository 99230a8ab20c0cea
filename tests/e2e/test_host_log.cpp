// What the operator sees: the module's and the platform's lines on the
// host's standard error and in var/log/orba-host/host.log, the cause of a
// service that did not start, no secret anywhere, and log files that
// logrotate can move (SIGHUP makes the host and the rsync listener reopen
// them; both serve on).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/host_process.h"
#include "support/loopback.h"

namespace {

using orba_test::Answer;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kHostLog[] = "var/log/orba-host/host.log";
const char kAuditLog[] = "var/log/orba-host/audit.log";
const char kStderr[] = "host-stderr.txt";
const char kBackupApi[] = "ORBA.Backup.Service.NetworkBackup";
const char kAccountApi[] = "ORBA.Core.FileServ.Rsync.Account";

// Waits until the file holds text; true when it came in time.
bool AwaitText(const std::string& path, const std::string& text, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class HostLogTest : public orba_test::HostTest {
 protected:
  HostLogTest() { host_stderr_ = kStderr; }

  void SetUp() override {
    HostTest::SetUp();
    WriteFile("etc/orba/users", "alice:1001:local:Alice\n");
    WriteFile("etc/orba/volumes.conf", "/volume1=0\n");
    orba_test::MakeDirs("volume1");
  }

  Answer Backup(httplib::Params params) { return PostForm(Call(kBackupApi, "1", "set", params)); }
  Answer Account(const std::string& method, httplib::Params params) {
    return PostForm(Call(kAccountApi, "1", method, params));
  }
};

TEST_F(HostLogTest, AServiceThatDidNotStartShowsItsCause) {
  orba_test::HeldLoopbackPort held;
  ASSERT_GT(held.port(), 0);
  WriteFile("etc/orba/ports.conf", "ssh=22\nrsyncd=" + std::to_string(held.port()) + "\n");
  WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + std::to_string(held.port() + 1) + "\n");
  Answer answer = Backup({{"enable", "true"}, {"enable_rsync_account", "true"}});
  EXPECT_EQ(answer.Code(), 117);

  const std::string cause =
      "cannot listen on 127.0.0.1:" + std::to_string(held.port()) + ": Address already in use";
  ASSERT_TRUE(AwaitText(kHostLog, cause)) << ReadFile(kHostLog);
  const std::string log = ReadFile(kHostLog);
  EXPECT_NE(log.find("]: error: service manager: rsyncd did not start"), std::string::npos) << log;
  EXPECT_NE(log.find("]: error: ORBA.Backup.Service.NetworkBackup.cpp:"), std::string::npos)
      << "the module's own line: " << log;
  ASSERT_TRUE(AwaitText(kStderr, cause));
  EXPECT_NE(ReadFile(kStderr).find("orba-host: error: service manager: rsyncd did not start"),
            std::string::npos) << ReadFile(kStderr);
}

TEST_F(HostLogTest, TheModulesLinesCarryNamesNeverPasswords) {
  const std::string password = "Pass-Never-Logged-7f3a";
  EXPECT_FALSE(Account("create", {{"name", "\"nobody\""}, {"password", "\"" + password + "\""}})
                   .Ok());
  EXPECT_FALSE(Account("set", {{"name", "\"alice\""}, {"password", "\"" + password + "\""}}).Ok());
  ASSERT_TRUE(AwaitText(kHostLog, "Failed to RsyncAccount::load"));
  const std::string log = ReadFile(kHostLog);
  EXPECT_NE(log.find("]: error: rsync_account.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("with name (nobody)"), std::string::npos) << log;
  for (const char* path : {kHostLog, kAuditLog, kStderr})
    EXPECT_EQ(ReadFile(path).find(password), std::string::npos) << path;
}

// A caller's ordinary mistake is one notice in words; the module's own
// lines about it keep their source positions, filed at debug level. A real
// failure stays an error.
TEST_F(HostLogTest, AnOrdinaryRefusalIsOneNoticeNotTwoErrors) {
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  const size_t before = ReadFile(kHostLog).size();
  EXPECT_EQ(Account("create", {{"name", "\"alice\""}, {"password", "\"again\""}}).Code(), 6706);
  ASSERT_TRUE(AwaitText(kHostLog, "refused (6706)"));
  const std::string refusal = ReadFile(kHostLog).substr(before);
  EXPECT_NE(refusal.find("]: notice: ORBA.Core.FileServ.Rsync.Account create refused (6706): the "
                         "user has an rsync account already"),
            std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("]: error:"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("]: debug: rsync_account.cpp:"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("]: debug: ORBA.Core.FileServ.Rsync.cpp:"), std::string::npos) << refusal;

  const size_t failing = ReadFile(kHostLog).size();
  EXPECT_EQ(Account("create", {{"name", "\"nobody\""}, {"password", "\"pw\""}}).Code(), 6702);
  ASSERT_TRUE(AwaitText(kHostLog, "with name (nobody)"));
  EXPECT_NE(ReadFile(kHostLog).substr(failing).find("]: error: rsync_account.cpp:"),
            std::string::npos) << ReadFile(kHostLog);
}

// As logrotate does it: move the files away, send SIGHUP; the host writes
// new files by their names and goes on serving.
TEST_F(HostLogTest, SighupReopensTheLogFiles) {
  Account("set", {{"name", "\"alice\""}, {"password", "\"pw\""}});
  ASSERT_TRUE(AwaitText(kHostLog, "Failed to RsyncAccount::load"));
  // Audit lines are written in batches, within milliseconds of their call.
  ASSERT_TRUE(AwaitText(kAuditLog, std::string(kAccountApi) + " set"));
  ASSERT_EQ(::rename(kHostLog, "host.log.1"), 0);
  ASSERT_EQ(::rename(kAuditLog, "audit.log.1"), 0);
  ASSERT_EQ(::kill(host_.pid, SIGHUP), 0);

  // The reopen happens in the host's own time: call until the new files show.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadFile(kHostLog).empty() && std::chrono::steady_clock::now() < deadline) {
    Account("set", {{"name", "\"alice\""}, {"password", "\"pw\""}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(ReadFile(kHostLog).find("Failed to RsyncAccount::load"), std::string::npos);
  EXPECT_NE(ReadFile("host.log.1").find("Failed to RsyncAccount::load"), std::string::npos);
  EXPECT_EQ(orba_test::FileMode(kHostLog), 0600u);
  EXPECT_EQ(::kill(host_.pid, 0), 0) << "SIGHUP does not stop the host";
  ASSERT_TRUE(PostForm(Call(kAccountApi, "1", "list")).Ok());
  EXPECT_TRUE(AwaitText(kAuditLog, std::string(kAccountApi) + " list ok")) << ReadFile(kAuditLog);
  EXPECT_NE(ReadFile("audit.log.1").find(kAccountApi), std::string::npos);
}

// The listener's standard error is its log file, as the service manager
// starts it. Its descriptors show when it has reopened the file.
class ListenerLogTest : public orba_test::SandboxTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      orba_test::WaitExit(pid_, orba_test::kStopSeconds);
    }
    SandboxTest::TearDown();
  }

  void Start(int port) {
    orba_test::MakeDirs("var/orba/rsyncd", 0700);
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open(kListenerLog, O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execl(ORBA_RSYNCD_BINARY, "orba-rsyncd", "--root", root().c_str(), "--port",
              std::to_string(port).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // True once one of the listener's descriptors names path.
  bool AwaitOpen(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (int fd = 0; fd < 64; ++fd) {
        char target[4096];
        std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static constexpr const char* kListenerLog = "var/orba/rsyncd/rsyncd.log";
  pid_t pid_ = -1;
};

TEST_F(ListenerLogTest, SighupReopensTheLogAndTheListenerServesOn) {
  const int port = orba_test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  Start(port);
  ASSERT_TRUE(AwaitText(kListenerLog, "orba-rsyncd[" + std::to_string(pid_) + "]: info: listening"))
      << ReadFile(kListenerLog);
  ASSERT_EQ(::rename(kListenerLog, "rsyncd.log.1"), 0);
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(AwaitOpen(root() + "/" + kListenerLog));
  EXPECT_EQ(::kill(pid_, 0), 0) << "SIGHUP does not stop the listener";

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(orba_test::WaitExit(pid_, orba_test::kStopSeconds), 0);
  pid_ = -1;
  const std::string fresh = ReadFile(kListenerLog);
  EXPECT_NE(fresh.find("]: info: stopped\n"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("listening"), std::string::npos) << fresh;
  EXPECT_EQ(ReadFile("rsyncd.log.1").find("stopped"), std::string::npos);
}

}  // namespace
