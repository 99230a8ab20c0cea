// The daemon's bounds, with the real rsync client and raw connections: the
// connection cap refuses past it with rsync's own message, a connection
// that says nothing before logging in is closed after the login timeout,
// and a logged-in transfer that stalls is cut after the I/O timeout. The
// limits are settings of the tree, short here; the administrator's command
// sets one of them as an operator would.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "appliance/activity/activity_store.h"
#include "support/rsyncd_test.h"

namespace {

using orba_test::Eventually;
using orba_test::ProcessGone;
using orba_test::ReadFile;
using orba_test::TreeProcesses;
using orba_test::WriteFile;

// Reads from fd until end-of-file or seconds pass; what was read, and
// whether the end came.
struct Reading {
  std::string text;
  bool ended = false;
};
Reading ReadUntilEnd(int fd, int seconds) {
  Reading reading;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      reading.ended = true;
      break;
    }
    reading.text.append(buffer, static_cast<size_t>(n));
  }
  return reading;
}

class RsyncdLimitsTest : public orba_test::RsyncdTest {
 protected:
  // The tree's limits, then the service switched on with them.
  void SwitchOnWithLimits(const std::string& limits) {
    WriteFile("etc/orba/rsyncd_limits.conf", limits);
    SwitchOnWithAlice();
  }
  // The processes serving connections: the tree's processes but the listener.
  std::vector<pid_t> Connections() {
    std::vector<pid_t> connections;
    for (pid_t pid : TreeProcesses(root()))
      if (pid != DaemonPid()) connections.push_back(pid);
    return connections;
  }
};

TEST_F(RsyncdLimitsTest, RefusesConnectionsPastTheCapWithRsyncsMessage) {
  SwitchOnWithLimits("max_connections=2\nlogin_timeout=120\n");
  // Two connections that have not logged in yet hold the two places.
  int first = orba_test::ConnectLoopback(daemon_port_);
  int second = orba_test::ConnectLoopback(daemon_port_);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(Eventually([&] { return Connections().size() == 2; }, 20));

  WriteFile("source/file.txt", "x\n");
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 5) << ReadFile("rsync.out");
  EXPECT_NE(ReadFile("rsync.out").find("@ERROR: max connections (2) reached -- try again later"),
            std::string::npos)
      << ReadFile("rsync.out");
  EXPECT_EQ(Connections().size(), 2u) << "a refused connection runs no rsync";

  ::close(first);
  ASSERT_TRUE(Eventually([&] { return Connections().size() == 1; }, 20));
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 0) << ReadFile("rsync.out");
  EXPECT_EQ(ReadFile("volume1/NetBackup/backup/file.txt"), "x\n");
  ::close(second);
}

// The administrator's command with the tree's --root; its exit status,
// stdout and stderr in *output.
int Admin(const std::string& root, const std::string& arguments, std::string* output) {
  orba_test::CommandResult result = orba_test::RunShell(
      std::string(ORBA_SANDBOX_BINARY) + " --root " + root + " " + arguments + " 2>&1");
  *output = result.output;
  return result.status;
}

// A cap set by the command is the one the started daemon enforces; one set
// while it runs waits for its next start (switched off and on), as the
// command says.
TEST_F(RsyncdLimitsTest, TheCommandsCapIsWhatTheStartedDaemonEnforces) {
  std::string said;
  ASSERT_EQ(Admin(root(), "daemon-limits set max_connections=1 login_timeout=120", &said), 0)
      << said;
  SwitchOnWithAlice();
  int holder = orba_test::ConnectLoopback(daemon_port_);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(Eventually([&] { return Connections().size() == 1; }, 20));
  WriteFile("source/file.txt", "x\n");
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 5) << ReadFile("rsync.out");
  EXPECT_NE(ReadFile("rsync.out").find("@ERROR: max connections (1) reached -- try again later"),
            std::string::npos)
      << ReadFile("rsync.out");

  ASSERT_EQ(Admin(root(), "daemon-limits set max_connections=2", &said), 0) << said;
  EXPECT_NE(said.find("the running rsync daemon keeps its limits until the service is next "
                      "started"),
            std::string::npos)
      << said;
  WriteFile("rsync.out", "");
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 5) << "the running daemon kept its cap";
  EXPECT_NE(ReadFile("rsync.out").find("max connections (1) reached"), std::string::npos)
      << ReadFile("rsync.out");
  ::close(holder);

  // Switched off and on, the daemon has the new cap: two run at once.
  ASSERT_TRUE(Backup({{"enable", "false"}}).Ok());
  ASSERT_TRUE(Backup({{"enable", "true"}, {"enable_rsync_account", "true"}}).Ok());
  holder = orba_test::ConnectLoopback(daemon_port_);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(Eventually([&] { return Connections().size() == 1; }, 20));
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 0) << ReadFile("rsync.out");
  EXPECT_EQ(ReadFile("volume1/NetBackup/backup/file.txt"), "x\n");
  ::close(holder);
}

TEST_F(RsyncdLimitsTest, ClosesAConnectionSilentBeforeLogin) {
  SwitchOnWithLimits("login_timeout=2\nio_timeout=600\n");
  int idle = orba_test::ConnectLoopback(daemon_port_);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(Eventually([&] { return Connections().size() == 1; }, 20));
  std::vector<pid_t> serving = Connections();
  Reading reading = ReadUntilEnd(idle, 60);
  EXPECT_EQ(reading.text.compare(0, 9, "@RSYNCD: "), 0) << reading.text;
  EXPECT_TRUE(reading.ended) << "the daemon closes a connection that says nothing";
  EXPECT_TRUE(Eventually([&] { return ProcessGone(serving[0]); }, 20));
  ::close(idle);
}

TEST_F(RsyncdLimitsTest, CutsALoggedInTransferThatStalls) {
  SwitchOnWithLimits("login_timeout=120\nio_timeout=3\n");
  // A transfer that idles for less than the timeout goes through.
  WriteFile("source/small.txt", "small\n");
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 0) << ReadFile("rsync.out");

  WriteFile("source/large.bin", std::string(32 * 1024 * 1024, 'x'));
  pid_t client = StartRsync({"-a", "--bwlimit=256", "source/large.bin", Url("backup/")});
  ASSERT_GT(client, 0);
  // Once the daemon writes the file, the client stops dead.
  ASSERT_TRUE(Eventually([] { return orba_test::ReceivingIntoBackup("large.bin"); }, 30))
      << ReadFile("rsync.out");
  std::vector<pid_t> serving = Connections();
  ASSERT_FALSE(serving.empty());
  ::kill(client, SIGSTOP);
  auto stalled = std::chrono::steady_clock::now();
  bool cut = Eventually(
      [&] {
        for (pid_t pid : serving)
          if (!ProcessGone(pid)) return false;
        return true;
      },
      30);
  EXPECT_TRUE(cut) << "the stalled transfer is still served; the daemon's log:\n"
                   << ReadFile("var/orba/rsyncd/rsyncd.log");
  EXPECT_GE(std::chrono::steady_clock::now() - stalled, std::chrono::seconds(2))
      << "cut before its timeout";
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  EXPECT_FALSE(ProcessGone(DaemonPid())) << "the daemon itself serves on";
  // The activity record says the transfer was cut, and why.
  std::vector<orba_activity::Session> sessions;
  EXPECT_TRUE(Eventually([&] {
    std::string error;
    auto store = orba_activity::Store::Open(orba_activity::kActivityDatabase, &error);
    return store && store->Sessions({}, &sessions, &error) && sessions.size() >= 2;
  }, 30));
  ASSERT_GE(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].result, "cut");
  // rsync's own timeout or the listener's, whichever came first.
  const std::string& cause = sessions[0].cause;
  EXPECT_TRUE(cause.find("timeout") != std::string::npos ||
              cause.find("no data moved for 3 s") != std::string::npos)
      << cause;
  EXPECT_EQ(sessions[1].result, "ok");
}

}  // namespace
