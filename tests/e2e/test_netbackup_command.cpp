// The administrator's command for the network backup's own settings and its
// versions, run for real on a temporary tree: a new tree has versions on and
// shared folders, set stores all or nothing and is what the service reads,
// and versions are listed and removed by name, only whole ones.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "appliance/rsyncd/netbackup_settings.h"
#include "appliance/versions/versions.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::ReadFile;
using orba_test::WriteFile;
using Result = orba_test::CommandResult;  // output: stdout and stderr

// The path is relative, yet it names a file in the sandbox tree: the same tree the command gets
// through --root.
const char kSettings[] = "etc/orba/netbackup.conf";

class NetBackupCommandTest : public orba_test::SandboxTest {
 protected:
  // The base SetUp runs first because Admin needs root(). If init fails, the fatal assertion keeps
  // gtest from running the test body on a half-made tree.
  void SetUp() override {
    orba_test::SandboxTest::SetUp();
    ASSERT_EQ(Admin("init").status, 0);
  }

  // The words go to the shell unquoted, so one string can carry several arguments; keep spaces and
  // shell characters out of single values. Stderr is joined to stdout so that tests can search
  // refusals in output.
  Result Admin(const std::string& arguments) {
    return orba_test::RunShell(std::string(ORBA_SANDBOX_BINARY) + " --root " + root() + " " +
                               arguments + " 2>&1");
  }

  // The name does not hide jsoncpp's namespace: lookup before :: ignores functions, so Json::Value
  // still compiles inside the class.
  Json::Value Json(const std::string& arguments) {
    return orba_test::CommandJson(Admin("--json " + arguments));
  }
};

TEST_F(NetBackupCommandTest, ANewTreeHasVersionsAndSetIsWhatTheServiceReads) {
  Json::Value fresh = Json("netbackup show");
  EXPECT_EQ(fresh["settings"]["versions"]["value"], true);
  EXPECT_EQ(fresh["settings"]["versions"]["source"], "set");
  EXPECT_EQ(fresh["settings"]["own_folders"]["value"], false);
  EXPECT_EQ(fresh["settings"]["keep_all_hours"]["value"], 48);

  Result set = Admin("netbackup set own_folders=yes keep_daily_days=7 versions=no");
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_NE(set.output.find("next switched on"), std::string::npos) << set.output;
  // Read in this process by the service's own reader, not by the command, so a file only the
  // command understands would fail here.
  const orba_services::NetBackupSettings read = orba_services::ReadNetBackupSettings();
  EXPECT_TRUE(read.own_folders);
  EXPECT_FALSE(read.versions);
  EXPECT_EQ(read.keep_daily_days, 7);
  // Not named in the set above, so it still reads 12.
  EXPECT_EQ(read.keep_monthly_months, 12);
}

TEST_F(NetBackupCommandTest, ARefusedSetChangesNothing) {
  const std::string before = ReadFile(kSettings);
  // Where a case has two settings, the first is valid alone: versions=no would reach the file if
  // the command stored each pair before checking the next. 8761 is one above the range's end.
  const struct {
    const char* arguments;
    const char* says;
  } cases[] = {
      {"own_folders=maybe", "yes or no"},
      {"keep_all_hours=-1", "0..8760"},
      {"keep_all_hours=8761", "0..8760"},
      {"low_space_percent=10%", "0..99"},
      {"own_folders=yes own_folders=no", "twice"},
      {"versions=no colour=blue", "unknown setting 'colour'"},
      {"versions", "KEY=VALUE"},
  };
  for (const auto& c : cases) {
    Result refused = Admin(std::string("netbackup set ") + c.arguments);
    EXPECT_EQ(refused.status, 1) << c.arguments << ": " << refused.output;
    EXPECT_NE(refused.output.find(c.says), std::string::npos) << c.arguments << ": " << refused.output;
    EXPECT_EQ(ReadFile(kSettings), before) << c.arguments;
  }
}

TEST_F(NetBackupCommandTest, ListsAndRemovesWholeVersionsByName) {
  // The share's folder as the platform registers it, with two versions.
  WriteFile("etc/orba/shares.conf", "NetBackup=/volume1/NetBackup\n");
  WriteFile("volume1/NetBackup/a.txt", "1\n");
  // The two arguments together give the folder volume1/@NetBackup-versions/share, which the
  // removal check below looks into.
  const orba_versions::Store store =
      orba_versions::StoreFor("volume1/@NetBackup-versions", "share");
  // The time gives the version its name: 1798228800 is 2026-12-25 20:00:00 UTC, so
  // 2026-12-25T200000Z. The second version is 3600 seconds later, at 21:00.
  ASSERT_EQ(orba_versions::TakeVersion("volume1/NetBackup", store, 1798228800).outcome,
            orba_versions::TakeResult::kTaken);
  WriteFile("volume1/NetBackup/b.txt", "2\n");
  ASSERT_EQ(orba_versions::TakeVersion("volume1/NetBackup", store, 1798232400).outcome,
            orba_versions::TakeResult::kTaken);

  Json::Value listed = Json("netbackup versions list");
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["name"], "2026-12-25T200000Z");
  // The later version holds a.txt and b.txt, but only b.txt is new in it, so bytes_added is the 2
  // bytes of "2\n".
  EXPECT_EQ(listed[1]["files"], 2);
  EXPECT_EQ(listed[1]["bytes_added"], 2);

  Result removed = Admin("netbackup versions remove 2026-12-25T200000Z");
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(orba_test::FileExists("volume1/@NetBackup-versions/share/2026-12-25T200000Z"));
  // The first name is now gone. The other two would, taken as paths inside the store, lead back to
  // the share folder that holds the remaining version.
  for (const char* name : {"2026-12-25T200000Z", "../share", "2026-12-25T200000Z/.."}) {
    Result refused = Admin(std::string("netbackup versions remove ") + name);
    EXPECT_EQ(refused.status, 1) << name << ": " << refused.output;
  }
  EXPECT_EQ(Json("netbackup versions list").size(), 1u);
  EXPECT_EQ(ReadFile("volume1/NetBackup/a.txt"), "1\n");

  // With own folders an account must be named.
  Result switched = Admin("netbackup set own_folders=yes");
  ASSERT_EQ(switched.status, 0);
  EXPECT_NE(switched.output.find("nothing is moved"), std::string::npos) << switched.output;
  EXPECT_NE(switched.output.find("a.txt"), std::string::npos) << switched.output;
  Result unnamed = Admin("netbackup versions list");
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_NE(unnamed.output.find("--account"), std::string::npos) << unnamed.output;
  // The 21:00 version belongs to the share, so alice gets an empty list and not an error.
  EXPECT_EQ(Json("netbackup versions list --account alice").size(), 0u);
}

}  // namespace
