// What the operator of a host sees: the module's and the platform's lines on
// the host's standard error and in var/log/orba-host/host.log, the cause of
// a service that did not start, no secret anywhere, and log files that
// logrotate can move (SIGHUP reopens them; the host serves on).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/host_process.h"

namespace {

using orba_test::Answer;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kHostLog[] = "var/log/orba-host/host.log";
const char kAuditLog[] = "var/log/orba-host/audit.log";
const char kStderr[] = "host-stderr.txt";
const char kBackupApi[] = "ORBA.Backup.Service.NetworkBackup";
const char kAccountApi[] = "ORBA.Core.FileServ.Rsync.Account";

// A loopback port held by a listening socket for the test's length.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
  HeldPort held;
  ASSERT_GT(held.port(), 0);
  WriteFile("etc/orba/ports.conf", "ssh=22\nrsyncd=" + std::to_string(held.port()) + "\n");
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

// As logrotate does it: move the files away, send SIGHUP; the host writes
// new files by their names and goes on serving.
TEST_F(HostLogTest, SighupReopensTheLogFiles) {
  Account("set", {{"name", "\"alice\""}, {"password", "\"pw\""}});
  ASSERT_TRUE(AwaitText(kHostLog, "Failed to RsyncAccount::load"));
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
  EXPECT_NE(ReadFile(kAuditLog).find(std::string(kAccountApi) + " list ok"), std::string::npos)
      << ReadFile(kAuditLog);
  EXPECT_NE(ReadFile("audit.log.1").find(kAccountApi), std::string::npos);
}

}  // namespace
