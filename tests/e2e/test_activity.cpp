// The activity record end to end: real backups and restores over the
// daemon and over SSH, failed logins, cut sessions and guessing stopped, as
// the listener records them and the record gives them back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "appliance/activity/activity_store.h"
#include "support/host_process.h"
#include "support/ssh_test.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_activity::Session;
using orba_test::Eventually;
using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;

// Upper bound, in seconds, handed to every wait below. A throttled transfer of 8 MiB takes about
// 41 seconds, so the bound has to stay above that.
const int kSeconds = 60;

// The newest sessions of the record, newest first.
std::vector<Session> Sessions(const orba_activity::SessionFilter& filter = {}) {
  // Opens the store afresh on each call, so a caller that polls sees what the listener has written
  // since. An open or query that fails is reported with ADD_FAILURE, which marks the test failed
  // but lets it run on. Inside a polling loop one such failure therefore fails the test, even when
  // a later poll succeeds.
  std::string error;
  std::unique_ptr<orba_activity::Store> store =
      orba_activity::Store::Open(orba_activity::kActivityDatabase, &error);
  std::vector<Session> sessions;
  if (!store || !store->Sessions(filter, &sessions, &error)) ADD_FAILURE() << error;
  return sessions;
}

// Waits until the record holds count sessions; the newest first.
std::vector<Session> AwaitSessions(size_t count) {
  std::vector<Session> sessions;
  // The outcome of the wait is dropped on purpose: on a timeout the caller gets what the last poll
  // saw and its own size check fails. The wait ends at count or more, so a surplus session shows
  // up in that check too.
  Eventually([&] { return (sessions = Sessions()).size() >= count; }, kSeconds);
  return sessions;
}

// Three files of known sizes under source/.
int64_t MakeSource() {
  // The sizes add up to 65002 bytes. The two-byte file sits alone in sub/, so a restore of sub/ is
  // one file, while a whole backup is three.
  MakeDirs("source/sub");
  WriteFile("source/a.bin", std::string(40000, 'a'));
  WriteFile("source/b.bin", std::string(25000, 'b'));
  WriteFile("source/sub/c.txt", "c\n");
  return 40000 + 25000 + 2;
}

// The clock of the tree's programs, moved forward by seconds.
void MoveClock(int64_t seconds) { WriteFile("clock", std::to_string(seconds) + "\n"); }

// Runs the daemon tests under a clock that MoveClock can shift. The file named clock is found by a
// relative path, so the programs and the test must share a working directory.
class ActivityTest : public orba_test::RsyncdTest {
 protected:
  // The variable is set before the base fixture starts anything, since a child process only
  // inherits what is in the environment when it is started.
  void SetUp() override {
    ::setenv("ORBA_TEST_CLOCK_FILE", "clock", 1);  // every program of the tree works in it
    RsyncdTest::SetUp();
  }
  // The base fixture is torn down first, so its programs keep their clock to the end. The variable
  // is then removed, because the environment outlives this test in the same process.
  void TearDown() override {
    RsyncdTest::TearDown();
    ::unsetenv("ORBA_TEST_CLOCK_FILE");
  }
  int RsyncFrom(const std::string& from, const std::vector<std::string>& args,
                const std::string& password) {
    std::vector<std::string> argv = {"--address=" + from};
    argv.insert(argv.end(), args.begin(), args.end());
    return Rsync(argv, password);
  }
};

// Makes one backup, one restore and one failed login in turn, each finished before the next
// begins. As the record is read newest first, index 0 is the failed login, 1 the restore and 2 the
// backup.
TEST_F(ActivityTest, DaemonBackupRestoreAndWrongPasswordAreRecorded) {
  SwitchOnWithAlice();
  const int64_t bytes = MakeSource();
  ASSERT_EQ(Rsync({"-a", "source/", Url("")}), 0) << ReadFile("rsync.out");
  ASSERT_EQ(Rsync({"-a", Url("sub/"), "restored/"}), 0) << ReadFile("rsync.out");
  ASSERT_NE(Rsync({"-a", "source/", Url("")}, "wrong"), 0);

  std::vector<Session> sessions = AwaitSessions(3);
  ASSERT_EQ(sessions.size(), 3u);
  const Session& failed = sessions[0];
  EXPECT_EQ(failed.result, "login failed") << ReadFile("var/orba/rsyncd/rsyncd.log");
  EXPECT_EQ(failed.account, "alice");
  EXPECT_EQ(failed.path, "daemon");
  EXPECT_NE(failed.cause.find("password"), std::string::npos) << failed.cause;

  const Session& restore = sessions[1];
  EXPECT_EQ(restore.direction, "restore");
  EXPECT_EQ(restore.files, 1);
  // Only a lower bound: the restored file holds 2 bytes, and the count may include what the
  // protocol adds.
  EXPECT_GE(restore.bytes, 2);

  const Session& backup = sessions[2];
  EXPECT_EQ(backup.account, "alice");
  EXPECT_EQ(backup.address, "127.0.0.1");
  EXPECT_EQ(backup.direction, "backup");
  EXPECT_EQ(backup.result, "ok");
  EXPECT_EQ(backup.exit_code, 0);
  EXPECT_EQ(backup.files, 3);
  // The count must lie from 65002 to 69097, which leaves under 4 KiB for protocol overhead. A file
  // counted twice would overshoot: even the smaller large one adds 25000.
  EXPECT_GE(backup.bytes, bytes);
  EXPECT_LT(backup.bytes, bytes + 4096) << "the bytes of the transfer, not more";
  EXPECT_LE(backup.started, backup.ended);
  // The daemon's own lines still reach the service's log, the file lines not.
  const std::string log = ReadFile("var/orba/rsyncd/rsyncd.log");
  EXPECT_NE(log.find("rsync[") , std::string::npos) << log;
  EXPECT_EQ(log.find("orba-file"), std::string::npos) << log;
}

// A transfer whose rsync is killed is recorded as cut; a kill -9 of the
// listener loses no session recorded before it, and the record stays whole.
TEST_F(ActivityTest, KilledTransferIsCutAndAKilledListenerKeepsTheRecord) {
  SwitchOnWithAlice();
  MakeSource();
  // This complete backup puts an ok session in the record before anything is killed. It stays the
  // oldest entry, which the check on sessions.back() relies on.
  ASSERT_EQ(Rsync({"-a", "source/", Url("")}), 0) << ReadFile("rsync.out");
  MakeDirs("big");
  MakeDirs("big2");
  // At --bwlimit=200, counted in KiB per second, 8192 KiB take about 41 seconds. That keeps the
  // transfer running while the test finds its process and kills it.
  WriteFile("big/large.bin", std::string(8 << 20, 'x'));
  pid_t client = StartRsync({"-a", "--bwlimit=200", "big/", Url("backup/")});
  ASSERT_TRUE(Eventually([] { return orba_test::ReceivingIntoBackup("large.bin"); }, kSeconds));
  // The daemon's process of that connection: the listener's child.
  pid_t listener = DaemonPid();
  pid_t served = 0;
  for (pid_t pid : orba_test::TreeProcesses(root())) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads pid, (name), state, parent pid. The name may itself hold spaces or
    // brackets, so the search is for the last bracket. In "77 (rsync) S 42" the parent's first
    // digit is 4 characters past it: space, state, space, digit. Text without a bracket is
    // skipped.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos &&
        std::atoi(stat.c_str() + close + 4) == static_cast<int>(listener))
      served = pid;
  }
  // Must come before the kill: served stays 0 when no child was found, and kill with pid 0 would
  // signal the test's own process group.
  ASSERT_GT(served, 0);
  ASSERT_EQ(::kill(served, SIGKILL), 0);
  orba_test::WaitChild(client, kSeconds);
  std::vector<Session> sessions = AwaitSessions(2);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].result, "cut");
  EXPECT_NE(sessions[0].cause.find("signal"), std::string::npos) << sessions[0].cause;
  EXPECT_EQ(sessions[0].account, "alice");

  // A second file name, so that the wait below can't be met by anything left over from large.bin.
  WriteFile("big2/second.bin", std::string(8 << 20, 'y'));
  pid_t second = StartRsync({"-a", "--bwlimit=200", "big2/", Url("backup/")});
  ASSERT_TRUE(Eventually([] { return orba_test::ReceivingIntoBackup("second.bin"); }, kSeconds));
  ASSERT_EQ(::kill(listener, SIGKILL), 0);
  orba_test::WaitChild(second, kSeconds);
  sessions = Sessions();
  // At least two, not exactly two: the interrupted second transfer may or may not have reached the
  // record when its listener was killed.
  ASSERT_GE(sessions.size(), 2u) << "what was recorded before the kill is kept";
  EXPECT_EQ(sessions.back().result, "ok");
  orba_test::CommandResult check =
      orba_test::RunShell("sqlite3 var/orba/activity.db 'PRAGMA integrity_check'");
  // SQLite answers the integrity check with the single word ok when it finds no damage, and the
  // shell tool adds the newline.
  EXPECT_EQ(check.output, "ok\n");
}

// A kill -9 of the host ends the listener through its lifeline, which ends
// the running transfer and records it as cut: nothing is lost.
TEST_F(ActivityTest, AKilledHostLeavesTheRunningSessionRecordedAsCut) {
  SwitchOnWithAlice();
  MakeDirs("big");
  WriteFile("big/large.bin", std::string(8 << 20, 'x'));
  pid_t client = StartRsync({"-a", "--bwlimit=200", "big/", Url("backup/")});
  ASSERT_TRUE(Eventually([] { return orba_test::ReceivingIntoBackup("large.bin"); }, kSeconds));
  // Read while the host still runs, so that the wait after the kill watches this very process.
  const pid_t listener = DaemonPid();
  ASSERT_EQ(::kill(host_.pid, SIGKILL), 0);
  ASSERT_TRUE(orba_test::AwaitProcessGone(listener, kSeconds));
  orba_test::WaitChild(client, kSeconds);
  // Read once, without polling: the listener has to write the cut session before it exits, and it
  // is already gone here.
  std::vector<Session> sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].result, "cut");
  EXPECT_EQ(sessions[0].cause, "the service stopped");
  EXPECT_EQ(sessions[0].account, "alice");
  EXPECT_EQ(sessions[0].direction, "backup");
}

// A connection past the cap is recorded as refused, with the cap named.
TEST_F(ActivityTest, AConnectionPastTheCapIsRecordedAsRefused) {
  // Written before the service is switched on, so that the listener starts with the cap in place.
  WriteFile("etc/orba/rsyncd_limits.conf", "max_connections=1\n");
  SwitchOnWithAlice();
  MakeDirs("big");
  WriteFile("big/large.bin", std::string(8 << 20, 'x'));
  pid_t client = StartRsync({"-a", "--bwlimit=200", "big/", Url("backup/")});
  // The first client must hold the only slot before the second one connects, or the wrong one of
  // the two could be refused.
  ASSERT_TRUE(Eventually([] { return orba_test::ReceivingIntoBackup("large.bin"); }, kSeconds));
  MakeSource();
  EXPECT_NE(Rsync({"-a", "source/", Url("")}), 0);
  std::vector<Session> sessions = AwaitSessions(1);
  // One session, though two clients connected: the throttled transfer is still running, and a
  // session is recorded when it ends.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].result, "refused");
  EXPECT_EQ(sessions[0].cause, "max connections (1) reached");
  ::kill(client, SIGKILL);
  // The client would otherwise go on sending for the rest of its 41 seconds; the wait collects it
  // before the fixture is torn down.
  orba_test::WaitChild(client, kSeconds);
}

// An address that fails fail_limit times is refused with rsync's own error
// line, while alice logs in from another address; after the block it is
// let in again, and its next block lasts twice as long.
TEST_F(ActivityTest, GuessingOverTheDaemonIsBlockedForItsAddressOnly) {
  WriteFile("etc/orba/activity.conf", "fail_limit=3\nblock_minutes=15\n");
  SwitchOnWithAlice();
  MakeSource();
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(RsyncFrom("127.0.0.2", {"-a", "source/", Url("")}, "guess"), 0);
  // The three failures must be in the record before the next attempt, since the limit of 3 counts
  // recorded ones.
  ASSERT_TRUE(Eventually([] { return Sessions().size() >= 3; }, kSeconds));
  // This attempt has the right password, so what turns it away is the block on the address and not
  // the login.
  ASSERT_NE(RsyncFrom("127.0.0.2", {"-a", "source/", Url("")}, "pw"), 0);
  EXPECT_NE(ReadFile("rsync.out").find("@ERROR: too many failed logins from 127.0.0.2"),
            std::string::npos) << ReadFile("rsync.out");
  EXPECT_EQ(RsyncFrom("127.0.0.1", {"-a", "source/", Url("")}, "pw"), 0) << ReadFile("rsync.out");
  const std::string log = ReadFile("var/orba/rsyncd/rsyncd.log");
  EXPECT_NE(log.find("127.0.0.2 failed to log in too often"), std::string::npos) << log;

  // 960 seconds is one minute past the 15-minute block. MoveClock overwrites the file, so each
  // value is an offset from the real time and not an addition to the last one.
  MoveClock(16 * 60);
  EXPECT_EQ(RsyncFrom("127.0.0.2", {"-a", "source/", Url("")}, "pw"), 0) << ReadFile("rsync.out");
  // Starts the second block at an offset of about 960 seconds. The statuses are dropped, as the
  // refused login with the right password below is what shows the block.
  for (int i = 0; i < 3; ++i) (void)RsyncFrom("127.0.0.2", {"-a", "source/", Url("")}, "guess");
  // A failure counts once its session is recorded, just after it ended.
  ASSERT_TRUE(Eventually([] { return Sessions().size() >= 8; }, kSeconds));
  // The offset is now 1920 seconds, 16 minutes into the second block: a block of 15 minutes would
  // be over, one of 30 is not.
  MoveClock(16 * 60 + 16 * 60);
  ASSERT_NE(RsyncFrom("127.0.0.2", {"-a", "source/", Url("")}, "pw"), 0)
      << "the second block lasts 30 minutes";
  // The offset is 2820 seconds, 31 minutes after the second block began, so the doubled block has
  // run out as well.
  MoveClock(16 * 60 + 31 * 60);
  EXPECT_EQ(RsyncFrom("127.0.0.2", {"-a", "source/", Url("")}, "pw"), 0) << ReadFile("rsync.out");
}

// The host's activity calls and metrics show what the record holds, live
// state included; an account goes stale under a moved clock, is logged so
// once, and promtool accepts the metrics.
TEST_F(ActivityTest, TheHostShowsActivityStaleAccountsAndMetrics) {
  SwitchOnWithAlice();
  MakeSource();
  ASSERT_EQ(Rsync({"-a", "source/", Url("")}), 0) << ReadFile("rsync.out");
  ASSERT_NE(RsyncFrom("127.0.0.3", {"-a", "source/", Url("")}, "wrong"), 0);
  ASSERT_NE(Rsync({"-a", "source/", Url("", "guessed-name")}, "wrong"), 0);
  AwaitSessions(3);
  auto get = [&](const std::string& path, bool with_token = true) {
    return orba_test::ToAnswer(Client().Get(path, with_token ? Auth() : httplib::Headers()));
  };
  // Gives a null value when alice is not listed, so checks for a string or a true flag then fail
  // instead of reading another account.
  auto alice_of = [](const Json::Value& data) {
    for (const Json::Value& account : data["accounts"])
      if (account["name"] == "alice") return account;
    return Json::Value();
  };

  orba_test::Answer activity = get("/appliance/v1/activity");
  ASSERT_TRUE(activity.Ok()) << activity.body;
  const Json::Value& data = activity.body["data"];
  EXPECT_TRUE(data["service"]["up"].asBool()) << data["service"];
  EXPECT_EQ(data["service"]["daemon_port"].asInt(), daemon_port_);
  Json::Value alice = alice_of(data);
  EXPECT_TRUE(alice["last_backup"].isString()) << alice;
  EXPECT_FALSE(alice["stale"].asBool());
  EXPECT_EQ(alice["failed_logins"].asInt(), 1);
  EXPECT_EQ(alice["last_failure"]["result"].asString(), "login failed");
  // A null value reads as not stale, so the stale check above proves something only if the account
  // is really there.
  EXPECT_EQ(alice_of(data).isNull(), false);
  ASSERT_EQ(data["failed_logins"].size(), 2u) << data["failed_logins"];
  EXPECT_EQ(data["failed_logins"][0]["address"].asString(), "127.0.0.1");
  EXPECT_EQ(data["failed_logins"][0]["accounts"][0].asString(), "guessed-name");
  EXPECT_EQ(data["failed_logins"][1]["address"].asString(), "127.0.0.3");

  // Of the three sessions only the backup matches both filters; alice's failed login has the other
  // result.
  orba_test::Answer ok = get("/appliance/v1/activity/sessions?account=alice&result=ok");
  ASSERT_TRUE(ok.Ok()) << ok.body;
  ASSERT_EQ(ok.body["data"]["sessions"].size(), 1u);
  EXPECT_EQ(ok.body["data"]["sessions"][0]["files"].asInt(), 3);
  // A limit of zero and an unknown filter name are answered with 400 instead of being ignored, so
  // a mistyped query can't pass for an unfiltered one.
  EXPECT_EQ(get("/appliance/v1/activity/sessions?limit=0").status, 400);
  EXPECT_EQ(get("/appliance/v1/activity/sessions?colour=red").status, 400);
  EXPECT_EQ(get("/appliance/v1/activity", false).status, 401);
  EXPECT_EQ(get("/metrics", false).status, 401);

  // Alice's last backup now looks 27 hours old, which is past the staleness limit in force here.
  MoveClock(27 * 3600);
  EXPECT_TRUE(alice_of(get("/appliance/v1/activity").body["data"])["stale"].asBool());
  httplib::Result raw = Client().Get("/metrics", Auth());
  // The result is empty when no response came, so it has to be checked before it is dereferenced.
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->status, 200);
  WriteFile("metrics.txt", raw->body);
  // The newline belongs to the match: without it a value of 10 would also be found as 1.
  EXPECT_NE(raw->body.find("orba_rsync_account_stale{account=\"alice\"} 1\n"), std::string::npos)
      << raw->body;
  EXPECT_NE(raw->body.find("orba_rsync_service_up 1\n"), std::string::npos);
  EXPECT_EQ(raw->body.find("guessed-name"), std::string::npos)
      << "a name that only failed to log in gets no series";
  EXPECT_NE(raw->body.find("orba_rsync_address_failed_logins_total{address=\"127.0.0.3\"} 1\n"),
            std::string::npos);
  orba_test::CommandResult check = orba_test::RunShell("promtool check metrics < metrics.txt 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "") << "promtool finds nothing to say";

  // The listener notes the stale account once, at its start and every minute.
  ASSERT_TRUE(Backup({{"enable", "false"}}).Ok());
  // Switching the service off and on starts a new listener, which looks for stale accounts at its
  // start, so the test need not wait for the minute to pass.
  ASSERT_TRUE(Backup({{"enable", "true"}}).Ok());
  const std::string stale_line = "account alice is stale";
  ASSERT_TRUE(Eventually([] { return ReadFile("var/orba/rsyncd/rsyncd.log")
                                         .find("account alice is stale") != std::string::npos; },
                         kSeconds));
  // A second restart with alice still stale: the new listener must not log her again, so the note
  // has to outlast the process that wrote it.
  ASSERT_TRUE(Backup({{"enable", "false"}}).Ok());
  ASSERT_TRUE(Backup({{"enable", "true"}}).Ok());
  ASSERT_TRUE(Eventually([&] { return get("/appliance/v1/activity").body["data"]["service"]["up"]
                                   .asBool(); }, kSeconds));
  const std::string log = ReadFile("var/orba/rsyncd/rsyncd.log");
  // The first and last position are equal only if the line occurs once. Both would also be equal
  // with no line at all, which the wait above has ruled out.
  EXPECT_EQ(log.find(stale_line), log.rfind(stale_line)) << "logged once: " << log;
}

// With own folders and versions, an account's stored bytes are its
// folder's files and its versions are counted.
TEST_F(ActivityTest, AnOwnFolderShowsItsSizeAndVersions) {
  WriteFile("etc/orba/netbackup.conf", "own_folders=yes\nversions=yes\n");
  SwitchOnWithAlice();
  const int64_t bytes = MakeSource();
  ASSERT_EQ(Rsync({"-a", "source/", Url("")}), 0) << ReadFile("rsync.out");
  ASSERT_EQ(ReadFile("volume1/NetBackup/alice/a.bin").size(), 40000u) << "into alice's folder";
  AwaitSessions(1);
  Json::Value alice;
  // The version count can appear later than the session, hence the polling. isInt is tested first
  // because the field may still be null or absent.
  ASSERT_TRUE(Eventually([&] {
    orba_test::Answer activity = orba_test::ToAnswer(
        Client().Get("/appliance/v1/activity", Auth()));
    for (const Json::Value& account : activity.body["data"]["accounts"])
      if (account["name"] == "alice") alice = account;
    return alice["versions"].isInt() && alice["versions"].asInt() >= 1;
  }, kSeconds)) << alice;
  // The three source files make 65002 bytes; the version kept of them adds nothing to the figure.
  EXPECT_EQ(alice["bytes_stored"].asInt64(), bytes);
  orba_test::Answer again = orba_test::ToAnswer(Client().Get("/appliance/v1/activity", Auth()));
  for (const Json::Value& account : again.body["data"]["accounts"])
    if (account["name"] == "bob") {
      // Nobody backs up as bob in this test, and his size is expected to be null, not a zero that
      // would read as a measured value.
      EXPECT_TRUE(account["bytes_stored"].isNull()) << account;
    }
}

// status: 0 while the service is up and nobody is stale; 1 with the stale
// account named under a moved clock, and 1 once no listener runs.
TEST_F(ActivityTest, StatusTellsUpStaleAndDownByItsExitStatus) {
  // The error stream is merged into the output, so with --json the command must print nothing but
  // JSON or the parse below fails.
  auto status = [&](bool json) {
    return orba_test::RunShell(std::string(ORBA_SANDBOX_BINARY) + " --root " + root() +
                               (json ? " --json" : "") + " status 2>&1");
  };
  SwitchOnWithAlice();
  MakeSource();
  ASSERT_EQ(Rsync({"-a", "source/", Url("")}), 0) << ReadFile("rsync.out");
  AwaitSessions(1);
  orba_test::CommandResult well = status(false);
  EXPECT_EQ(well.status, 0) << well.output;
  EXPECT_NE(well.output.find("rsync service: up"), std::string::npos) << well.output;
  EXPECT_NE(well.output.find("127.0.0.1:" + std::to_string(daemon_port_)), std::string::npos);

  MoveClock(27 * 3600);
  orba_test::CommandResult stale = status(true);
  EXPECT_EQ(stale.status, 1) << stale.output;
  Json::Value parsed;
  ASSERT_TRUE(Json::Reader().parse(stale.output, parsed)) << stale.output;
  EXPECT_TRUE(parsed["service"]["up"].asBool());
  ASSERT_EQ(parsed["stale_accounts"].size(), 1u) << stale.output;
  EXPECT_EQ(parsed["stale_accounts"][0]["name"].asString(), "alice");
  // Takes alice out of the stale state, so that the exit status of 1 below can only come from the
  // stopped service.
  MoveClock(0);

  StopServing();  // the host stops the service it started; it stays switched on
  orba_test::CommandResult down = status(false);
  EXPECT_EQ(down.status, 1) << down.output;
  EXPECT_NE(down.output.find("DOWN: it is switched on, but no listener runs"), std::string::npos)
      << down.output;
}

// The settings through the administrator's command: a value out of range
// or an unknown key changes nothing; good ones land in the file together.
class ActivitySettingsCommandTest : public orba_test::SandboxTest {
 protected:
  orba_test::CommandResult Admin(const std::string& args) {
    return orba_test::RunShell(std::string(ORBA_SANDBOX_BINARY) + " --root " + root() + " " +
                               args + " 2>&1");
  }
};

TEST_F(ActivitySettingsCommandTest, RangesAreCheckedAndNothingChangesOnARefusal) {
  ASSERT_EQ(Admin("init").status, 0);
  // Zero is accepted for a single account here, while the general stale_after_hours is refused at
  // 0 in the table below.
  ASSERT_EQ(Admin("activity settings set fail_limit=5 stale_after_hours.alice=0").status, 0);
  const std::string stored = ReadFile("etc/orba/activity.conf");
  EXPECT_EQ(stored, "fail_limit=5\nstale_after_hours.alice=0\n");
  // Each case must fail as a whole. In the one with fail_limit=3 and colour=red the first setting
  // is valid, yet the file must keep fail_limit=5.
  struct {
    const char* args;
    const char* says;
  } refused[] = {
      {"activity settings set fail_limit=1001", "fail_limit must be a whole number from 1 to 1000"},
      {"activity settings set block_minutes=0", "from 1 to 10080"},
      {"activity settings set stale_after_hours=0", "from 1 to 8760"},
      {"activity settings set fail_limit=3 colour=red", "unknown setting 'colour'"},
      {"activity settings set fail_limit", "is no KEY=VALUE"},
      {"activity settings reset colour", "unknown setting 'colour'"},
  };
  for (const auto& c : refused) {
    orba_test::CommandResult result = Admin(c.args);
    EXPECT_EQ(result.status, 1) << c.args;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.args << ": " << result.output;
    EXPECT_EQ(ReadFile("etc/orba/activity.conf"), stored) << c.args;
  }
  // A reset removes the setting's line and leaves the others, so only alice's entry remains.
  ASSERT_EQ(Admin("activity settings reset fail_limit").status, 0);
  EXPECT_EQ(ReadFile("etc/orba/activity.conf"), "stale_after_hours.alice=0\n");
  orba_test::CommandResult shown = Admin("--json activity settings");
  // The file no longer holds fail_limit, so the 10 shown is the built-in default.
  EXPECT_NE(shown.output.find("\"fail_limit\" : 10"), std::string::npos) << shown.output;
}

// The SSH counterpart of ActivityTest, with the same movable clock and the same order of setting
// and removing its variable. Sessions over SSH land in the same record, so the helpers above read
// them too.
class SshActivityTest : public orba_test::SshTest {
 protected:
  void SetUp() override {
    ::setenv("ORBA_TEST_CLOCK_FILE", "clock", 1);
    SshTest::SetUp();
  }
  void TearDown() override {
    SshTest::TearDown();
    ::unsetenv("ORBA_TEST_CLOCK_FILE");
  }
};

TEST_F(SshActivityTest, BackupRestoreAndRefusedKeyAreRecorded) {
  SwitchOnWithAlice();
  const int64_t bytes = MakeSource();
  orba_test::Outcome pushed = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"});
  ASSERT_EQ(pushed.status, 0) << pushed.output << Log();
  orba_test::Outcome pulled = RsyncSsh({"-a", "alice@127.0.0.1:sub/", "restored/"});
  ASSERT_EQ(pulled.status, 0) << pulled.output << Log();
  // The login fails at the key, before any transfer starts, which is why the session is expected
  // to name alice but count 0 files.
  EXPECT_NE(RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}, "stranger.key").status, 0);

  std::vector<Session> sessions = AwaitSessions(3);
  ASSERT_EQ(sessions.size(), 3u) << Log();
  EXPECT_EQ(sessions[0].result, "login failed");
  EXPECT_EQ(sessions[0].account, "alice");
  EXPECT_EQ(sessions[0].path, "ssh");
  EXPECT_EQ(sessions[0].files, 0);
  EXPECT_EQ(sessions[1].direction, "restore");
  EXPECT_EQ(sessions[1].result, "ok");
  EXPECT_EQ(sessions[1].files, 1) << "sub/ holds one file";
  EXPECT_GE(sessions[1].bytes, 2);
  EXPECT_LT(sessions[1].bytes, 4096);
  const Session& backup = sessions[2];
  EXPECT_EQ(backup.account, "alice");
  EXPECT_EQ(backup.address, "127.0.0.1");
  EXPECT_EQ(backup.direction, "backup");
  EXPECT_EQ(backup.result, "ok");
  EXPECT_EQ(backup.exit_code, 0);
  EXPECT_EQ(backup.files, 3);
  EXPECT_GE(backup.bytes, bytes);
  EXPECT_LT(backup.bytes, bytes + 4096) << "rsync's count of the transfer, not more";
  // The session logs are the listener's to read and remove.
  EXPECT_EQ(orba_test::RunShell("ls var/orba/rsyncd/ssh/sessions").output, "");
}

// A backup that finds nothing new moves no file; a client that names a log
// file of its own gets its transfer, and the session has no count rather than
// one the client could have written.
TEST_F(SshActivityTest, NothingSentCountsNoneAndAClientLogFileLeavesNoCount) {
  SwitchOnWithAlice();
  MakeSource();
  ASSERT_EQ(RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}).status, 0) << Log();
  orba_test::Outcome again = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"});
  ASSERT_EQ(again.status, 0) << again.output << Log();
  // Gives the third run something to send, so that its success can be checked by the file's
  // arrival and not by a count.
  WriteFile("source/d.txt", "d\n");
  // The -M prefix makes rsync pass the option to the remote side only, so it is the server's rsync
  // that is asked to log to client.log.
  orba_test::Outcome own_log =
      RsyncSsh({"-a", "-M--log-file=client.log", "source/", "alice@127.0.0.1:"});
  ASSERT_EQ(own_log.status, 0) << own_log.output << Log();

  std::vector<Session> sessions = AwaitSessions(3);
  ASSERT_EQ(sessions.size(), 3u) << Log();
  EXPECT_EQ(sessions[2].files, 3);
  EXPECT_EQ(sessions[1].result, "ok");
  EXPECT_EQ(sessions[1].files, 0);
  EXPECT_LT(sessions[1].bytes, 1024) << "a file list, no file";
  EXPECT_EQ(sessions[0].result, "ok");
  // -1 stands for no count and differs from the 0 of the run before, which was counted and moved
  // no file.
  EXPECT_EQ(sessions[0].files, -1);
  EXPECT_TRUE(orba_test::FileExists("volume1/NetBackup/d.txt"));
}

TEST_F(SshActivityTest, GuessingOverSshIsBlockedForItsAddressOnly) {
  WriteFile("etc/orba/activity.conf", "fail_limit=2\n");
  SwitchOnWithAlice();
  MakeSource();
  for (int i = 0; i < 2; ++i)
    ASSERT_NE(RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}, "stranger.key", 0, "127.0.0.2")
                  .status, 0);
  // The block rests on recorded failures, so both must be in the record before the good key is
  // tried.
  ASSERT_TRUE(Eventually([] { return Sessions().size() >= 2; }, kSeconds)) << Log();
  orba_test::Outcome blocked = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}, "alice.key", 0,
                                        "127.0.0.2");
  EXPECT_NE(blocked.status, 0) << blocked.output;
  orba_test::Outcome other = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}, "alice.key", 0,
                                      "127.0.0.1");
  EXPECT_EQ(other.status, 0) << other.output;
  // 960 seconds are 16 minutes. The settings file names no block_minutes, so this has to outlast
  // the default block.
  WriteFile("clock", "960\n");
  orba_test::Outcome again = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}, "alice.key", 0,
                                      "127.0.0.2");
  EXPECT_EQ(again.status, 0) << again.output << Log();
}

}  // namespace
