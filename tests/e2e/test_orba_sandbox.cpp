// The administrator's command: a new tree is ready to use, every change it
// makes is what the platform libraries then report, and bad input is refused
// with a message and a failing exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "appliance/services/service_ports.h"
#include "appliance/shares/share_admin.h"
#include "klibc.h"
#include "orba_user.h"
#include "support/process_race.h"
#include "support/sandbox_fixture.h"

namespace {

using Result = orba_test::CommandResult;

class OrbaSandboxTest : public orba_test::SandboxTest {
 protected:
  // Runs the command on this test's tree; output holds stdout and stderr.
  Result Admin(const std::string& arguments) { return Run("--root " + root() + " " + arguments); }

  // Runs the command with exactly these arguments.
  static Result Run(const std::string& arguments, const std::string& program = ORBA_SANDBOX_BINARY) {
    return orba_test::RunShell(program + " " + arguments + " 2>&1");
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
  ASSERT_EQ(Admin("init --demo").status, 0);
  EXPECT_NE(KLIBCSupportGet("support_chronar_server"), 0);
  EXPECT_NE(KLIBCSupportGet("support_usb_volume"), 0);
  EXPECT_EQ(Description("alice"), "Alice, local user");
  std::vector<orba_shares::Volume> volumes;
  ASSERT_EQ(orba_shares::ReadVolumes(&volumes), 0);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].path, "/volume1");
  EXPECT_TRUE(orba_test::FileExists("volume1"));
  // rsync over SSH gets a free high port, in the port table and as the
  // stored rsync_sshd_port alike.
  char stored[16] = {0};
  ASSERT_GT(KLIBCFileGetKeyValue("etc/orbainfo.conf", "rsync_sshd_port", stored, sizeof stored, 0), 0);
  EXPECT_GE(std::atoi(stored), 1024);
  EXPECT_NE(orba_test::ReadFile("etc/orba/ports.conf").find(std::string("ssh=") + stored + "\n"),
            std::string::npos);

  // A second init changes nothing the administrator set.
  ASSERT_EQ(Admin("capability support_usb_volume no").status, 0);
  ASSERT_EQ(Admin("user remove alice").status, 0);
  ASSERT_EQ(Admin("init --demo").status, 0);
  EXPECT_EQ(KLIBCSupportGet("support_usb_volume"), 0);
  EXPECT_EQ(Description("alice"), "<no user>");
}

// A tree set up without --demo, as an installed appliance is: no user, no
// volume, an empty user database that the lists read, and the ssh port.
// A later init --demo still adds the demo users to the empty database.
TEST_F(OrbaSandboxTest, InitWithoutDemoAddsNoUserAndNoVolume) {
  ASSERT_EQ(Admin("init").status, 0);
  EXPECT_FALSE(orba_test::FileExists("volume1"));
  std::vector<orba_shares::Volume> volumes;
  ASSERT_EQ(orba_shares::ReadVolumes(&volumes), 0);
  EXPECT_TRUE(volumes.empty());
  Result users = Admin("--json user list");
  ASSERT_EQ(users.status, 0) << users.output;
  EXPECT_EQ(users.output.find("alice"), std::string::npos) << users.output;
  EXPECT_EQ(orba_test::ReadFile("etc/orba/users"), "");
  ASSERT_EQ(Admin("show").status, 0);
  char stored[16] = {0};
  EXPECT_GT(KLIBCFileGetKeyValue("etc/orbainfo.conf", "rsync_sshd_port", stored, sizeof stored, 0), 0);

  ASSERT_EQ(Admin("init --demo").status, 0);
  EXPECT_EQ(Description("alice"), "Alice, local user");
}

TEST_F(OrbaSandboxTest, ChangesAreWhatThePlatformReports) {
  ASSERT_EQ(Admin("init --demo").status, 0);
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

// Every refusal says in words what is wrong, never with a platform code or
// a source place, and a command line that cannot be understood exits 2.
TEST_F(OrbaSandboxTest, BadInputIsRefusedWithAMessage) {
  ASSERT_EQ(Admin("init --demo").status, 0);
  ASSERT_EQ(Admin("port set ssh 22").status, 0);
  const std::string users_before = orba_test::ReadFile("etc/orba/users");
  const std::string ports_before = orba_test::ReadFile("etc/orba/ports.conf");
  struct Case {
    const char* name;
    const char* arguments;
    int status;
    const char* says;
  } cases[] = {
      {"uid not a number", "user add eve 12x", 1, "'12x' is not a uid"},
      {"uid too large", "user add eve 4294967296", 1, "is not a uid"},
      {"unknown kind", "user add eve 1040 wizard", 1, "unknown kind 'wizard'"},
      {"name taken", "user add alice 1099", 1, "a user called alice exists already"},
      {"uid taken", "user add eve 1025", 1, "uid 1025 belongs to alice"},
      // A name the SSH server's passwd file or the daemon's secrets would
      // read as something else.
      {"name with a colon", "user add e:ve 1042", 1, "'e:ve' cannot be a user name"},
      {"name as a command", "user add '$(id -u >f)' 1044", 1, "cannot be a user name"},
      {"name with a blank", "user add 'al ice' 1045", 1, "1 to 32 letters"},
      {"name of a group", "user add @ops 1046", 1, "cannot be a user name"},
      {"rename to a bad name", "user change bob --name bo:b", 1, "'bo:b' cannot be a user name"},
      {"tab in a description", "user add eve 1043 local \"a\tb\"", 1,
       "may hold a control character"},
      {"rename onto a taken name", "user change bob --name alice", 1, "called alice exists"},
      {"no such user", "user remove nobody", 1, "there is no user called nobody"},
      {"change of no user", "user change nobody --desc x", 1, "there is no user called nobody"},
      {"unknown capability", "capability foo yes", 1,
       "unknown capability 'foo'; the known ones are support_chronar_server, support_usb_volume"},
      {"capability value", "capability support_usb_volume maybe", 2, "maybe not in {yes,no}"},
      {"volume not a path", "volume add volume3", 1, "a volume is an appliance path"},
      {"volume outside the tree", "volume add ../etc", 1, "a volume is an appliance path"},
      {"no such volume", "volume remove /volume9", 1, "there is no volume /volume9"},
      {"port out of range", "port set http 70000", 1, "'70000' is not a list of ports"},
      {"port with junk", "port set http 80,443x", 1, "is not a list of ports"},
      {"no ports of a service", "port remove nfs", 1, "lists no ports for nfs"},
      {"daemon port with junk", "daemon-port 18405abc", 1, "'18405abc' is not a port"},
      {"daemon port zero", "daemon-port 0", 1, "'0' is not a port"},
      {"daemon port of ssh", "daemon-port 22", 1, "port 22 belongs to ssh"},
      {"unknown command", "frobnicate", 2, "unknown command 'frobnicate'"},
      {"unknown subcommand", "user frobnicate", 2, "unknown command 'user frobnicate'"},
      {"no subcommand", "volume", 2, "'volume' needs a command: list, add, remove"},
      {"no command", "", 2, "a command is needed"},
      {"unknown option", "show --bogus", 2, "unknown option '--bogus'"},
      {"missing argument", "user add eve", 2, "UID is required"},
      {"extra argument", "show extra", 2, "unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    Result result = Admin(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.name << ": " << result.output;
    EXPECT_EQ(result.output.find("0x"), std::string::npos) << c.name << ": " << result.output;
    EXPECT_EQ(result.output.find(".cpp"), std::string::npos) << c.name << ": " << result.output;
  }
  EXPECT_EQ(orba_test::ReadFile("etc/orba/users"), users_before);
  EXPECT_EQ(orba_test::ReadFile("etc/orba/ports.conf"), ports_before);
  EXPECT_EQ(orba_test::ReadFile("etc/orba/support.conf").find("foo"), std::string::npos);
}

// A port that something listens on is refused for the daemon, with the reason.
// A user's SSH keys: added (as an argument or from standard input), listed
// with their fingerprints, removed by line or fingerprint; what is no single
// public key line is refused in words and changes nothing.
TEST_F(OrbaSandboxTest, UserKeysAreCheckedKeptAndRemoved) {
  ASSERT_EQ(Admin("init --demo").status, 0);
  ASSERT_EQ(Run("-q -t ed25519 -N '' -C laptop -f " + root() + "/k1", "/usr/bin/ssh-keygen").status, 0);
  ASSERT_EQ(Run("-q -t rsa -b 2048 -N '' -C desk -f " + root() + "/k2", "/usr/bin/ssh-keygen").status, 0);
  std::string k1 = orba_test::ReadFile("k1.pub"), k2 = orba_test::ReadFile("k2.pub");
  k1.pop_back();
  k2.pop_back();
  ASSERT_EQ(Admin("user key add alice '" + k1 + "'").status, 0);
  Result piped = Run("--root " + root() + " user key add alice - < " + root() + "/k2.pub");
  ASSERT_EQ(piped.status, 0) << piped.output;
  EXPECT_EQ(Admin("user key add alice '" + k1 + "'").status, 0);  // once only
  EXPECT_EQ(orba_test::ReadFile("etc/orba/ssh_keys/alice"), k1 + "\n" + k2 + "\n");

  Result listed = Admin("--json user key list alice");
  ASSERT_EQ(listed.status, 0) << listed.output;
  Json::Value keys;
  ASSERT_TRUE(Json::Reader().parse(listed.output, keys)) << listed.output;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["type"].asString(), "ssh-ed25519");
  EXPECT_EQ(keys[0]["comment"].asString(), "laptop");
  EXPECT_EQ(keys[1]["type"].asString(), "ssh-rsa");
  const std::string fingerprint = keys[1]["fingerprint"].asString();
  Result keygen = Run("-l -E sha256 -f " + root() + "/k2.pub", "/usr/bin/ssh-keygen");
  EXPECT_NE(keygen.output.find(fingerprint), std::string::npos) << fingerprint;
  EXPECT_EQ(fingerprint.compare(0, 7, "SHA256:"), 0);
  EXPECT_NE(Admin("user key list alice").output.find(fingerprint), std::string::npos);

  const std::string before = orba_test::ReadFile("etc/orba/ssh_keys/alice");
  const std::string body = k1.substr(k1.find(' ') + 1, 30);
  struct Case {
    const char* name;
    std::string arguments;
    const char* says;
  } cases[] = {
      {"not base64", "user key add alice 'ssh-ed25519 AAAA!!notakey'", "does not read this"},
      {"cut short", "user key add alice '" + k1.substr(0, 40) + "'", "does not read this"},
      {"no type", "user key add alice '" + body + "'", "no public key line"},
      {"options before it", "user key add alice 'command=\"sh\" " + k1 + "'", "no public key line"},
      {"private key", "user key add alice - < " + root() + "/k1", "key refused"},
      {"empty", "user key add alice ''", "the key is empty"},
      {"no such user", "user key add mallory '" + k1 + "'", "there is no user called mallory"},
      {"unknown key removed", "user key remove bob '" + k1 + "'", "bob has no such key"},
  };
  for (const Case& c : cases) {
    Result result = Admin(c.arguments);
    EXPECT_EQ(result.status, 1) << c.name << ": " << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.name << ": " << result.output;
  }
  EXPECT_EQ(orba_test::ReadFile("etc/orba/ssh_keys/alice"), before);
  EXPECT_FALSE(orba_test::FileExists("etc/orba/ssh_keys/bob"));

  ASSERT_EQ(Admin("user key remove alice " + fingerprint).status, 0);
  EXPECT_EQ(orba_test::ReadFile("etc/orba/ssh_keys/alice"), k1 + "\n");
  ASSERT_EQ(Admin("user key remove alice '" + k1 + "'").status, 0);
  EXPECT_FALSE(orba_test::FileExists("etc/orba/ssh_keys/alice"));
  // Renaming a user moves its keys; removing it takes them along.
  ASSERT_EQ(Admin("user key add bob '" + k2 + "'").status, 0);
  ASSERT_EQ(Admin("user change bob --name robert").status, 0);
  EXPECT_FALSE(orba_test::FileExists("etc/orba/ssh_keys/bob"));
  EXPECT_EQ(orba_test::ReadFile("etc/orba/ssh_keys/robert"), k2 + "\n");
  ASSERT_EQ(Admin("user change robert --name bob").status, 0);
  ASSERT_EQ(Admin("user remove bob").status, 0);
  EXPECT_FALSE(orba_test::FileExists("etc/orba/ssh_keys/bob"));
}

// Key changes at the same moment never lose each other: each reads, changes
// and writes the key file under its lock.
TEST_F(OrbaSandboxTest, SimultaneousKeyChangesAreAllKept) {
  ASSERT_EQ(Admin("init --demo").status, 0);
  const int kKeys = 16;
  ASSERT_EQ(orba_test::RunShell("cd " + root() + " && for i in $(seq 0 " +
                                std::to_string(kKeys) + "); do ssh-keygen -q -t ed25519 -N '' "
                                "-C k$i -f k$i || exit 1; done").status, 0);
  auto key = [](int i) {
    std::string line = orba_test::ReadFile("k" + std::to_string(i) + ".pub");
    return line.substr(0, line.size() - 1);
  };
  int added = 0, refused = 0;
  ASSERT_NO_FATAL_FAILURE(orba_test::RaceChildren(
      kKeys, [&](int i) { return Admin("user key add alice '" + key(i) + "'").status; }, &added,
      &refused));
  EXPECT_EQ(added, kKeys);
  const std::string stored = orba_test::ReadFile("etc/orba/ssh_keys/alice");
  for (int i = 0; i < kKeys; ++i)
    EXPECT_NE(stored.find(key(i) + "\n"), std::string::npos) << "key " << i << " was lost";

  // A removal racing an addition: both answer success, and both hold.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int gone = round, coming = kKeys;  // coming: removed again after the round
    int won = 0, lost = 0;
    ASSERT_NO_FATAL_FAILURE(orba_test::RaceChildren(
        2,
        [&](int child) {
          return Admin(std::string(child == 0 ? "user key remove" : "user key add") + " alice '" +
                       key(child == 0 ? gone : coming) + "'").status;
        },
        &won, &lost));
    EXPECT_EQ(won, 2);
    const std::string now = orba_test::ReadFile("etc/orba/ssh_keys/alice");
    EXPECT_EQ(now.find(key(gone)), std::string::npos) << "the removed key stayed";
    EXPECT_NE(now.find(key(coming)), std::string::npos) << "the added key was lost";
    ASSERT_EQ(Admin("user key remove alice '" + key(coming) + "'").status, 0);
  }
}

// An rsync account is the line of a uid and SSH keys are the file of a name:
// they go with their user and follow its uid and name, so nobody who gets a
// uid or a name later logs in with someone else's password or keys.
TEST_F(OrbaSandboxTest, AUsersAccountAndKeysGoAndMoveWithIt) {
  ASSERT_EQ(Admin("init --demo").status, 0);
  const char kAccounts[] = "usr/orba/etc/rsyncd.account";
  orba_test::MakeDirs("usr/orba/etc");
  orba_test::WriteFile(kAccounts, "1025:ALICE\n1026:BOB\n10250:OTHER\n", 0600);

  ASSERT_EQ(Admin("user remove alice").status, 0);
  EXPECT_EQ(orba_test::ReadFile(kAccounts), "1026:BOB\n10250:OTHER\n");
  Result mallory = Admin("user add mallory 1025");
  ASSERT_EQ(mallory.status, 0) << mallory.output;
  EXPECT_EQ(mallory.output, "") << "nothing was left to remove";
  EXPECT_EQ(orba_test::ReadFile(kAccounts), "1026:BOB\n10250:OTHER\n");

  // Moved with the uid; bob's old uid keeps nothing.
  ASSERT_EQ(Admin("user change bob --uid 1040").status, 0);
  EXPECT_EQ(orba_test::ReadFile(kAccounts), "10250:OTHER\n1040:BOB\n");
  ASSERT_EQ(Admin("user change bob --name robert --desc Robert").status, 0);
  EXPECT_EQ(orba_test::ReadFile(kAccounts), "10250:OTHER\n1040:BOB\n");

  // What a hand-edited tree left: a newcomer starts without it, and says so.
  orba_test::WriteFile(kAccounts, orba_test::ReadFile(kAccounts) + "1050:LEFT\n", 0600);
  orba_test::MakeDirs("etc/orba/ssh_keys");
  const std::string key =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHhKo7SdXTP8yqc3mZ8OrG8x5Gy/4m7V9bG5nnPc9Y4w left";
  orba_test::WriteFile("etc/orba/ssh_keys/dave", key + "\n", 0644);
  Result dave = Admin("user add dave 1050");
  ASSERT_EQ(dave.status, 0) << dave.output;
  EXPECT_NE(dave.output.find("removed the rsync account left for uid 1050"), std::string::npos)
      << dave.output;
  EXPECT_NE(dave.output.find("removed the SSH keys left for dave"), std::string::npos)
      << dave.output;
  EXPECT_EQ(orba_test::ReadFile(kAccounts), "10250:OTHER\n1040:BOB\n");
  EXPECT_FALSE(orba_test::FileExists("etc/orba/ssh_keys/dave"));

  // A uid that has an account already is refused, and nothing changes.
  orba_test::WriteFile(kAccounts, orba_test::ReadFile(kAccounts) + "1060:LEFT\n", 0600);
  Result onto = Admin("user change robert --uid 1060");
  EXPECT_EQ(onto.status, 1);
  EXPECT_NE(onto.output.find("uid 1060 has an rsync account"), std::string::npos) << onto.output;
  EXPECT_EQ(orba_test::ReadFile(kAccounts), "10250:OTHER\n1040:BOB\n1060:LEFT\n");
  PORBA_USER robert = nullptr;
  ASSERT_EQ(ORBAUserGet("robert", &robert), 0);
  EXPECT_EQ(robert->uid, 1040u);
  ORBAUserFree(robert);
}

TEST_F(OrbaSandboxTest, DaemonPortRefusesAPortInUse) {
  ASSERT_EQ(Admin("init --demo").status, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  Result refused = Admin("daemon-port " + port);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("something listens on port " + port), std::string::npos)
      << refused.output;
  EXPECT_EQ(orba_services::RsyncDaemonPort(), orba_services::kDefaultRsyncDaemonPort);
  ::close(fd);
  EXPECT_EQ(Admin("daemon-port " + port).status, 0);  // free again
  EXPECT_EQ(Admin("daemon-port").output, port + "\n");
}

// The manners of the command line: options anywhere, help and version,
// a tree that was never set up.
TEST_F(OrbaSandboxTest, CommandLineManners) {
  const char kUsage[] = "Usage: orba-sandbox [OPTIONS] SUBCOMMAND";
  struct Asked {
    const char* arguments;
    const char* says;
  } asked[] = {
      {"--help", kUsage},
      {"-h", kUsage},
      {"help", kUsage},
      {"user add --help", "Usage: orba-sandbox user add [OPTIONS] NAME UID"},
      {"--version", "orba-sandbox " ORBA_VERSION "\n"},
  };
  for (const Asked& a : asked) {
    Result result = Run(a.arguments);
    EXPECT_EQ(result.status, 0) << a.arguments << ": " << result.output;
    EXPECT_NE(result.output.find(a.says), std::string::npos) << a.arguments << ": " << result.output;
  }

  // Nothing is created for a command on a missing tree; init is suggested.
  const std::string missing = root() + "/typo-dir";
  Result none = Run("--root " + missing + " show");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("'orba-sandbox --root " + missing + " init'"), std::string::npos)
      << none.output;
  EXPECT_FALSE(orba_test::FileExists("typo-dir"));
  orba_test::MakeDirs("empty");
  Result empty = Run("user list --root " + root() + "/empty");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.output.find("was never set up; run 'orba-sandbox --root " + root() +
                              "/empty init' first"),
            std::string::npos)
      << empty.output;

  ASSERT_EQ(Run("init --root " + root()).status, 0);
  Result shown = Run("show --root " + root());
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("support_usb_volume"), std::string::npos) << shown.output;
}

// show and every list speak JSON on request, with what the libraries report.
TEST_F(OrbaSandboxTest, JsonOutput) {
  ASSERT_EQ(Admin("init --demo").status, 0);
  ASSERT_EQ(Admin("capability support_usb_volume no").status, 0);
  ASSERT_EQ(Admin("volume add /volume2 --usb").status, 0);
  ASSERT_EQ(Admin("port set http 80,443").status, 0);

  Json::Value all = orba_test::CommandJson(Admin("show --json"));
  EXPECT_TRUE(all["capabilities"]["support_chronar_server"].asBool());
  EXPECT_FALSE(all["capabilities"]["support_usb_volume"].asBool());
  EXPECT_EQ(all["users"].size(), 4u);
  EXPECT_EQ(all["rsync_daemon"]["port"].asInt(), orba_services::kDefaultRsyncDaemonPort);
  EXPECT_FALSE(all["rsync_daemon"]["enabled"].asBool());
  EXPECT_GE(all["rsync_ssh"]["port"].asInt(), 1024) << "init's free high port";

  Json::Value users = orba_test::CommandJson(Admin("--json user list"));
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[1]["name"].asString(), "alice");
  EXPECT_EQ(users[1]["uid"].asUInt(), 1025u);
  EXPECT_EQ(users[3]["kind"].asString(), "domain");
  EXPECT_EQ(users[3]["description"].asString(), "Carol, domain user");

  Json::Value volumes = orba_test::CommandJson(Admin("volume list --json"));
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[1]["path"].asString(), "/volume2");
  EXPECT_TRUE(volumes[1]["usb"].asBool());
  EXPECT_EQ(all["volumes"], volumes);

  Json::Value ports = orba_test::CommandJson(Admin("port list --json"));
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1]["service"].asString(), "http");
  EXPECT_EQ(ports[1]["ports"][1].asInt(), 443);
  EXPECT_EQ(all["ports"], ports);
}

}  // namespace

// help COMMAND describes that command, as git help does; it needs no tree.
TEST(OrbaSandboxHelpTest, DescribesTheCommandAskedFor) {
  struct Case {
    std::string words;
    int status;
    std::string shown;
  };
  const Case cases[] = {
      {"help", 0, "Usage: orba-sandbox [OPTIONS] SUBCOMMAND"},
      {"help user", 0, "Usage: orba-sandbox user [OPTIONS] SUBCOMMAND"},
      {"help user key add", 0, "Usage: orba-sandbox user key add [OPTIONS] NAME KEY"},
      {"help daemon-limits set", 0, "KEY=VALUE"},
      {"help bogus", 2, "'bogus' is no command of 'orba-sandbox'; its commands are init, show"},
      {"help user bogus", 2, "its commands are list, add, change, remove, key"},
  };
  for (const Case& c : cases) {
    orba_test::CommandResult result =
        orba_test::RunShell(std::string(ORBA_SANDBOX_BINARY) + " --root /nonexistent " + c.words +
                            " 2>&1");
    EXPECT_EQ(result.status, c.status) << c.words << ": " << result.output;
    EXPECT_NE(result.output.find(c.shown), std::string::npos) << c.words << ": " << result.output;
  }
}
