// The activity record, its per-account view, the guard against guessing
// and the reading of a session's log lines, on a temporary tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appliance/activity/account_folders.h"
#include "appliance/activity/activity_store.h"
#include "appliance/activity/login_guard.h"
#include "appliance/activity/session_lines.h"
#include "support/sandbox_fixture.h"

namespace {

using namespace orba_activity;

const int64_t kT0 = 1700000000;  // some time in 2023

// A session of ten seconds with 2 files and 100 bytes. Any result but kResultOk gets the cause
// "cause of <result>" and exit code 23, so a test can tell which session a figure was taken from.
Session Ended(const std::string& account, int64_t ended, const std::string& result,
              const std::string& direction = "backup", const std::string& address = "127.0.0.1") {
  Session session;
  session.path = "daemon";
  session.account = account;
  session.address = address;
  session.started = ended - 10;
  session.ended = ended;
  session.direction = direction;
  session.files = 2;
  session.bytes = 100;
  session.result = result;
  session.cause = result == kResultOk ? "" : "cause of " + result;
  session.exit_code = result == kResultOk ? 0 : 23;
  return session;
}

// Each test gets a new store in its own tree. settings_ is handed over with each call, so a test
// may change a value and see its effect without opening the store again.
class ActivityStoreTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::string error;
    store_ = Store::Open(kActivityDatabase, &error);
    ASSERT_TRUE(store_) << error;
  }
  void Add(const Session& session) {
    std::string error;
    ASSERT_TRUE(store_->Record(session, settings_, &error)) << error;
  }
  // The view of one account as it would be at now. "never" is passed as a known account without
  // sessions, so it has an entry too. A missing account fails the test and gives an empty record,
  // so the checks after it still run.
  AccountActivity Account(const std::string& name, int64_t now) {
    std::vector<AccountActivity> accounts;
    std::string error;
    EXPECT_TRUE(store_->Accounts(settings_, now, {"never"}, &accounts, &error)) << error;
    for (const AccountActivity& account : accounts) {
      if (account.account == name) return account;
    }
    ADD_FAILURE() << "no account " << name;
    return AccountActivity();
  }
  std::unique_ptr<Store> store_;
  Settings settings_;
};

TEST_F(ActivityStoreTest, ASessionReadsBackAsRecordedAndFiltersSelect) {
  Session session = Ended("alice", kT0, kResultOk);
  // -1 stands for an unknown count and must come back as such, not as 0 files.
  session.files = -1;  // not known
  Add(session);
  Add(Ended("bob", kT0 + 1, kResultFailed, "restore", "127.0.0.2"));
  std::vector<Session> all;
  std::string error;
  ASSERT_TRUE(store_->Sessions({}, &all, &error));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].account, "bob");  // the newest first
  EXPECT_EQ(all[0].exit_code, 23);
  EXPECT_EQ(all[1].files, -1);
  EXPECT_EQ(all[1].exit_code, 0);
  EXPECT_EQ(all[1].started, kT0 - 10);

  // The filter's fields are account, address, result, earliest end and the limit; an empty text or
  // 0 leaves that field open. Bob's session ended at kT0 + 1 and is found with exactly that time,
  // so the bound is inclusive, while alice's at kT0 falls out.
  struct Case {
    SessionFilter filter;
    size_t count;
  } cases[] = {
      {{"alice", "", "", 0, 100}, 1},      {{"", "127.0.0.2", "", 0, 100}, 1},
      {{"", "", "failed", 0, 100}, 1},     {{"", "", "", kT0 + 1, 100}, 1},
      {{"", "", "", 0, 1}, 1},             {{"carol", "", "", 0, 100}, 0},
  };
  for (const Case& c : cases) {
    std::vector<Session> found;
    ASSERT_TRUE(store_->Sessions(c.filter, &found, &error));
    EXPECT_EQ(found.size(), c.count) << c.filter.account << c.filter.address << c.filter.result;
  }
}

// Old sessions go when a new one is recorded. The days have to count from the sessions' own times
// and not from the clock, or these sessions around kT0 would already be too old.
TEST_F(ActivityStoreTest, RetentionKeepsTheNewestSessionsWithinTheirDays) {
  settings_.values[kRetentionSessions] = 100;
  settings_.values[kRetentionDays] = 90;
  for (int i = 0; i < 150; ++i) Add(Ended("alice", kT0 + i, kResultOk));
  EXPECT_EQ(store_->SessionCount(), 100);
  std::vector<Session> oldest;
  std::string error;
  // The limit of 1000 is above the 100 kept, so the last entry really is the oldest. Of the ends
  // kT0 to kT0 + 149 the first 50 were dropped, which leaves kT0 + 50.
  ASSERT_TRUE(store_->Sessions({"", "", "", 0, 1000}, &oldest, &error));
  EXPECT_EQ(oldest.back().ended, kT0 + 50);
  // 90 days before this end is kT0 + 86400, later than all the earlier sessions, so the new one is
  // left alone.
  Add(Ended("alice", kT0 + 91 * 86400, kResultOk));
  EXPECT_EQ(store_->SessionCount(), 1) << "sessions older than 90 days are gone";
}

// Four sessions of alice, of which one is a successful backup. The restore, the cut backup and the
// failed login must not count as a backup, neither for its time nor for its bytes.
TEST_F(ActivityStoreTest, AnAccountShowsItsLastBackupLastFailureAndStaleness) {
  Add(Ended("alice", kT0, kResultOk));
  Add(Ended("alice", kT0 + 100, kResultOk, "restore"));
  Add(Ended("alice", kT0 + 200, kResultCut));
  Add(Ended("alice", kT0 + 300, kResultLoginFailed, ""));
  AccountActivity alice = Account("alice", kT0 + 3600);
  EXPECT_EQ(alice.last_backup, kT0);
  EXPECT_EQ(alice.last_restore, kT0 + 100);
  // The cut session at kT0 + 200 is a failure too, but the failed login is newer and supplies the
  // result and the cause.
  EXPECT_EQ(alice.last_failure, kT0 + 300);
  EXPECT_EQ(alice.last_failure_result, kResultLoginFailed);
  EXPECT_EQ(alice.last_failure_cause, "cause of login failed");
  EXPECT_EQ(alice.failed_logins, 1);
  EXPECT_EQ(alice.sessions[kResultOk], 2);
  EXPECT_EQ(alice.sessions[kResultCut], 1);
  // Each of the four sessions carries 100 bytes, so 100 means that the successful backup alone was
  // counted.
  EXPECT_EQ(alice.backed_up_bytes, 100);
  EXPECT_FALSE(alice.stale);
  // One second past 26 hours after the backup at kT0. The cut session 200 seconds later does not
  // restart the time, or alice would not be stale yet.
  EXPECT_TRUE(Account("alice", kT0 + 26 * 3600 + 1).stale);
  EXPECT_FALSE(Account("never", kT0 + 1000 * 3600).stale) << "never backed up: never stale";
  settings_.stale_after_hours["alice"] = 0;
  EXPECT_FALSE(Account("alice", kT0 + 1000 * 3600).stale) << "an interval of 0: never stale";
  // At 30 hours alice would be stale by the default interval; her own 48 hours take its place, and
  // 49 hours are past them.
  settings_.stale_after_hours["alice"] = 48;
  EXPECT_FALSE(Account("alice", kT0 + 30 * 3600).stale);
  EXPECT_TRUE(Account("alice", kT0 + 49 * 3600).stale);
}

// The note is tied to the account and the time of its last backup. The same pair again gives
// false, so a caller can warn once; a newer backup makes a new pair.
TEST_F(ActivityStoreTest, StaleIsNotedOncePerLastBackup) {
  EXPECT_TRUE(store_->NoteStale("alice", kT0));
  EXPECT_FALSE(store_->NoteStale("alice", kT0));
  EXPECT_TRUE(store_->NoteStale("alice", kT0 + 86400)) << "stale again after a newer backup";
}

// The size of share/alice includes the folders below it: 1000 + 24 = 1024. The loose file lies
// directly in the share and belongs to nobody.
TEST_F(ActivityStoreTest, AnOwnFolderIsMeasuredOnlyAfterANewSession) {
  orba_test::MakeDirs("share/alice/deep");
  orba_test::WriteFile("share/alice/deep/a", std::string(1000, 'a'));
  orba_test::WriteFile("share/alice/b", std::string(24, 'b'));
  orba_test::WriteFile("share/loose", "x");
  Add(Ended("alice", kT0, kResultOk));
  Add(Ended("bob", kT0, kResultOk));
  std::vector<AccountActivity> accounts;
  std::string error;
  ASSERT_TRUE(store_->Accounts(settings_, kT0, {}, &accounts, &error));
  const std::string share = root() + "/share";
  FillStoredBytes(store_.get(), share, &accounts);
  EXPECT_EQ(accounts[0].bytes_stored, 1024);
  EXPECT_EQ(accounts[1].bytes_stored, -1) << "bob has no folder of his own";
  // Kept: a change without a session is not seen until the next session.
  orba_test::WriteFile("share/alice/c", std::string(76, 'c'));
  // Measured again, the folder would give 1024 + 76 = 1100. The figure stays at 1024 because no
  // session was recorded since.
  ASSERT_TRUE(store_->Accounts(settings_, kT0, {}, &accounts, &error));
  FillStoredBytes(store_.get(), share, &accounts);
  EXPECT_EQ(accounts[0].bytes_stored, 1024);
}

TEST_F(ActivityStoreTest, TheGuardBlocksAnAddressAtTheLimitAndDoublesOnRepeat) {
  settings_.values[kFailLimit] = 3;
  settings_.values[kFailWindowMinutes] = 10;
  settings_.values[kBlockMinutes] = 15;
  const int64_t t0 = Now();  // a restarted guard takes the blocks of the last day
  LoginGuard guard(settings_, store_.get());
  Block block;
  int64_t until = 0;
  // Failures spread wider than the window never block.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(guard.Failed("10.0.0.1", t0 + i * 301, &block));
  EXPECT_FALSE(guard.Refused("10.0.0.1", t0 + 6 * 301, &until));

  EXPECT_FALSE(guard.Failed("10.0.0.2", t0, &block));
  EXPECT_FALSE(guard.Failed("10.0.0.2", t0 + 1, &block));
  // Failed returns true for the failure that reaches the limit and fills in block. The 15 minutes
  // run from that third failure at t0 + 2, not from the first.
  ASSERT_TRUE(guard.Failed("10.0.0.2", t0 + 2, &block));
  EXPECT_EQ(block.until, t0 + 2 + 15 * 60);
  EXPECT_TRUE(guard.Refused("10.0.0.2", t0 + 3, &until));
  EXPECT_FALSE(guard.Refused("10.0.0.3", t0 + 3, &until)) << "other addresses are not blocked";
  // The end is exclusive: at until itself the address is let in again.
  EXPECT_FALSE(guard.Refused("10.0.0.2", t0 + 2 + 15 * 60, &until));

  // 20 minutes on, the block is over and the three old failures have left the window, so it takes
  // three new ones to block again. The earlier block still counts: level 2 doubles 15 minutes to
  // 30.
  const int64_t later = t0 + 20 * 60;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(guard.Failed("10.0.0.2", later + i, &block));
  ASSERT_TRUE(guard.Failed("10.0.0.2", later + 2, &block));
  EXPECT_EQ(block.level, 2);
  EXPECT_EQ(block.until, later + 2 + 30 * 60);

  // A restarted listener keeps the block.
  LoginGuard restarted(settings_, store_.get());
  // A new guard on the same store has seen no failures itself, so the block can only come from the
  // store. It runs until 30 minutes and 2 seconds after later, and 29 minutes are still within it.
  EXPECT_TRUE(restarted.Refused("10.0.0.2", later + 29 * 60, &until));
}

// The lines are written from the daemon's side: "rsync to" is a backup and its bytes are those
// received, "rsync on" is a restore and its bytes are those sent. Files count the recv and send
// lines but not the del. line, which makes 2 in the first case. Without a totals line, as after a
// failed login, bytes stays -1.
TEST(SessionLinesTest, DaemonLinesGiveAccountDirectionFilesBytesAndFailures) {
  struct Case {
    std::vector<std::string> lines;
    std::string account, direction, failure;
    int64_t files, bytes;
    bool login_failed;
  } cases[] = {
      {{"2026/12/25 16:33:14 [19649] rsync to NetBackup/ from alice@UNDETERMINED (127.0.0.1)",
        "2026/12/25 16:33:14 [19649] orba-file recv 40000",
        "2026/12/25 16:33:14 [19649] orba-file recv 2",
        "2026/12/25 16:33:14 [19649] orba-file del. 0",
        "2026/12/25 16:33:14 [19649] sent 101 bytes  received 65300 bytes  total size 65002"},
       "alice", "backup", "", 2, 65300, false},
      {{"2026/12/25 16:33:14 [19739] rsync on NetBackup/sub/ from bob@host (127.0.0.1)",
        "2026/12/25 16:33:14 [19739] orba-file send 2",
        "2026/12/25 16:33:14 [19739] sent 143 bytes  received 55 bytes  total size 2",
        "2026/12/25 16:33:14 [19739] rsync error: some files/attrs were not transferred (code 23)"},
       "bob", "restore", "some files/attrs were not transferred (code 23)", 1, 143, false},
      {{"2026/12/25 16:33:14 [1] auth failed on module NetBackup from h (127.0.0.2) for mallory: "
        "password mismatch"},
       "mallory", "", "password mismatch", 0, -1, true},
  };
  for (const Case& c : cases) {
    // A new object for each case, since it gathers its fields from one line to the next.
    SessionLines lines;
    for (const std::string& line : c.lines) (void)lines.DaemonLine(line);
    EXPECT_EQ(lines.account, c.account);
    EXPECT_EQ(lines.direction, c.direction);
    EXPECT_EQ(lines.files, c.files);
    EXPECT_EQ(lines.bytes, c.bytes);
    EXPECT_EQ(lines.login_failed, c.login_failed);
    EXPECT_EQ(lines.failure, c.failure);
  }
  // The return value tells whether the line belongs in the log: the orba-file lines serve the
  // counting and are held back, others are passed on.
  SessionLines lines;
  EXPECT_FALSE(lines.DaemonLine("2026/12/25 16:33:14 [1] orba-file recv 1")) << "not logged";
  EXPECT_TRUE(lines.DaemonLine("2026/12/25 16:33:14 [1] connect from x (127.0.0.1)"));
}

// A failed key alone is no failed login: a client may offer several, and the fourth case ends with
// one accepted. What counts is a connection that closes without a login after naming a user. The
// last case names no user, so it is neither a login nor a failed one.
TEST(SessionLinesTest, SshLinesTellALoginFromAFailedOne) {
  struct Case {
    std::vector<std::string> lines;
    std::string account;
    bool logged_in, login_failed;
  } cases[] = {
      {{"Accepted publickey for alice from 127.0.0.1 port 4711 ssh2: ED25519 SHA256:x"},
       "alice", true, false},
      {{"Connection closed by authenticating user alice 127.0.0.1 port 4711 [preauth]"},
       "alice", false, true},
      {{"Invalid user bob from 127.0.0.1 port 4711",
        "Connection closed by invalid user bob 127.0.0.1 port 4711 [preauth]"},
       "bob", false, true},
      {{"Failed publickey for alice from 127.0.0.1 port 1 ssh2: ED25519 SHA256:y",
        "Accepted publickey for alice from 127.0.0.1 port 1 ssh2: ED25519 SHA256:x"},
       "alice", true, false},
      {{"Connection closed by 127.0.0.1 port 4711 [preauth]"}, "", false, false},
  };
  for (const Case& c : cases) {
    SessionLines lines;
    for (const std::string& line : c.lines) (void)lines.SshLine(line);
    EXPECT_EQ(lines.account, c.account) << c.lines[0];
    EXPECT_EQ(lines.logged_in, c.logged_in) << c.lines[0];
    EXPECT_EQ(lines.login_failed, c.login_failed) << c.lines[0];
  }
}

// The whole text has to be a number within the setting's range, so "5x", the empty text and a
// number too large for an int are refused as well.
TEST(ActivitySettingsTest, ValuesOutOfRangeKeepTheDefault) {
  const Setting& limit = kSettingTable[kFailLimit];
  int value = 0;
  EXPECT_TRUE(ParseSetting(limit, "5", false, &value));
  EXPECT_EQ(value, 5);
  for (const char* bad : {"0", "1001", "-1", "5x", "", "99999999999"})
    EXPECT_FALSE(ParseSetting(limit, bad, false, &value)) << bad;
  // The third argument says that the value is for one account. There 0 is allowed and means never
  // stale; as the general value it is refused.
  EXPECT_TRUE(ParseSetting(kSettingTable[kStaleAfterHours], "0", true, &value))
      << "0 switches one account's staleness off";
  EXPECT_FALSE(ParseSetting(kSettingTable[kStaleAfterHours], "0", false, &value));
  // A name with an account after the dot finds the row of the general setting.
  EXPECT_EQ(FindSetting("stale_after_hours.alice"), &kSettingTable[kStaleAfterHours]);
  EXPECT_EQ(FindSetting("nonsense"), nullptr);
}

}  // namespace
