// The service manager keeps the service it was asked for: a daemon that
// keeps failing is given up after its restarts with a line that says why
// (one killed once is restarted: see the lifetime tests), and a host that
// died at any step of switching the service on serves NetBackup after it
// starts again whenever it reports the service on. The death at each step
// is made through the platform seam: a process runs the switch-on with the
// call of that step failing (so it goes no further) and kills itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "api/handlers.h"
#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "support/rsyncd_test.h"

namespace {

using orba_test::Eventually;
using orba_test::ProcessGone;
using orba_test::ReadFile;
using orba_test::TreeProcesses;
using orba_test::WriteFile;

const char kLog[] = "var/orba/rsyncd/rsyncd.log";

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class ServiceSupervisionTest : public orba_test::RsyncdTest {
 protected:
  bool ReportsOn() {
    return PostForm(Call("ORBA.Backup.Service.NetworkBackup", "1", "get"))
        .body["data"]["enable"]
        .asBool();
  }
};

TEST_F(ServiceSupervisionTest, GivesUpADaemonThatFailsAtEveryStart) {
  SwitchOnWithAlice();
  const pid_t listener = DaemonPid();
  // Every new start fails: the daemon's port is held by another program.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  daemon_port_ = ntohs(address.sin_port);
  WriteFile("etc/orba/ports.conf",
            "ssh=" + std::to_string(ssh_port_) + "\nrsyncd=" + std::to_string(daemon_port_) + "\n");

  ::kill(listener, SIGKILL);
  ASSERT_TRUE(Eventually([] { return ReadFile(kLog).find("not restarting it again") !=
                                     std::string::npos; },
                         60))
      << ReadFile(kLog);
  const std::string log = ReadFile(kLog);
  EXPECT_NE(log.find("was killed by signal"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "rsyncd did not start"), 5) << log;
  EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Count(ReadFile(kLog), "rsyncd did not start"), 5) << "it stopped trying";
  EXPECT_TRUE(ReportsOn()) << "the enable state is what was asked for";

  // Mended, the service comes back when it is switched off and on.
  ::close(holder);
  ASSERT_TRUE(Backup({{"enable", "false"}}).Ok());
  ASSERT_TRUE(Backup({{"enable", "true"}}).Ok());
  WriteFile("source/file.txt", "back\n");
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
