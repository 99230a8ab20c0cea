// Versions kept on the appliance, with the real rsync client over the daemon
// and over SSH: a compromised client overwrites every file and then deletes
// everything, and a restore of the version before gives back every byte;
// versions are read-only to every login, each account sees its own only,
// and the options that would write into a version's files are refused.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appliance/versions/versions.h"
#include "support/sandbox_fixture.h"
#include "support/ssh_test.h"

namespace {

using orba_test::Eventually;
using orba_test::FileExists;
using orba_test::MakeDirs;
using orba_test::Outcome;
using orba_test::ReadFile;
using orba_test::WriteFile;

std::string Bytes(unsigned seed, size_t size) {
  std::string data;
  for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>((i * 7919u + seed) % 251u));
  return data;
}

class BackupVersionsTest : public orba_test::SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    WriteFile("etc/orba/netbackup.conf", "own_folders=yes\nversions=yes\n");
    ASSERT_TRUE(Account("create", {{"name", "\"bob\""}, {"password", "\"pw\""}}).Ok());
    SwitchOnWithAlice();
    WriteFile("data/photo.bin", Bytes(1, 200000));
    WriteFile("data/notes/todo.txt", "call bob\n");
  }

  std::vector<std::string> Versions(const std::string& account = "alice") {
    std::vector<orba_versions::Version> versions;
    std::string error;
    (void)orba_versions::ListVersions(
        orba_versions::StoreFor("volume1/@NetBackup-versions", "accounts/" + account), &versions,
        &error);
    std::vector<std::string> names;
    for (const orba_versions::Version& version : versions) names.push_back(version.name);
    return names;
  }
  // Waits until account has count versions; their names.
  std::vector<std::string> AwaitVersions(size_t count) {
    EXPECT_TRUE(Eventually([&] { return Versions().size() >= count; }, 30))
        << "versions: " << Versions().size() << "\n" << Log();
    return Versions();
  }
  std::string VersionsUrl(const std::string& path, const std::string& user = "alice") {
    return "rsync://" + user + "@127.0.0.1:" + std::to_string(daemon_port_) +
           "/NetBackup-versions/" + path;
  }
  // The compromised client: every file overwritten, then everything deleted.
  void Ransom(const std::function<int(const std::vector<std::string>&)>& push) {
    WriteFile("data/photo.bin", Bytes(99, 200000));
    WriteFile("data/notes/todo.txt", "PAY US\n");
    ASSERT_EQ(push({"-a", "data/"}), 0) << Log();
    (void)AwaitVersions(2);
    MakeDirs("empty");
    ASSERT_EQ(push({"-a", "--delete", "empty/"}), 0) << Log();
    (void)AwaitVersions(3);
    EXPECT_EQ(orba_test::RunShell("ls -A volume1/NetBackup/alice | wc -l").output, "0\n");
  }
  void ExpectRestored(const std::string& folder) {
    EXPECT_EQ(ReadFile(folder + "/photo.bin"), Bytes(1, 200000));
    EXPECT_EQ(ReadFile(folder + "/notes/todo.txt"), "call bob\n");
  }
};

TEST_F(BackupVersionsTest, ADaemonClientsDamageIsUndoneFromTheVersionBefore) {
  ASSERT_EQ(Rsync({"-a", "data/", Url("")}), 0) << ReadFile("rsync.out");
  const std::string first = AwaitVersions(1).at(0);
  // A session that changes nothing makes no version.
  ASSERT_EQ(Rsync({"-a", "data/", Url("")}), 0);
  ASSERT_EQ(Rsync({"-a", Url(""), "pulled/"}), 0);
  Ransom([&](const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back(Url(""));
    return Rsync(all);
  });
  EXPECT_EQ(Versions().size(), 3u) << "the unchanged session made a version";

  WriteFile("rsync.out", "");
  ASSERT_EQ(Rsync({VersionsUrl("")}), 0) << ReadFile("rsync.out");
  EXPECT_NE(ReadFile("rsync.out").find(first), std::string::npos) << ReadFile("rsync.out");
  ASSERT_EQ(Rsync({"-a", VersionsUrl(first + "/"), "restored/"}), 0) << ReadFile("rsync.out");
  ExpectRestored("restored");

  // Read-only to its owner; invisible to bob.
  WriteFile("rsync.out", "");
  EXPECT_NE(Rsync({"-a", "--delete", "empty/", VersionsUrl(first + "/")}), 0);
  EXPECT_NE(Rsync({"-a", "data/", VersionsUrl("planted/")}), 0);
  EXPECT_EQ(Versions().size(), 3u);
  EXPECT_FALSE(FileExists("volume1/@NetBackup-versions/accounts/alice/planted"));
  WriteFile("rsync.out", "");
  ASSERT_EQ(Rsync({VersionsUrl("", "bob")}), 0) << ReadFile("rsync.out");
  EXPECT_EQ(ReadFile("rsync.out").find(first), std::string::npos) << ReadFile("rsync.out");
  (void)Rsync({"-a", VersionsUrl("../alice/" + first + "/", "bob"), "bob-got/"});
  EXPECT_EQ(orba_test::RunShell("find bob-got -type f 2>/dev/null").output, "");
  ExpectRestored("volume1/@NetBackup-versions/accounts/alice/" + first);

  // The host lists them, newest first, with the command that restores each.
  orba_test::Answer listed =
      orba_test::ToAnswer(Client().Get("/appliance/v1/versions/alice", Auth()));
  ASSERT_TRUE(listed.Ok()) << listed.body;
  const Json::Value& versions = listed.body["data"]["versions"];
  ASSERT_EQ(versions.size(), 3u);
  const Json::Value& oldest = versions[2];
  EXPECT_EQ(oldest["name"].asString(), first);
  EXPECT_EQ(oldest["files"].asInt(), 2);
  EXPECT_EQ(oldest["bytes_added"].asInt(), 200000 + 9);
  MakeDirs("page");
  orba_test::CommandResult restore = orba_test::RunShell(
      "cd page && RSYNC_PASSWORD=pw " + oldest["restore_daemon"].asString() + " 2>&1");
  ASSERT_EQ(restore.status, 0) << oldest["restore_daemon"].asString() << ": " << restore.output;
  ExpectRestored("page/restored");
  EXPECT_EQ(orba_test::ToAnswer(Client().Get("/appliance/v1/versions", Auth())).status, 404);
}

// A share folder that is a link to another folder of its volume keeps its
// versions beside the folder it leads to, where the daemon's versions
// module serves them: the sessions' versions and the served ones are one.
TEST_F(BackupVersionsTest, ALinkedShareFolderKeepsItsVersionsWhereTheyAreServed) {
  ASSERT_TRUE(Backup({{"enable", "false"}}).Ok());
  MakeDirs("volume1/disk");
  ASSERT_EQ(::rename("volume1/NetBackup", "volume1/disk/NetBackup"), 0);
  ASSERT_EQ(::symlink("disk/NetBackup", "volume1/NetBackup"), 0);
  ASSERT_TRUE(Backup({{"enable", "true"}}).Ok()) << Log();
  ASSERT_EQ(Rsync({"-a", "data/", Url("")}), 0) << ReadFile("rsync.out");
  std::vector<orba_versions::Version> kept;
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    kept.clear();
    (void)orba_versions::ListVersions(
        orba_versions::StoreFor("volume1/disk/@NetBackup-versions", "accounts/alice"), &kept,
        &error);
    return !kept.empty();
  }, 30)) << Log();
  EXPECT_FALSE(FileExists("volume1/@NetBackup-versions/accounts/alice"));
  WriteFile("rsync.out", "");
  ASSERT_EQ(Rsync({"-a", VersionsUrl(kept[0].name + "/"), "restored/"}), 0)
      << ReadFile("rsync.out");
  ExpectRestored("restored");
}

TEST_F(BackupVersionsTest, WritingIntoAVersionsFilesIsRefusedWithTheReason) {
  ASSERT_EQ(Rsync({"-a", "data/", Url("")}), 0) << ReadFile("rsync.out");
  const std::string first = AwaitVersions(1).at(0);
  WriteFile("data/photo.bin", Bytes(7, 200000));
  for (const char* option : {"--inplace", "--append", "--append-verify"}) {
    WriteFile("rsync.out", "");
    EXPECT_NE(Rsync({"-a", option, "data/", Url("")}), 0) << option;
    EXPECT_NE(ReadFile("rsync.out").find("versions share their files with the backup"), std::string::npos)
        << option << ": " << ReadFile("rsync.out");
    Outcome ssh = RsyncSsh({"-a", option, "data/", "alice@127.0.0.1:"});
    EXPECT_NE(ssh.status, 0) << option;
    EXPECT_NE(ssh.output.find("versions share their files with the backup"), std::string::npos)
        << option << ": " << ssh.output;
  }
  ExpectRestored("volume1/@NetBackup-versions/accounts/alice/" + first);
  EXPECT_EQ(ReadFile("volume1/NetBackup/alice/photo.bin"), Bytes(1, 200000));
}

TEST_F(BackupVersionsTest, AnSshClientsDamageIsUndoneFromTheVersionBefore) {
  Outcome pushed = RsyncSsh({"-a", "data/", "alice@127.0.0.1:"});
  ASSERT_EQ(pushed.status, 0) << pushed.output << Log();
  const std::string first = AwaitVersions(1).at(0);
  Ransom([&](const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back("alice@127.0.0.1:");
    Outcome outcome = RsyncSsh(all);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    return outcome.status;
  });
  Outcome listed = RsyncSsh({"alice@127.0.0.1:NetBackup-versions/"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find(first), std::string::npos) << listed.output;
  Outcome restored = RsyncSsh({"-a", "alice@127.0.0.1:NetBackup-versions/" + first + "/", "restored/"});
  ASSERT_EQ(restored.status, 0) << restored.output;
  ExpectRestored("restored");
  // A restore from a version is counted as any restore is: its two files.
  std::string files;
  EXPECT_TRUE(Eventually([&] {
    files = orba_test::RunShell("sqlite3 var/orba/activity.db \"SELECT files FROM sessions "
                                "WHERE direction = 'restore' ORDER BY id DESC LIMIT 1\"").output;
    return files == "2\n";
  }, 30)) << files;

  MakeDirs("empty");
  Outcome wipe = RsyncSsh({"-a", "--delete", "empty/", "alice@127.0.0.1:NetBackup-versions/" + first + "/"});
  EXPECT_NE(wipe.status, 0);
  Outcome escape = RsyncSsh({"-a", "alice@127.0.0.1:NetBackup-versions/../../", "escaped/"});
  EXPECT_EQ(orba_test::RunShell("find escaped -name todo.txt 2>/dev/null").output, "");
  ExpectRestored("volume1/@NetBackup-versions/accounts/alice/" + first);
}

// A kill -9 of the listener while it takes a version (its taker dies with
// it), and a half-built version left as a crash would leave it: the next
// start removes what is half done and takes the version again, whole. With
// little free space (here: below 99%), that is logged and shown.
TEST_F(BackupVersionsTest, TheNextStartFinishesWhatAKillCutShort) {
  const int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i)
    WriteFile("many/d" + std::to_string(i % 50) + "/f" + std::to_string(i), "x");
  ASSERT_EQ(Rsync({"-a", "many/", Url("")}), 0) << ReadFile("rsync.out");
  const pid_t listener = DaemonPid();
  ASSERT_GT(listener, 0);
  ASSERT_EQ(::kill(listener, SIGKILL), 0);
  // The host restarts the listener, which finishes the version.
  const std::vector<std::string> versions = AwaitVersions(1);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(orba_test::RunShell("find volume1/@NetBackup-versions/accounts/alice/" + versions[0] +
                                " -type f | wc -l").output,
            std::to_string(kFiles) + "\n");

  // A half-built version and its marker, as a crash of the machine leaves them.
  MakeDirs("volume1/@NetBackup-versions/.work/accounts/alice/2026-12-25T000000Z.4242/d0");
  WriteFile("var/orba/versions/pending/.taking.alice", "");
  WriteFile("many/new.txt", "new\n");
  ASSERT_EQ(Rsync({"-a", "many/new.txt", Url("new.txt")}), 0) << ReadFile("rsync.out");
  (void)AwaitVersions(2);
  WriteFile("etc/orba/netbackup.conf", "own_folders=yes\nversions=yes\nlow_space_percent=99\n");
  ASSERT_TRUE(Backup({{"enable", "false"}}).Ok());
  WriteFile("many/newer.txt", "newer\n");
  ASSERT_TRUE(Backup({{"enable", "true"}}).Ok());
  ASSERT_EQ(Rsync({"-a", "many/newer.txt", Url("newer.txt")}), 0) << ReadFile("rsync.out");
  (void)AwaitVersions(3);
  EXPECT_TRUE(Eventually([&] { return Log().find("below low_space_percent=99") != std::string::npos; }, 20))
      << Log();
  EXPECT_EQ(orba_test::RunShell("ls -A volume1/@NetBackup-versions/.work/accounts/alice | wc -l")
                .output, "0\n");
  EXPECT_NE(Log().find("removed 1 half-taken"), std::string::npos) << Log();
  orba_test::Answer state = orba_test::ToAnswer(Client().Get("/appliance/v1/netbackup", Auth()));
  ASSERT_TRUE(state.Ok()) << state.body;
  EXPECT_TRUE(state.body["data"]["space"]["low"].asBool()) << state.body;
}

}  // namespace
