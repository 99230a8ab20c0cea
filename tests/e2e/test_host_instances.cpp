// Hosts on one tree. The serving host names itself in var/orba/orba-host.pid,
// so logrotate's SIGHUP finds it. A second host started on a tree whose
// service a living host runs: on the first host's port it cannot listen,
// says so and ends; on a port of its own it serves the API beside the
// first. Either way the listener stays the first host's and a backup
// running through it completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include <string>

#include "support/rsyncd_test.h"

namespace {

using orba_test::Eventually;
using orba_test::ReadFile;

class HostPidFileTest : public orba_test::HostTest {};

// The pid file names the host; a SIGHUP sent by it (as logrotate's
// postrotate does) makes the host write a moved log anew; a stop removes it.
TEST_F(HostPidFileTest, NamesTheServingHostForItsLogRotation) {
  const char kPidFile[] = "var/orba/orba-host.pid";
  ASSERT_EQ(ReadFile(kPidFile), std::to_string(host_.pid) + "\n");
  ASSERT_EQ(::rename("var/log/orba-host/host.log", "var/log/orba-host/host.log.1"), 0);
  ASSERT_EQ(::kill(std::atoi(ReadFile(kPidFile).c_str()), SIGHUP), 0);
  // A call for no user logs its failure: into the new file once reopened.
  EXPECT_TRUE(Eventually(
      [&] {
        (void)PostForm(Call("ORBA.Core.FileServ.Rsync.Account", "1", "create",
                            {{"name", "\"nobody-here\""}, {"password", "\"pw\""}}));
        return ReadFile("var/log/orba-host/host.log").find("nobody-here") != std::string::npos;
      },
      10))
      << ReadFile("var/log/orba-host/host.log");
  StopServing();
  EXPECT_FALSE(orba_test::FileExists(kPidFile));
}

struct Case {
  const char* name;
  bool same_port;  // else a free port of its own
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SecondHostTest : public orba_test::RsyncdTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SecondHostTest, LeavesTheRunningServiceAlone) {
  SwitchOnWithAlice();
  const pid_t listener = DaemonPid();
  ASSERT_GT(listener, 0);
  // About 6 s at the client's pace: the second host starts and ends meanwhile.
  orba_test::WriteFile("source/large.bin", std::string(6 * 1024 * 1024, 'x'));
  const pid_t client = StartRsync({"-a", "--bwlimit=1024", "source/large.bin", Url("backup/")});
  ASSERT_GT(client, 0);
  ASSERT_TRUE(Eventually([] { return orba_test::ReceivingIntoBackup("large.bin"); }, 30))
      << ReadFile("rsync.out");

  const std::string port = GetParam().same_port ? std::to_string(host_.port) : "0";
  orba_test::HostProcess second = orba_test::SpawnHost(
      {"--root", root(), "--listen", "127.0.0.1:" + port, "--module", orba_test::kModulePath},
      "second.err");
  ASSERT_GT(second.pid, 0);
  if (GetParam().same_port) {
    const int status = orba_test::AwaitEnd(&second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(ReadFile("second.err").find("cannot listen on 127.0.0.1:" + port +
                                          ": Address already in use; no service was started or "
                                          "stopped"),
              std::string::npos)
        << ReadFile("second.err");
  } else {
    ASSERT_TRUE(orba_test::AwaitListening(&second)) << second.output << ReadFile("second.err");
    EXPECT_NE(ReadFile("second.err").find("runs for the host of process " +
                                          std::to_string(host_.pid)),
              std::string::npos)
        << ReadFile("second.err");
    httplib::Client other("127.0.0.1", second.port);
    auto answer = other.Get("/webapi?api=ORBA.Backup.Service.NetworkBackup&version=1&method=get",
                            Auth());
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->body.find("\"enable\":true"), std::string::npos) << answer->body;
    EXPECT_EQ(orba_test::StopHost(&second), 0);
  }
  EXPECT_EQ(ReadFile("second.err").find("ending rsyncd"), std::string::npos)
      << ReadFile("second.err");
  EXPECT_EQ(DaemonPid(), listener);
  // The first host is the tree's serving host still, for logrotate's SIGHUP.
  EXPECT_EQ(ReadFile("var/orba/orba-host.pid"), std::to_string(host_.pid) + "\n");

  const int status = orba_test::WaitChild(client, 60);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << "\n" << ReadFile("rsync.out");
  if (status == -1) ::kill(client, SIGKILL);
  EXPECT_EQ(ReadFile("volume1/NetBackup/backup/large.bin").size(), 6u * 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SecondHostTest,
    ::testing::Values(Case{"OnTheFirstHostsPort", true}, Case{"OnAPortOfItsOwn", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
