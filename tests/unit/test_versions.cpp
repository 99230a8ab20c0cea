// Versions of a folder: hard-link trees that later changes of the folder
// do not touch, taken only when something changed, thinned by age under a
// fake clock, never leaving their store, and whole or absent after a kill.
#include "appliance/versions/versions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "appliance/versions/version_sessions.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::FileExists;
using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;
using orba_versions::Store;
using orba_versions::TakeResult;
using orba_versions::Version;

// All times in these tests are offsets from this value, so day and month boundaries fall the same
// way on every run and no test depends on the real clock.
const time_t kNoon = 1798228800;  // 2026-12-25T200000Z, the fake clock's now

class VersionsTest : public orba_test::SandboxTest {
 protected:
  Store store_ = orba_versions::StoreFor("versions", "accounts/alice");

  // Oldest first: the tests rely on versions[0] being the earliest and on the last entry being the
  // latest taken.
  std::vector<Version> List() {
    std::vector<Version> versions;
    std::string error;
    EXPECT_TRUE(orba_versions::ListVersions(store_, &versions, &error)) << error;
    return versions;
  }
  // The caller gives the time, which also becomes the version's name, so tests that take several
  // versions pass a different time for each.
  TakeResult Take(time_t at) { return orba_versions::TakeVersion("backup", store_, at); }
  std::string InVersion(const Version& version, const std::string& path) {
    return ReadFile(store_.versions + "/" + version.name + "/" + path);
  }
};

// Fixed-width fields with the largest unit first make text order the same as time order. The round
// trip through ParseVersionName must give back the exact second.
TEST_F(VersionsTest, NamesAreUtcTimesThatSortAsText) {
  EXPECT_EQ(orba_versions::VersionName(kNoon), "2026-12-25T200000Z");
  time_t back = 0;
  ASSERT_TRUE(orba_versions::ParseVersionName("2026-12-25T200000Z", &back));
  EXPECT_EQ(back, kNoon);
  // Each entry breaks one rule: month 13, hour 25, no final Z, a path, a letter among the digits,
  // nothing at all. A version name is joined to the store's path, so a string such as "../../etc"
  // must not parse as one.
  for (const char* bad : {"2026-13-25T200000Z", "2026-12-25T250000Z", "2026-12-25T200000",
                          "../../etc", "2026-12-25T20000xZ", ""}) {
    EXPECT_FALSE(orba_versions::ParseVersionName(bad, &back)) << bad;
  }
}

TEST_F(VersionsTest, AVersionKeepsTheFolderAsItWasWhateverComesLater) {
  WriteFile("backup/a.txt", "first a\n");
  WriteFile("backup/deep/b.txt", "first b\n");
  TakeResult first = Take(kNoon);
  ASSERT_EQ(first.outcome, TakeResult::kTaken) << first.error;
  EXPECT_EQ(first.files, 2);
  // "first a\n" and "first b\n" are 8 bytes each, and with no earlier version to share with, both
  // count: 8 + 8 = 16.
  EXPECT_EQ(first.bytes_added, 16);

  // Unchanged: no new version.
  EXPECT_EQ(Take(kNoon + 60).outcome, TakeResult::kUnchanged);

  // rsync replaces a file by renaming a new one over it, and deletes.
  WriteFile("backup/.a.txt.tmp", "other bytes\n");
  // The rename gives a.txt a new inode, while the first version's hard link still holds the old
  // one with "first a\n". Writing into a.txt in place would instead change the shared inode, and
  // the version with it.
  ASSERT_EQ(::rename("backup/.a.txt.tmp", "backup/a.txt"), 0);
  ASSERT_EQ(::unlink("backup/deep/b.txt"), 0);
  TakeResult second = Take(kNoon + 120);
  ASSERT_EQ(second.outcome, TakeResult::kTaken) << second.error;
  // Only the replaced a.txt is new: "other bytes\n" is 12 bytes. The removal of deep/b.txt adds
  // nothing.
  EXPECT_EQ(second.bytes_added, 12);

  std::vector<Version> versions = List();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].name, "2026-12-25T200000Z");
  EXPECT_EQ(versions[0].files, 2);
  EXPECT_EQ(InVersion(versions[0], "a.txt"), "first a\n");
  EXPECT_EQ(InVersion(versions[0], "deep/b.txt"), "first b\n");
  EXPECT_EQ(InVersion(versions[1], "a.txt"), "other bytes\n");
  EXPECT_FALSE(FileExists(store_.versions + "/" + versions[1].name + "/deep/b.txt"));
  // Folders of a version are read-only.
  struct stat st;
  ASSERT_EQ(::stat((store_.versions + "/" + versions[0].name + "/deep").c_str(), &st), 0);
  // 0222 covers the write bits of owner, group and others, so none of the three may be set.
  EXPECT_EQ(st.st_mode & 0222, 0u);

  // A removal alone is a change too; so is a new empty folder.
  MakeDirs("backup/empty");
  // The empty folder is the sole difference from the second version, so comparing files alone
  // would wrongly report kUnchanged here.
  EXPECT_EQ(Take(kNoon + 180).outcome, TakeResult::kTaken);
}

TEST_F(VersionsTest, SymlinksAreLinkedNotFollowed) {
  WriteFile("outside/keep.txt", "not in the backup\n");
  MakeDirs("backup");
  // The target is relative to backup/, so it leads out of the backup to outside/. Following it
  // would copy or link keep.txt into the version.
  ASSERT_EQ(::symlink("../outside", "backup/escape"), 0);
  TakeResult taken = Take(kNoon);
  ASSERT_EQ(taken.outcome, TakeResult::kTaken) << taken.error;
  std::vector<Version> versions = List();
  ASSERT_EQ(versions.size(), 1u);
  struct stat st;
  // lstat looks at the link itself. stat would follow it, and from inside the store the relative
  // target leads somewhere else than it did in backup/.
  ASSERT_EQ(::lstat((store_.versions + "/" + versions[0].name + "/escape").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The link itself counts as one file; keep.txt behind it adds nothing.
  EXPECT_EQ(versions[0].files, 1);
}

// The retention under a fake clock: which versions each policy drops.
TEST_F(VersionsTest, ThinningKeepsRecentDailyMonthlyAndTheNewest) {
  const time_t hour = 3600, day = 86400;
  // Only the name and time are real. The plan is made from these alone, with no tree on disk
  // behind the versions.
  auto at = [](time_t t) { return Version{orba_versions::VersionName(t), t, -1, -1}; };
  struct Case {
    const char* name;
    std::vector<time_t> ages;  // seconds before now
    orba_versions::RetentionPolicy policy;
    std::vector<time_t> dropped;
  };
  const orba_versions::RetentionPolicy standard;  // 48 h, 30 days, 12 months
  // Ages run newest first, the reverse of what ListVersions returns. In the daily case, now is
  // 20:00, so ages of 3 days, 3 days + 1 h and 3 days + 2 h fall at 20:00, 19:00 and 18:00 of one
  // UTC day, and only 20:00 stays. In the monthly case, 40 days back is 15 November at 20:00,
  // which beats 17:00 the same day, and 400 days lies outside the 12 months.
  const std::vector<Case> cases = {
      {"all of the last 48 hours", {0, hour, 47 * hour}, standard, {}},
      {"one a day after that: the newest of the day",
       {0, 3 * day, 3 * day + hour, 3 * day + 2 * hour}, standard,
       {3 * day + hour, 3 * day + 2 * hour}},
      {"one a month past 30 days", {0, 40 * day, 40 * day + 3 * hour, 400 * day}, standard,
       {40 * day + 3 * hour, 400 * day}},
      {"the newest stays though every window is closed", {500 * day, 600 * day}, {0, 0, 0},
       {600 * day}},
      {"nothing kept beyond the newest with a zero policy", {0, hour, day}, {0, 0, 0},
       {hour, day}},
  };
  for (const Case& c : cases) {
    std::vector<Version> versions;
    for (time_t age : c.ages) versions.push_back(at(kNoon - age));
    std::vector<std::string> dropped = orba_versions::PlanThinning(versions, c.policy, kNoon);
    std::vector<std::string> expected;
    for (time_t age : c.dropped) expected.push_back(orba_versions::VersionName(kNoon - age));
    // Both lists are sorted so that the test checks which versions are dropped and not the order
    // in which the plan names them.
    std::sort(dropped.begin(), dropped.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dropped, expected) << c.name;
  }
}

// Three versions are taken, 100 days, 99 days and 0 days old, each after a.txt was replaced by
// rename so that the take finds a change.
TEST_F(VersionsTest, ThinningNeverFollowsASymlinkOutOfTheStore) {
  WriteFile("outside/precious.txt", "keep me\n");
  WriteFile("backup/a.txt", "1\n");
  ASSERT_EQ(Take(kNoon - 100 * 86400).outcome, TakeResult::kTaken);
  WriteFile("backup/a.txt.new", "2\n");
  ASSERT_EQ(::rename("backup/a.txt.new", "backup/a.txt"), 0);
  ASSERT_EQ(Take(kNoon - 99 * 86400).outcome, TakeResult::kTaken);
  WriteFile("backup/a.txt.new", "3\n");
  ASSERT_EQ(::rename("backup/a.txt.new", "backup/a.txt"), 0);
  ASSERT_EQ(Take(kNoon).outcome, TakeResult::kTaken);
  std::vector<Version> versions = List();
  ASSERT_EQ(versions.size(), 3u);
  // Someone plants symlinks in the oldest version, to the outside folder
  // and in place of a folder.
  const std::string old = store_.versions + "/" + versions[0].name;
  // Version folders are read-only, so without this chmod an ordinary user could not create the
  // links in it.
  ASSERT_EQ(::chmod(old.c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root() + "/outside").c_str(), (old + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((root() + "/outside").c_str(), (old + "/dir").c_str()), 0);

  std::vector<std::string> removed;
  std::string error;
  // 48 hours, 30 days, no months: the versions of 100 and 99 days lie past both windows and no
  // monthly one is kept, so exactly two go and today's stays.
  orba_versions::RetentionPolicy policy{48, 30, 0};
  ASSERT_TRUE(orba_versions::ThinVersions(store_, policy, kNoon, &removed, &error)) << error;
  EXPECT_EQ(removed.size(), 2u);
  // A removal that descended through either link would have deleted this file while emptying the
  // oldest version.
  EXPECT_EQ(ReadFile("outside/precious.txt"), "keep me\n");
  versions = List();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(InVersion(versions[0], "a.txt"), "3\n");
  EXPECT_EQ(ReadFile("backup/a.txt"), "3\n");
}

// A taker or a removal killed at any moment: what is listed is whole, and
// the next start (RecoverStore) leaves nothing half-done behind.
TEST_F(VersionsTest, AKillAtAnyMomentListsOnlyWholeVersions) {
  // The tree is large so that taking or removing a version lasts long enough to be interrupted.
  // File i goes to folder i % 30, which gives 100 files in each of 30 folders.
  const int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i)
    WriteFile("backup/d" + std::to_string(i % 30) + "/f" + std::to_string(i), "x");
  // The wait before the kill grows by 3 ms a round, from 1 ms in round 0 to 34 ms in round 11, so
  // the kills land at different stages of the work.
  for (int round = 0; round < 12; ++round) {
    // Rounds 2, 5, 8 and 11 interrupt a removal if there is a version to remove; the others
    // interrupt a take.
    const bool removing = round % 3 == 2 && !List().empty();
    pid_t child = ::fork();
    if (child == 0) {
      // The child leaves through _exit, since returning would run the rest of the test and the
      // fixture's teardown a second time in the copied process.
      if (removing) {
        std::string error;
        (void)orba_versions::RemoveVersion(store_, List().front().name, &error);
      } else {
        // A new content each round makes sure there is a change, so the take does not stop early
        // with kUnchanged.
        WriteFile("backup/changed", std::to_string(round));
        (void)Take(kNoon + round);
      }
      ::_exit(0);
    }
    ::usleep(1000 * (1 + round * 3));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped, so nothing is moving any more. The listing is checked before
    // RecoverStore runs: a half-made or half-removed version must stay unlisted even without
    // recovery.
    for (const Version& version : List()) {
      // The count is the 3000 files plus "changed". A version whose count is not known reports -1
      // and is accepted, which is why the files are also counted on disk below.
      EXPECT_EQ(version.files, -1 == version.files ? -1 : kFiles + 1) << version.name;
      // Only the folders d0 to d29 are counted, so "changed" at the top is left out and the sum
      // must be kFiles, not kFiles + 1.
      int count = 0;
      for (int d = 0; d < 30; ++d) {
        orba_test::CommandResult listed = orba_test::RunShell(
            "ls " + store_.versions + "/" + version.name + "/d" + std::to_string(d) + " | wc -l");
        count += std::atoi(listed.output.c_str());
      }
      EXPECT_EQ(count, kFiles) << "version " << version.name << " is not whole";
    }
    orba_versions::RecoverStore(store_);
    // ls -A also shows names that start with a dot, so hidden leftovers in the work folder count
    // too.
    orba_test::CommandResult left = orba_test::RunShell("ls -A " + store_.work + " | wc -l");
    EXPECT_EQ(std::atoi(left.output.c_str()), 0) << "round " << round;
  }
}

// A full file system while a version is taken: the backup stays whole, the
// partial version is gone, and the failure says the disk is full.
TEST_F(VersionsTest, AFullDiskRemovesThePartialVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  MakeDirs("small");
  // Inodes run out here, not bytes. The backup's 150 folders and 150 files already use 300 of the
  // 400, and a version must create 150 folders of its own, since folders cannot be hard-linked.
  if (::mount("tmpfs", "small", "tmpfs", 0, "size=4m,nr_inodes=400") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  for (int i = 0; i < 150; ++i) WriteFile("small/backup/d" + std::to_string(i) + "/f", "data");
  const Store store = orba_versions::StoreFor("small/versions", "share");
  TakeResult taken = orba_versions::TakeVersion("small/backup", store, kNoon);
  EXPECT_EQ(taken.outcome, TakeResult::kFailed);
  // The error number is kept apart from the text, so a caller can tell a full disk from other
  // failures without parsing the message.
  EXPECT_EQ(taken.error_number, ENOSPC) << taken.error;
  std::vector<Version> versions;
  std::string error;
  EXPECT_TRUE(orba_versions::ListVersions(store, &versions, &error));
  EXPECT_TRUE(versions.empty());
  EXPECT_EQ(orba_test::RunShell("ls -A small/versions/.work/share | wc -l").output, "0\n");
  for (int i = 0; i < 150; ++i)
    EXPECT_EQ(ReadFile("small/backup/d" + std::to_string(i) + "/f"), "data");
  // MNT_DETACH takes the mount out of the tree at once, even if something in it is still in use,
  // so it does not stay behind in the sandbox.
  ASSERT_EQ(::umount2("small", MNT_DETACH), 0);
}

}  // namespace

namespace {

// The markers' folder belongs to the logins' user: recovering the sessions
// there (as root) reads and makes nothing through a link planted in it.
TEST_F(VersionsTest, RecoveryFollowsNoLinkInTheMarkersFolder) {
  MakeDirs("pending");
  MakeDirs("outside");
  WriteFile("outside/victim", "precious\n", 0640);
  WriteFile("outside/named", "bob", 0600);
  // This record names alice, whose marker is already a link to outside/victim. Creating the marker
  // with an ordinary open that truncates would empty the victim.
  WriteFile("pending/.session.1", "alice");
  ASSERT_EQ(::symlink((root() + "/outside/victim").c_str(), "pending/alice"), 0);
  // Here the record itself is the link. Reading through it would yield "bob" and lead to a marker
  // pending/bob.
  ASSERT_EQ(::symlink((root() + "/outside/named").c_str(), "pending/.session.2"), 0);
  orba_versions::SessionConfig config;
  config.share_folder = "share";
  config.versions_root = "@share-versions";
  config.pending = "pending";
  config.status = "status";
  orba_versions::RecoverSessions(config, [](int, const std::string&) {});
  EXPECT_EQ(ReadFile("outside/victim"), "precious\n") << "truncated through the link";
  EXPECT_FALSE(FileExists("pending/bob")) << "a marker named by a file outside";
}

// Markers of ended sessions are taken; one whose account still has a
// session running waits for it; a record of a session whose process is gone
// counts as ended.
class PendingVersionsTest : public orba_test::SandboxTest {
 protected:
  // The base SetUp comes first, because the steps after it use root() and write into the sandbox.
  void SetUp() override {
    orba_test::SandboxTest::SetUp();
    config_.share_folder = root() + "/volume1/NetBackup";
    config_.versions_root = orba_versions::VersionsRootFor(config_.share_folder);
    config_.pending = root() + "/pending";
    config_.status = root() + "/status";
    // Each account has its own folder in the share and its own store, which is why versions are
    // counted per account below.
    config_.own_folders = true;
    for (const char* account : {"alice", "bob", "carol"})
      orba_test::WriteFile(std::string("volume1/NetBackup/") + account + "/f", account);
    orba_test::MakeDirs("pending");
  }
  size_t VersionsOf(const std::string& account) {
    std::vector<orba_versions::Version> versions;
    std::string error;
    EXPECT_TRUE(orba_versions::ListVersions(orba_versions::StoreOf(config_, account), &versions,
                                            &error));
    return versions.size();
  }
  orba_versions::SessionConfig config_;
};

TEST_F(PendingVersionsTest, AVersionWaitsForTheAccountsRunningSession) {
  // A child that has exited and been reaped gives a process id that no longer runs. Before waitpid
  // it would still exist as a zombie.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // A marker is an empty file named after the account; a session record is .session.<pid> holding
  // the account's name. So alice has only a marker, bob a marker and a live session (this test
  // process), and carol only a record whose process is gone.
  orba_test::WriteFile("pending/alice", "");
  orba_test::WriteFile("pending/bob", "");
  orba_test::WriteFile("pending/.session." + std::to_string(::getpid()), "bob");
  orba_test::WriteFile("pending/.session." + std::to_string(gone), "carol");
  std::vector<std::string> lines;
  orba_versions::TakePending(config_, [&](int, const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(VersionsOf("alice"), 1u);
  EXPECT_EQ(VersionsOf("bob"), 0u) << "bob's session still runs";
  EXPECT_EQ(VersionsOf("carol"), 1u) << "carol's session ended without its end hook";
  EXPECT_TRUE(orba_test::FileExists("pending/bob"));
  // Bob's marker is what keeps this true, so the work is not forgotten while his session runs.
  EXPECT_TRUE(orba_versions::HasPending(config_));

  ::unlink(("pending/.session." + std::to_string(::getpid())).c_str());
  // With the record gone bob has no running session, so the marker left by the first pass is now
  // taken.
  orba_versions::TakePending(config_, [&](int, const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(VersionsOf("bob"), 1u);
  EXPECT_FALSE(orba_versions::HasPending(config_));
  // -A shows dot files as well: carol's stale record must be gone, not just the markers.
  EXPECT_EQ(orba_test::RunShell("ls -A pending").output, "");
}

}  // namespace
