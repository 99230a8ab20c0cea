// The whole round as a user makes it: the host serving the module in its own
// sandbox tree, the network backup and account APIs over HTTP, and the real
// rsync client backing a folder up into the "NetBackup" share of the real
// daemon. Each test has its own tree and its own free ports.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>

#include "klibc.h"
#include "support/rsyncd_test.h"

namespace {

using orba_test::Answer;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kBackupApi[] = "ORBA.Backup.Service.NetworkBackup";
const char kAwkwardName[] = "-n 'quoted' \"double\" \xC3\xBCnic\xC3\xB6" "de \xE2\x82\xAC.txt";

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string RandomBytes(size_t size) {
  std::mt19937 random(20240601);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

class RsyncBackupTest : public orba_test::NetworkBackupTest {
 protected:
  void TearDown() override {
    pid_t daemon = DaemonPid();
    StopServing();
    EXPECT_FALSE(Alive(daemon)) << "the host's shutdown stops the daemon it started";
    if (Alive(daemon)) ::kill(daemon, SIGKILL);
    HostTest::TearDown();
  }

  // Copies the source folder into NetBackup/backup/ with the real rsync
  // client, its output kept in rsync.out. Returns its exit status.
  int BackUp(const std::string& user, const std::string& password) {
    return orba_test::RunRsync(daemon_port_, user, password, "NetBackup/backup/",
                               {"-a", "--", "source/"}, "rsync.out");
  }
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

// What the API takes, the daemon logs in; what it cannot log in, the API
// refuses with 6701 and leaves the old password working.
TEST_F(RsyncBackupTest, EveryAcceptedCredentialLogsIn) {
  WriteFile("etc/orba/users", ReadFile("etc/orba/users") +
                                  "-dash:1101:local:\nx@y,z.w:1102:local:\n"
                                  "@ops:1103:local:\nal ice:1104:local:\n");
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"old pw\""}}).Ok());
  ASSERT_TRUE(Account("create", {{"name", "\"-dash\""}, {"password", "\" a:b #c@ \""}}).Ok());
  ASSERT_TRUE(Account("create", {{"name", "\"x@y,z.w\""}, {"password", "\"pw\""}}).Ok());
  for (const char* name : {"\"@ops\"", "\"al ice\""}) {
    Answer refused = Account("create", {{"name", name}, {"password", "\"pw\""}});
    EXPECT_EQ(refused.Code(), 6701) << name << refused.body;
  }
  for (const char* password : {"\"new\\npw\"", "\"new\\rpw\""}) {
    Answer refused = Account("set", {{"name", "\"alice\""}, {"password", password}});
    EXPECT_EQ(refused.Code(), 6701) << password << refused.body;
  }
  ASSERT_TRUE(Backup({{"enable", "true"}, {"enable_rsync_account", "true"}}).Ok());
  WriteFile("source/file.txt", "x\n");
  EXPECT_EQ(BackUp("alice", "old pw"), 0) << ReadFile("rsync.out");
  EXPECT_EQ(BackUp("-dash", " a:b #c@ "), 0) << ReadFile("rsync.out");
  EXPECT_EQ(BackUp("x@y,z.w", "pw"), 0) << ReadFile("rsync.out");
}

}  // namespace
