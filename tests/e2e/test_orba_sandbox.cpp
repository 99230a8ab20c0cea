// The administrator's command: a new tree is ready to use, every change it
// makes is what the platform libraries then report, and bad input is refused
// with a message and a failing exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "appliance/services/service_ports.h"
#include "appliance/shares/share_admin.h"
#include "klibc.h"
#include "orba_user.h"
#include "support/sandbox_fixture.h"

namespace {

struct Result {
  int status;
  std::string output;
};

class OrbaSandboxTest : public orba_test::SandboxTest {
 protected:
  // Runs the command on this test's tree; output holds stdout and stderr.
  Result Admin(const std::string& arguments) {
    const std::string command =
        std::string(ORBA_SANDBOX_BINARY) + " --root " + root() + " " + arguments + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    Result result{-1, ""};
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe.release());
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  static std::string Description(const char* name) {
    PORBA_USER user = nullptr;
    if (ORBAUserGet(name, &user) < 0) return "<no user>";
    std::string description = user->szDesc;
    ORBAUserFree(user);
    return description;
  }
};

TEST_F(OrbaSandboxTest, InitMakesATreeReadyToUseAndKeepsWhatExists) {
  ASSERT_EQ(Admin("init").status, 0);
  EXPECT_NE(KLIBCSupportGet("support_chronar_server"), 0);
  EXPECT_NE(KLIBCSupportGet("support_usb_volume"), 0);
  EXPECT_EQ(Description("alice"), "Alice, local user");
  std::vector<orba_shares::Volume> volumes;
  ASSERT_EQ(orba_shares::ReadVolumes(&volumes), 0);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].path, "/volume1");
  EXPECT_TRUE(orba_test::FileExists("volume1"));

  // A second init changes nothing the administrator set.
  ASSERT_EQ(Admin("capability support_usb_volume no").status, 0);
  ASSERT_EQ(Admin("user remove alice").status, 0);
  ASSERT_EQ(Admin("init").status, 0);
  EXPECT_EQ(KLIBCSupportGet("support_usb_volume"), 0);
  EXPECT_EQ(Description("alice"), "<no user>");
}

TEST_F(OrbaSandboxTest, ChangesAreWhatThePlatformReports) {
  ASSERT_EQ(Admin("init").status, 0);
  ASSERT_EQ(Admin("user add dave 1030 ldap \"Dave: from accounting\"").status, 0);
  PORBA_USER user = nullptr;
  ASSERT_EQ(ORBAUserGet("dave", &user), 0);
  EXPECT_EQ(user->uid, 1030u);
  EXPECT_EQ(user->authType, AUTH_TYPE_LDAP);
  EXPECT_STREQ(user->szDesc, "Dave: from accounting");
  ORBAUserFree(user);

  ASSERT_EQ(Admin("user change dave --name david --desc Dave").status, 0);
  EXPECT_EQ(Description("dave"), "<no user>");
  EXPECT_EQ(Description("david"), "Dave");

  ASSERT_EQ(Admin("volume add /volume2 --usb").status, 0);
  std::vector<orba_shares::Volume> volumes;
  ASSERT_EQ(orba_shares::ReadVolumes(&volumes), 0);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[1].flags, 0x4u);

  ASSERT_EQ(Admin("daemon-port 9873").status, 0);
  EXPECT_EQ(orba_services::RsyncDaemonPort(), 9873);
  Result shown = Admin("show");
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.output.find("/volume2"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("port 9873"), std::string::npos) << shown.output;
}

TEST_F(OrbaSandboxTest, BadInputIsRefusedWithAMessage) {
  ASSERT_EQ(Admin("init").status, 0);
  const std::string users_before = orba_test::ReadFile("etc/orba/users");
  struct Case {
    const char* name;
    const char* arguments;
    const char* says;
  } cases[] = {
      {"uid not a number", "user add eve 12x", "uid must be a number"},
      {"uid too large", "user add eve 4294967296", "uid must be a number"},
      {"unknown kind", "user add eve 1040 wizard", "unknown kind"},
      {"name taken", "user add alice 1041", "cannot add user alice"},
      {"uid taken", "user add eve 1025", "cannot add user eve"},
      {"name with a colon", "user add e:ve 1042", "cannot add user e:ve"},
      {"no such user", "user remove nobody", "cannot remove user nobody"},
      {"capability value", "capability support_usb_volume maybe", "usage: capability"},
      {"volume outside the tree", "volume add ../etc", "cannot add ../etc"},
      {"port out of range", "port set http 70000", "ports are numbers"},
      {"unknown command", "frobnicate", "usage: orba-sandbox"},
  };
  for (const Case& c : cases) {
    Result result = Admin(c.arguments);
    EXPECT_NE(result.status, 0) << c.name;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.name << ": " << result.output;
  }
  EXPECT_EQ(orba_test::ReadFile("etc/orba/users"), users_before);
}

}  // namespace
