// The whole round as a user makes it: the host serving the module in its own
// sandbox tree, the network backup and account APIs over HTTP, and the real
// rsync client backing a folder up into the "NetBackup" share of the real
// daemon. Each test has its own tree and its own free ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "klibc.h"
#include "support/rsync_client.h"
#include "support/host_process.h"

extern char** environ;

namespace {

using orba_test::Answer;
using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kBackupApi[] = "ORBA.Backup.Service.NetworkBackup";
const char kAccountApi[] = "ORBA.Core.FileServ.Rsync.Account";
const char kAwkwardName[] = "-n 'quoted' \"double\" \xC3\xBCnic\xC3\xB6" "de \xE2\x82\xAC.txt";

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string RandomBytes(size_t size) {
  std::mt19937 random(20240601);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

class RsyncBackupTest : public orba_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    daemon_port_ = orba_test::FreeLoopbackPort();
    WriteFile("etc/orba/users", "alice:1001:local:Alice\nbob:1002:local:Bob\n");
    WriteFile("etc/orba/volumes.conf", "/volume1=0\n");
    MakeDirs("volume1");
    const std::string ssh_port = std::to_string(orba_test::FreeLoopbackPort());
    WriteFile("etc/orba/ports.conf",
              "ssh=" + ssh_port + "\nrsyncd=" + std::to_string(daemon_port_) + "\n");
    WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + ssh_port + "\n");
  }

  void TearDown() override {
    pid_t daemon = DaemonPid();
    StopServing();
    EXPECT_FALSE(Alive(daemon)) << "the host's shutdown stops the daemon it started";
    if (Alive(daemon)) ::kill(daemon, SIGKILL);
    HostTest::TearDown();
  }

  pid_t DaemonPid() {
    return static_cast<pid_t>(std::atoi(ReadFile("var/orba/rsyncd/rsyncd.pid").c_str()));
  }

  Answer Backup(const httplib::Params& params) {
    return PostForm(Call(kBackupApi, "1", "set", params));
  }
  Answer Account(const std::string& method, const httplib::Params& params) {
    return PostForm(Call(kAccountApi, "1", method, params));
  }

  // Runs the real rsync client from the tree, its output kept in rsync.out.
  // Returns its exit status.
  int Rsync(const std::string& user, const std::string& password,
            const std::vector<std::string>& args) {
    std::string url = "rsync://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" +
                      std::to_string(daemon_port_) + "/NetBackup/";
    std::vector<std::string> argv_text = {"/usr/bin/rsync", "--contimeout=10", "--timeout=60"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    argv_text.push_back(url + (args.empty() ? "" : "backup/"));
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"RSYNC_PASSWORD=" + password, "PATH=/usr/bin:/bin",
                                         "LC_ALL=C.UTF-8"};
    std::vector<char*> env;
    for (std::string& item : env_text) env.push_back(&item[0]);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "rsync.out", O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Copies the source folder into NetBackup/backup/.
  int BackUp(const std::string& user, const std::string& password) {
    return Rsync(user, password, {"-a", "--", "source/"});
  }

  int daemon_port_ = 0;
};

TEST_F(RsyncBackupTest, BacksUpAFolderAndFollowsTheAccounts) {
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pa55 word\""}}).Ok());
  Answer on = Backup({{"enable", "true"}, {"enable_rsync_account", "true"}});
  ASSERT_TRUE(on.Ok()) << on.body;
  Json::Value state = PostForm(Call(kBackupApi, "1", "get")).body["data"];
  EXPECT_TRUE(state["enable"].asBool());
  EXPECT_TRUE(state["enable_rsync_account"].asBool());
  pid_t daemon = DaemonPid();
  ASSERT_TRUE(Alive(daemon));

  const std::string large = RandomBytes(20 * 1024 * 1024);
  WriteFile("source/large.bin", large);
  WriteFile(std::string("source/") + kAwkwardName, "awkward\n");
  WriteFile("source/sub/small.txt", "small\n");
  ASSERT_EQ(BackUp("alice", "pa55 word"), 0) << ReadFile("rsync.out");
  EXPECT_TRUE(ReadFile("volume1/NetBackup/backup/large.bin") == large);
  EXPECT_EQ(ReadFile(std::string("volume1/NetBackup/backup/") + kAwkwardName), "awkward\n");
  EXPECT_EQ(ReadFile("volume1/NetBackup/backup/sub/small.txt"), "small\n");

  EXPECT_NE(BackUp("alice", "wrong"), 0) << "a wrong password is refused";
  EXPECT_NE(BackUp("", ""), 0) << "no anonymous access";

  // An account created and one deleted while the daemon runs count from the
  // next connection on, without a restart.
  ASSERT_TRUE(Account("create", {{"name", "\"bob\""}, {"password", "\"b0b\""}}).Ok());
  EXPECT_EQ(BackUp("bob", "b0b"), 0) << ReadFile("rsync.out");
  ASSERT_TRUE(Account("delete", {{"name_list", "[\"alice\"]"}}).Ok());
  EXPECT_NE(BackUp("alice", "pa55 word"), 0);
  EXPECT_EQ(DaemonPid(), daemon);

  ASSERT_TRUE(Backup({{"enable", "false"}}).Ok());
  EXPECT_FALSE(Alive(daemon));
  EXPECT_EQ(BackUp("bob", "b0b"), 10) << "the connection is refused";
  EXPECT_FALSE(PostForm(Call(kBackupApi, "1", "get")).body["data"]["enable"].asBool());
}

TEST_F(RsyncBackupTest, NobodyLogsInWhileAccountsAreOff) {
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  ASSERT_TRUE(Backup({{"enable", "true"}}).Ok());
  WriteFile("source/file.txt", "x\n");
  EXPECT_NE(BackUp("alice", "pw"), 0);
  EXPECT_NE(BackUp("", ""), 0);
  // The switch counts from the next connection on; it restarts nothing.
  pid_t daemon = DaemonPid();
  ASSERT_TRUE(Backup({{"enable", "true"}, {"enable_rsync_account", "true"}}).Ok());
  EXPECT_EQ(BackUp("alice", "pw"), 0) << ReadFile("rsync.out");
  EXPECT_EQ(DaemonPid(), daemon);
}

TEST_F(RsyncBackupTest, HostRestartBringsTheEnabledServiceBack) {
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  ASSERT_TRUE(Backup({{"enable", "true"}, {"enable_rsync_account", "true"}}).Ok());
  pid_t first = DaemonPid();
  StopServing();
  EXPECT_FALSE(Alive(first));
  StartHost();
  pid_t second = DaemonPid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(Alive(second));
  WriteFile("source/file.txt", "x\n");
  EXPECT_EQ(BackUp("alice", "pw"), 0) << ReadFile("rsync.out");
}

// A NUL cuts a text where the daemon reads it: "\0secret" would let in an
// empty password. The API refuses such a password, and a stored one (written
// before, or by another tool) lets nobody in for that account.
TEST_F(RsyncBackupTest, PasswordHoldingANulLetsNobodyIn) {
  Answer refused = Account("create", {{"name", "\"bob\""}, {"password", "\"\\u0000secret\""}});
  EXPECT_EQ(refused.Code(), 6701) << refused.body;
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());

  // bob's line as another writer could have left it, under the tree's key.
  const std::string plain("\0secret", 7);
  unsigned char sealed[772];
  int length = 769;
  ASSERT_EQ(KLIBCCryptBufEncrypt(plain.data(), static_cast<int>(plain.size()), sealed, &length), 0);
  ASSERT_EQ(KLIBCFileAddLine("usr/orba/etc/rsyncd.account", "1002:",
                             ("1002:" + std::string(KLIBCBase64SzEncodeBuffer(sealed, length))).c_str(),
                             KLIBC_LINE_APPEND),
            1);

  ASSERT_TRUE(Backup({{"enable", "true"}, {"enable_rsync_account", "true"}}).Ok());
  WriteFile("source/file.txt", "x\n");
  EXPECT_NE(BackUp("bob", ""), 0) << "the password cut at its NUL";
  EXPECT_NE(BackUp("bob", "secret"), 0) << "the password after its NUL";
  EXPECT_EQ(BackUp("alice", "pw"), 0) << ReadFile("rsync.out");
  EXPECT_EQ(ReadFile("var/orba/rsyncd/rsyncd.secrets").find("bob"), std::string::npos);
}

}  // namespace
