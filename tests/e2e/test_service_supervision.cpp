// The service manager keeps the service it was asked for: a daemon that
// keeps failing is tried again at growing intervals, each try logged, and
// serves as soon as it can (one killed once is restarted at once: see the
// lifetime tests), and a host that
// died at any step of switching the service on serves NetBackup after it
// starts again whenever it reports the service on. The death at each step
// is made through the platform seam: a process runs the switch-on with the
// call of that step failing (so it goes no further) and kills itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "api/handlers.h"
#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "support/loopback.h"
#include "support/rsyncd_test.h"

namespace {

using orba_test::Eventually;
using orba_test::ProcessGone;
using orba_test::ReadFile;
using orba_test::TreeProcesses;
using orba_test::WriteFile;

const char kLog[] = "var/orba/rsyncd/rsyncd.log";

class ServiceSupervisionTest : public orba_test::RsyncdTest {
 protected:
  Json::Value ServiceState() {
    return orba_test::ToAnswer(Client().Get("/appliance/v1/service", Auth())).body["data"];
  }

  bool ReportsOn() {
    return PostForm(Call("ORBA.Backup.Service.NetworkBackup", "1", "get"))
        .body["data"]["enable"]
        .asBool();
  }
};

TEST_F(ServiceSupervisionTest, TriesAFailingDaemonAgainUntilItsPortFreesUp) {
  SwitchOnWithAlice();
  const pid_t listener = DaemonPid();
  // Every new start fails: the daemon's port is held by another program.
  auto holder = std::make_unique<orba_test::HeldLoopbackPort>();
  ASSERT_GT(holder->port(), 0);
  daemon_port_ = holder->port();
  WriteFile("etc/orba/ports.conf",
            "ssh=" + std::to_string(ssh_port_) + "\nrsyncd=" + std::to_string(daemon_port_) + "\n");

  ::kill(listener, SIGKILL);
  // The quick restarts fail, then it is tried again at growing intervals.
  ASSERT_TRUE(Eventually([] { return ReadFile(kLog).find("did not start on try 1") !=
                                     std::string::npos; },
                         30))
      << ReadFile(kLog);
  const std::string log = ReadFile(kLog);
  EXPECT_NE(log.find("was killed by signal"), std::string::npos) << log;
  EXPECT_NE(log.find("was started 5 times within 10 s and still fails"), std::string::npos) << log;
  EXPECT_NE(log.find("trying again in 2 s"), std::string::npos) << log;
  EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
  EXPECT_TRUE(ReportsOn()) << "the enable state is what was asked for";

  // The live state says it is down, why, and when it is tried next.
  Json::Value state = ServiceState();
  EXPECT_TRUE(state["enabled"].asBool());
  EXPECT_FALSE(state["running"].asBool());
  EXPECT_FALSE(state["up"].asBool());
  EXPECT_NE(state["last_start_failure"]["cause"].asString().find("Address already in use"),
            std::string::npos) << state;
  EXPECT_GE(state["retry"]["failed_tries"].asInt(), 1) << state;
  EXPECT_GT(state["retry"]["next_try"].asInt64(), 0) << state;

  // Once the port is free the service serves again, with no call.
  // The log line comes last, after the record: it serves by then.
  holder.reset();
  ASSERT_TRUE(Eventually([] { return ReadFile(kLog).find("rsyncd started on try") !=
                                     std::string::npos; },
                         20))
      << ReadFile(kLog);
  Json::Value recovered = ServiceState();
  EXPECT_TRUE(recovered["up"].asBool()) << recovered;
  EXPECT_TRUE(recovered["retry"].isNull()) << recovered;
  EXPECT_FALSE(recovered["last_start_failure"].isNull()) << "the last failure stays on record";
  WriteFile("source/file.txt", "back\n");
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 0) << ReadFile("rsync.out");
}

TEST_F(ServiceSupervisionTest, ServesAfterAPortTakenAtBootFreesUp) {
  SwitchOnWithAlice();
  StopServing();
  auto holder = std::make_unique<orba_test::HeldLoopbackPort>();
  ASSERT_GT(holder->port(), 0);
  daemon_port_ = holder->port();
  WriteFile("etc/orba/ports.conf",
            "ssh=" + std::to_string(ssh_port_) + "\nrsyncd=" + std::to_string(daemon_port_) + "\n");
  StartHost();
  Json::Value down = ServiceState();
  EXPECT_TRUE(down["enabled"].asBool());
  EXPECT_FALSE(down["running"].asBool()) << down;
  EXPECT_FALSE(down["retry"].isNull()) << down;
  EXPECT_NE(ReadFile(kLog).find("trying to start it again in 1 s"), std::string::npos)
      << ReadFile(kLog);

  holder.reset();
  ASSERT_TRUE(Eventually([] { return ReadFile(kLog).find("rsyncd started on try") !=
                                     std::string::npos; },
                         20))
      << ReadFile(kLog);
  WriteFile("source/file.txt", "after boot\n");
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 0) << ReadFile("rsync.out");
  EXPECT_TRUE(ServiceState()["up"].asBool());
}

// A new rsync-over-SSH port that passes the conflict test and is taken
// before the restart (here: bound by another program, not yet listening):
// the set fails, and what get reports is what the service serves. The port
// stays stored as asked for, so the service serves no old port meanwhile,
// and serves the stored one with no further call once it is free.
TEST_F(ServiceSupervisionTest, ARestartAtAPortTakenAfterItsCheckServesWhatGetReports) {
  SwitchOnWithAlice();
  const int old_ssh_port = ssh_port_;
  ASSERT_TRUE(orba_test::AcceptsConnections(old_ssh_port));
  const int new_ssh_port = orba_test::FreeLoopbackPort();
  int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(new_ssh_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  orba_test::Answer set = Backup({{"enable", "true"}, {"rsync_sshd_port", "\"" +
                                                std::to_string(new_ssh_port) + "\""}});
  EXPECT_EQ(set.body["error"]["code"].asInt(), 117) << set.body;
  Json::Value got = PostForm(Call("ORBA.Backup.Service.NetworkBackup", "1", "get")).body["data"];
  EXPECT_EQ(got["rsync_sshd_port"].asString(), std::to_string(new_ssh_port)) << got;
  EXPECT_TRUE(got["enable"].asBool()) << got;
  EXPECT_FALSE(orba_test::AcceptsConnections(old_ssh_port))
      << "rsync over SSH still answers at a port that get no longer reports";
  EXPECT_FALSE(ServiceState()["running"].asBool());
  EXPECT_NE(ReadFile(kLog).find("trying to start it again"), std::string::npos) << ReadFile(kLog);

  ::close(taker);
  ASSERT_TRUE(Eventually([&] { return orba_test::AcceptsConnections(new_ssh_port); }, 20))
      << ReadFile(kLog);
  const int fd = orba_test::ConnectLoopback(new_ssh_port);
  ASSERT_GE(fd, 0);
  struct timeval wait = {20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char banner[4] = {};
  EXPECT_EQ(::read(fd, banner, sizeof banner), 4);
  ::close(fd);
  EXPECT_EQ(std::string(banner, 4), "SSH-") << "the stored port is served by the SSH server";
  WriteFile("source/file.txt", "after the move\n");
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 0) << ReadFile("rsync.out");
}

struct Step {
  const char* name;
  bool share_exists;   // the service was on and off before
  const char* call;    // the platform call that the process dies before; nullptr: after all
  int result;
  bool usb = false;    // a platform with USB volumes, the share on one
};

class SwitchOnCutShortTest : public ServiceSupervisionTest,
                             public ::testing::WithParamInterface<Step> {};

TEST_P(SwitchOnCutShortTest, BootServesNetBackupWhenItReportsTheServiceOn) {
  const Step& step = GetParam();
  const std::string volume = step.usb ? "usb1" : "volume1";
  if (step.usb) {
    SetCapability("support_usb_volume", true);
    WriteFile("etc/orba/volumes.conf", "/usb1=0x4\n");
    orba_test::MakeDirs("usb1");
  }
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  ASSERT_TRUE(Backup({{"enable", "false"}, {"enable_rsync_account", "true"}}).Ok());
  if (step.share_exists) {
    ASSERT_TRUE(Backup({{"enable", "true"}}).Ok());
    ASSERT_TRUE(Backup({{"enable", "false"}}).Ok());
  }
  StopServing();

  pid_t child = ::fork();
  if (child == 0) {
    if (step.call != nullptr) orba_seam::InjectFault(step.call, step.result, KLIBC_ERR_IO, 1);
    Json::Value params;
    params["enable"] = true;
    ORBA::APIRequest request(params);
    ORBA::APIResponse response;
    NetworkBackupSet_v1(&request, &response);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  StartHost();  // at once: a listener of the dead process may still be ending
  if (!ReportsOn()) {
    EXPECT_EQ(ReadFile("etc/orba/services.conf").find("rsyncd=yes"), std::string::npos);
    ASSERT_TRUE(Backup({{"enable", "true"}}).Ok()) << step.name;
  }
  WriteFile("source/file.txt", "served\n");
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 0)
      << step.name << ": " << ReadFile("rsync.out") << ReadFile(kLog);
  EXPECT_EQ(ReadFile(volume + "/NetBackup/backup/file.txt"), "served\n") << step.name;
  if (step.usb) {
    EXPECT_NE(ReadFile("etc/orba/volume_services.conf").find("netbkp=/usb1"), std::string::npos)
        << step.name << ": the volume service map holds the service";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, SwitchOnCutShortTest,
    ::testing::Values(Step{"BeforeTheVolumeDecision", false, "ORBAVolumeServiceVolumeDecide", 0},
                      Step{"BeforeTheRepositoryPath", false, "ORBAShareBinPathGet", -1},
                      Step{"BeforeTheShareCreation", false, "ORBAShareDefaultShareCreate", -1},
                      Step{"BeforeTheStart", false, "KLIBServiceStart", -1},
                      Step{"BeforeTheShareRegistration", false, "KLIBServiceShareRegister", -1},
                      Step{"AfterTheLastStep", false, nullptr, 0},
                      Step{"AgainBeforeTheServiceLink", true, "ORBAShareServiceLinkSet", -1},
                      Step{"AgainBeforeTheVolumeParse", true, "VolumePathParseEx", -1},
                      Step{"AgainBeforeTheStart", true, "KLIBServiceStart", -1},
                      Step{"AgainBeforeTheShareRegistration", true, "KLIBServiceShareRegister",
                           -1},
                      Step{"AgainAfterTheLastStep", true, nullptr, 0},
                      Step{"UsbBeforeTheShareRegistration", false, "KLIBServiceShareRegister",
                           -1, true},
                      Step{"UsbBeforeTheServiceMap", false, "ORBAServiceVolumeRegister", -1, true},
                      Step{"UsbAfterTheLastStep", false, nullptr, 0, true}),
    [](const ::testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

}  // namespace
