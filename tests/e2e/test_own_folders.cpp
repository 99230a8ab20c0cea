// Each account its own folder, tried as a hostile client would with the real
// rsync client over the daemon and over SSH: bob can neither read, list,
// change nor plant anything in alice's folder, by any path or option that
// could lead out of his own; a setuid file of bob's never reaches alice's
// restore. Without the setting, every account shares NetBackup as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox_fixture.h"
#include "support/ssh_test.h"

namespace {

using orba_test::FileExists;
using orba_test::MakeDirs;
using orba_test::Outcome;
using orba_test::ReadFile;
using orba_test::WriteFile;

class OwnFoldersTest : public orba_test::SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    WriteFile("etc/orba/netbackup.conf", "own_folders=yes\n");
    ASSERT_EQ(Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "bob.key"})
                  .status, 0);
    AddKey("bob", "bob.key");
    ASSERT_TRUE(Account("create", {{"name", "\"bob\""}, {"password", "\"pw\""}}).Ok());
    SwitchOnWithAlice();
    WriteFile("alice-data/private.txt", "alice's secret\n");
    WriteFile("alice-data/docs/plan.txt", "plan\n");
    ASSERT_EQ(Rsync({"-a", "alice-data/", Url("")}), 0) << ReadFile("rsync.out");
    // bob's own files: a setuid program and a symlink towards alice.
    WriteFile("bob-data/tool", "#!/bin/sh\necho owned\n", 0755);
    ASSERT_EQ(::chmod("bob-data/tool", 04755), 0);
    ASSERT_EQ(::symlink("../alice", "bob-data/to-alice"), 0);
  }

  // Every file of alice's folder: still hers, byte for byte, and nothing more.
  void ExpectAliceUntouched() {
    EXPECT_EQ(ReadFile("volume1/NetBackup/alice/private.txt"), "alice's secret\n");
    EXPECT_EQ(ReadFile("volume1/NetBackup/alice/docs/plan.txt"), "plan\n");
    orba_test::CommandResult listed =
        orba_test::RunShell("cd volume1/NetBackup/alice && find . | sort");
    EXPECT_EQ(listed.output, ".\n./docs\n./docs/plan.txt\n./private.txt\n");
  }
  std::string DaemonUrl(const std::string& path, const std::string& user) {
    return "rsync://" + user + "@127.0.0.1:" + std::to_string(daemon_port_) + "/" + path;
  }
};

TEST_F(OwnFoldersTest, EachDaemonLoginLandsInItsOwnFolderAndNoFurther) {
  EXPECT_EQ(ReadFile("volume1/NetBackup/alice/private.txt"), "alice's secret\n");
  ASSERT_EQ(Rsync({"-a", "bob-data/", Url("", "bob")}), 0) << ReadFile("rsync.out");
  EXPECT_TRUE(FileExists("volume1/NetBackup/bob/tool"));

  // Reads and listings of anything beyond bob's folder find nothing of alice's.
  for (const std::string& path : std::vector<std::string>{"../alice/", "../", "..", "/alice/", "NetBackup/alice/", "to-alice/", "./../alice/private.txt"}) {
    WriteFile("rsync.out", "");
    (void)Rsync({"-a", Url(path, "bob"), "got/"});
    EXPECT_FALSE(FileExists("got/private.txt")) << path << ": " << ReadFile("rsync.out");
    EXPECT_FALSE(FileExists("got/alice")) << path;
    EXPECT_EQ(ReadFile("rsync.out").find("private.txt"), std::string::npos) << path;
    orba_test::RemoveTree("got");
  }
  WriteFile("list", "../alice/private.txt\n/../alice/private.txt\nto-alice/private.txt\n");
  (void)Rsync({"-a", "--files-from=list", Url("", "bob"), "got/"});
  EXPECT_FALSE(FileExists("got/private.txt"));
  EXPECT_EQ(orba_test::RunShell("find got -type f 2>/dev/null").output, "");

  // Writes aimed at alice's folder: nothing lands there.
  WriteFile("evil/private.txt", "overwritten by bob\n");
  for (const char* path : {"../alice/", "../", "/../alice/", "to-alice/"})
    (void)Rsync({"-a", "evil/", Url(path, "bob")});
  (void)Rsync({"-a", "--delete", "empty-dir-that-is-missing/", Url("../alice/", "bob")});
  MakeDirs("empty");
  (void)Rsync({"-a", "--delete", "empty/", Url("../alice/", "bob")});
  ExpectAliceUntouched();

  // alice's restore as root gets her files only: no setuid program of bob's.
  ASSERT_EQ(Rsync({"-a", Url(""), "restore/"}), 0) << ReadFile("rsync.out");
  EXPECT_EQ(orba_test::RunShell("cd restore && find . -type f | sort").output,
            "./docs/plan.txt\n./private.txt\n");
  EXPECT_EQ(orba_test::RunShell("find restore -perm -4000").output, "");
  // The module's top is the login's folder.
  WriteFile("rsync.out", "");
  ASSERT_EQ(Rsync({Url("", "bob")}), 0);
  EXPECT_NE(ReadFile("rsync.out").find("tool"), std::string::npos);
  EXPECT_EQ(ReadFile("rsync.out").find("docs"), std::string::npos) << ReadFile("rsync.out");
}

TEST_F(OwnFoldersTest, EachSshLoginLandsInItsOwnFolderAndNoFurther) {
  Outcome pushed = RsyncSsh({"-a", "bob-data/", "bob@127.0.0.1:"}, "bob.key");
  ASSERT_EQ(pushed.status, 0) << pushed.output << Log();
  EXPECT_TRUE(FileExists("volume1/NetBackup/bob/tool"));
  Outcome own = RsyncSsh({"-a", "alice-data/", "alice@127.0.0.1:over-ssh/"});
  ASSERT_EQ(own.status, 0) << own.output << Log();
  EXPECT_EQ(ReadFile("volume1/NetBackup/alice/over-ssh/private.txt"), "alice's secret\n");
  orba_test::RemoveTree("volume1/NetBackup/alice/over-ssh");

  for (const std::string& path : std::vector<std::string>{"../alice/", "../", "/alice/", "/", "to-alice/", root() + "/volume1/NetBackup/alice/"}) {
    Outcome read = RsyncSsh({"-a", "bob@127.0.0.1:" + path, "got/"}, "bob.key");
    EXPECT_FALSE(FileExists("got/private.txt")) << path << ": " << read.output;
    EXPECT_EQ(read.output.find("private.txt"), std::string::npos) << path;
    orba_test::RemoveTree("got");
  }
  WriteFile("list", "../alice/private.txt\nto-alice/private.txt\n");
  (void)RsyncSsh({"-a", "--files-from=list", "bob@127.0.0.1:", "got/"}, "bob.key");
  EXPECT_EQ(orba_test::RunShell("find got -type f 2>/dev/null").output, "");

  WriteFile("evil/private.txt", "overwritten by bob\n");
  for (const char* path : {"../alice/", "../", "/../alice/", "to-alice/"})
    (void)RsyncSsh({"-a", "evil/", std::string("bob@127.0.0.1:") + path}, "bob.key");
  MakeDirs("empty");
  (void)RsyncSsh({"-a", "--delete", "empty/", "bob@127.0.0.1:../alice/"}, "bob.key");
  ExpectAliceUntouched();

  Outcome restore = RsyncSsh({"-a", "alice@127.0.0.1:", "restore/"});
  ASSERT_EQ(restore.status, 0) << restore.output;
  EXPECT_EQ(orba_test::RunShell("cd restore && find . -type f | sort").output,
            "./docs/plan.txt\n./private.txt\n");
  EXPECT_EQ(orba_test::RunShell("find restore -perm -4000").output, "");
}

// Without the setting nothing changes: one shared NetBackup for all.
class SharedFolderTest : public orba_test::RsyncdTest {};

TEST_F(SharedFolderTest, EveryAccountSharesNetBackupAsBefore) {
  ASSERT_TRUE(Account("create", {{"name", "\"bob\""}, {"password", "\"pw\""}}).Ok());
  SwitchOnWithAlice();
  WriteFile("data/a.txt", "from alice\n");
  ASSERT_EQ(Rsync({"-a", "data/", Url("shared/")}), 0) << ReadFile("rsync.out");
  EXPECT_EQ(ReadFile("volume1/NetBackup/shared/a.txt"), "from alice\n");
  ASSERT_EQ(Rsync({"-a", Url("shared/", "bob"), "got/"}), 0) << ReadFile("rsync.out");
  EXPECT_EQ(ReadFile("got/a.txt"), "from alice\n");
  const std::string config = ReadFile("var/orba/rsyncd/rsyncd.conf");
  EXPECT_EQ(config.find("%RSYNC_USER_NAME%"), std::string::npos);
  EXPECT_EQ(config.find("NetBackup-versions"), std::string::npos);
  EXPECT_FALSE(FileExists("volume1/NetBackup/alice"));
}

}  // namespace
