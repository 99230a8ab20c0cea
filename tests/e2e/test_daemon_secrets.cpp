// The daemon's secrets file as connections see it, through the host and the
// real rsync client: a connection, logged in or anonymous, rewrites nothing
// while the accounts stay as they are, and an account changed through the
// API counts from the next connection on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "support/rsyncd_test.h"

namespace {

using orba_test::Answer;
using orba_test::ReadFile;

const char kBackupApi[] = "ORBA.Backup.Service.NetworkBackup";
const char kAccountApi[] = "ORBA.Core.FileServ.Rsync.Account";
const char kSecrets[] = "var/orba/rsyncd/rsyncd.secrets";

struct Identity {
  ino_t inode = 0;
  long long modified_ns = 0;
  bool operator==(const Identity& o) const {
    return inode == o.inode && modified_ns == o.modified_ns;
  }
};

Identity IdentityOf(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

class DaemonSecretsTest : public orba_test::NetworkBackupTest {
 protected:
  Answer Call(const char* api, const std::string& method, const httplib::Params& params) {
    return PostForm(HostTest::Call(api, "1", method, params));
  }

  int List(const std::string& user, const std::string& password, const std::string& path) {
    return orba_test::RunRsync(daemon_port_, user, password, path, {"--list-only"}, "rsync.out");
  }
};

TEST_F(DaemonSecretsTest, ConnectionsRewriteTheSecretsOnlyAfterAChange) {
  ASSERT_TRUE(
      Call(kAccountApi, "create", {{"name", "\"alice\""}, {"password", "\"pw-one\""}}).Ok());
  ASSERT_TRUE(Call(kBackupApi, "set", {{"enable", "true"}, {"enable_rsync_account", "true"}}).Ok());
  ASSERT_EQ(List("alice", "pw-one", "NetBackup/"), 0) << ReadFile("rsync.out");

  // Right after a change the file is rebuilt on purpose for a few
  // milliseconds; then two logins in a row leave it as it is.
  Identity settled = IdentityOf(kSecrets);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    ASSERT_EQ(List("alice", "pw-one", "NetBackup/"), 0) << ReadFile("rsync.out");
    Identity now = IdentityOf(kSecrets);
    if (now == settled) break;
    settled = now;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "every connection rewrote the secrets";
  }

  (void)List("", "", "");  // anonymous: the module listing (refused or not)
  EXPECT_NE(List("", "", "NetBackup/"), 0) << "anonymous access";
  EXPECT_NE(List("alice", "wrong!", "NetBackup/"), 0);
  EXPECT_EQ(List("alice", "pw-one", "NetBackup/"), 0) << ReadFile("rsync.out");
  EXPECT_TRUE(IdentityOf(kSecrets) == settled) << "a connection rewrote unchanged secrets";

  // Each change counts from the next connection on.
  ASSERT_TRUE(Call(kAccountApi, "set", {{"name", "\"alice\""}, {"password", "\"pw-1ne\""}}).Ok());
  EXPECT_NE(List("alice", "pw-one", "NetBackup/"), 0) << "the old password of the same length";
  EXPECT_EQ(List("alice", "pw-1ne", "NetBackup/"), 0) << ReadFile("rsync.out");
  ASSERT_TRUE(Call(kAccountApi, "create", {{"name", "\"bob\""}, {"password", "\"b0b\""}}).Ok());
  EXPECT_EQ(List("bob", "b0b", "NetBackup/"), 0) << ReadFile("rsync.out");
  ASSERT_TRUE(Call(kAccountApi, "delete", {{"name_list", "[\"alice\"]"}}).Ok());
  EXPECT_NE(List("alice", "pw-1ne", "NetBackup/"), 0);
  ASSERT_TRUE(
      Call(kBackupApi, "set", {{"enable", "true"}, {"enable_rsync_account", "false"}}).Ok());
  EXPECT_NE(List("bob", "b0b", "NetBackup/"), 0) << "accounts switched off";
  EXPECT_EQ(ReadFile(kSecrets), "");
}

}  // namespace
