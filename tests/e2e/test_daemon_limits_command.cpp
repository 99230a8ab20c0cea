// The administrator's command for the rsync daemon's limits, run for real
// on a temporary tree: what it sets is what the daemon's own reading of the
// file gives, every refusal leaves the file as it was, a value the daemon
// ignores is shown as ignored, and writers running at once lose nothing.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>

#include "appliance/rsyncd/rsyncd_limits.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::ReadFile;
using orba_test::WriteFile;

// Runs the administrator's program as a separate process and looks at one limits file from up to
// three sides: its raw text, what the show command prints, and ReadRsyncdLimits called inside the
// test process. The file is the only state that steps of a test share, so each step starts from
// what the one before left, and their order matters. This path is relative while the commands are
// given root(), so the checks hold only while both lead to the same tree.
const char kLimits[] = "etc/orba/rsyncd_limits.conf";

using Result = orba_test::CommandResult;  // output: stdout and stderr

class DaemonLimitsCommandTest : public orba_test::SandboxTest {
 protected:
  // The base set-up comes first because Admin passes root() to the program. A failed init is fatal
  // here, and GoogleTest then skips the test body, so no test runs on a half-made tree.
  void SetUp() override {
    orba_test::SandboxTest::SetUp();
    ASSERT_EQ(Admin("init --demo").status, 0);
  }

  // The arguments join the command line as they are and the shell splits them, so a case that
  // needs a space inside one argument brings its own quotes, as 'io_timeout= 60' does.
  Result Admin(const std::string& arguments) {
    return Shell(std::string(ORBA_SANDBOX_BINARY) + " --root " + root() + " " + arguments);
  }

  // The redirection binds to the last command of the string. The writers test wraps both its loops
  // in a single sh -c, so the errors of both are captured as well.
  static Result Shell(const std::string& command) {
    return orba_test::RunShell(command + " 2>&1");
  }

  Json::Value ShowJson() { return orba_test::CommandJson(Admin("--json daemon-limits show")); }
};

TEST_F(DaemonLimitsCommandTest, SetShowAndResetAreWhatTheDaemonReads) {
  Json::Value fresh = ShowJson();
  // The expected numbers come from the daemon's own table, so a limit added there is checked here
  // without a change to the test.
  for (const orba_services::RsyncdLimit& limit : orba_services::kRsyncdLimitTable) {
    const Json::Value& item = fresh["limits"][limit.key];
    EXPECT_EQ(item["source"].asString(), "default") << limit.key;
    EXPECT_EQ(item["value"].asInt(), limit.fallback) << limit.key;
    EXPECT_EQ(item["min"].asInt(), limit.low) << limit.key;
    EXPECT_EQ(item["max"].asInt(), limit.high) << limit.key;
  }
  // Fixed numbers beside the loop: an accidental edit of the table would move the loop's
  // expectations along with it, but not these.
  EXPECT_EQ(fresh["limits"]["max_connections"]["value"].asInt(), 20);
  EXPECT_EQ(fresh["limits"]["io_timeout"]["max"].asInt(), 86400);

  // A comment and a hand-spaced line of the administrator's: the spaced
  // line is the one the daemon reads, so setting the key must replace it.
  WriteFile(kLimits, "# tuned for the night run\nmax_connections = 5\n");
  // The leading zero of 0900 must not turn the number octal: it is stored and read as 900.
  Result set = Admin("daemon-limits set max_connections=40 io_timeout=0900");
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_NE(set.output.find("set max_connections=40, io_timeout=900"), std::string::npos)
      << set.output;
  EXPECT_NE(set.output.find("when the service is next switched on"), std::string::npos)
      << set.output;
  // The whole text is compared: the hand-spaced line is replaced where it stood, the comment
  // stays, and the key that the file lacked goes to the end.
  EXPECT_EQ(ReadFile(kLimits), "# tuned for the night run\nmax_connections=40\nio_timeout=900\n");
  orba_services::RsyncdLimits read = orba_services::ReadRsyncdLimits();
  EXPECT_EQ(read.max_connections, 40);
  EXPECT_EQ(read.io_timeout, 900);
  // Never set in this test, so the reading falls back to the default.
  EXPECT_EQ(read.login_timeout, 30);

  Result shown = Admin("daemon-limits");  // show when no command is named
  ASSERT_EQ(shown.status, 0) << shown.output;
  // The column spacing is part of the expected text, so a change of the table's layout fails here.
  EXPECT_NE(shown.output.find("max_connections      40  set      1..10000\n"), std::string::npos)
      << shown.output;
  EXPECT_NE(shown.output.find("login_timeout        30  default  1..3600 s\n"), std::string::npos)
      << shown.output;
  EXPECT_EQ(ShowJson()["limits"]["io_timeout"]["source"].asString(), "set");

  Result reset = Admin("daemon-limits reset io_timeout");
  ASSERT_EQ(reset.status, 0) << reset.output;
  EXPECT_NE(reset.output.find("io_timeout back to its default 600"), std::string::npos)
      << reset.output;
  EXPECT_EQ(orba_services::ReadRsyncdLimits().io_timeout, 600);
  EXPECT_EQ(orba_services::ReadRsyncdLimits().max_connections, 40);
  // Resetting a limit that has no line is no error: the status stays 0 and only the message
  // differs.
  Result again = Admin("daemon-limits reset io_timeout");
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.output.find("io_timeout is at its default 600 already"), std::string::npos)
      << again.output;

  // 3600 is the highest value allowed, so the range includes its upper end. It also gives --all
  // two lines to remove, this one and max_connections=40.
  ASSERT_EQ(Admin("daemon-limits set login_timeout=3600").status, 0);
  ASSERT_EQ(Admin("daemon-limits reset --all").status, 0);
  EXPECT_EQ(ReadFile(kLimits), "# tuned for the night run\n");
  Json::Value back = ShowJson();
  for (const orba_services::RsyncdLimit& limit : orba_services::kRsyncdLimitTable)
    EXPECT_EQ(back["limits"][limit.key]["source"].asString(), "default") << limit.key;
}

// Nothing of a refused command line is stored, not even its good settings.
TEST_F(DaemonLimitsCommandTest, RefusalsLeaveTheFileAsItWas) {
  // The spaced line and the bad value are there on purpose: a refused command that merely tidied
  // the file would change these bytes.
  const std::string before = "# mine\nmax_connections = 7\nio_timeout=abc\n";
  WriteFile(kLimits, before);
  // Status 1 answers a bad value, a bad name or a bare reset; status 2 answers a bare set, names
  // mixed with --all, or an unknown subcommand. Several values lie one step outside a range, such
  // as 0 and 10001 for 1 to 10000.
  struct Case {
    const char* arguments;
    int status;
    const char* says;
  } cases[] = {
      {"set max_connections=0", 1, "'0' is no value for max_connections: give a whole number "
                                   "from 1 to 10000"},
      {"set max_connections=10001", 1, "from 1 to 10000"},
      {"set login_timeout=3601", 1, "'3601' is no value for login_timeout: give a whole number "
                                    "from 1 to 3600 (seconds)"},
      {"set io_timeout=86401", 1, "from 1 to 86400 (seconds)"},
      {"set io_timeout=1000000", 1, "from 1 to 86400 (seconds)"},
      {"set io_timeout=ten", 1, "'ten' is no value for io_timeout"},
      {"set io_timeout=-5", 1, "'-5' is no value for io_timeout"},
      {"set io_timeout=+5", 1, "'+5' is no value"},
      {"set io_timeout=1e3", 1, "'1e3' is no value"},
      {"set io_timeout=60.5", 1, "'60.5' is no value"},
      {"set 'io_timeout= 60'", 1, "' 60' is no value"},
      {"set io_timeout=", 1, "'' is no value for io_timeout"},
      {"set max_connections=40 io_timeout=0", 1, "'0' is no value for io_timeout"},
      {"set max_conections=40", 1, "unknown limit 'max_conections'; the limits are "
                                   "max_connections, login_timeout, io_timeout"},
      {"set max_connections", 1, "'max_connections' is not KEY=VALUE"},
      {"set max_connections=4 max_connections=5", 1, "max_connections is given twice"},
      {"reset", 1, "name the limits to reset"},
      {"reset frob", 1, "unknown limit 'frob'"},
      {"reset io_timeout frob", 1, "unknown limit 'frob'"},
      {"reset io_timeout --all", 2, "excludes --all"},
      {"set", 2, "KEY=VALUE is required"},
      {"frob", 2, "unknown command 'daemon-limits frob'"},
  };
  for (const Case& c : cases) {
    Result result = Admin(std::string("daemon-limits ") + c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments << ": " << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.arguments << ": "
                                                              << result.output;
    // The file is not written afresh between cases, so the first case reported here is the one
    // that changed it; later ones may fail only in its wake.
    EXPECT_EQ(ReadFile(kLimits), before) << c.arguments;
  }
  EXPECT_FALSE(orba_test::FileExists(std::string(kLimits) + ".new"));
}

// What the daemon ignores is shown, with the value it uses instead, and the
// shown values are the daemon's own reading in every case.
TEST_F(DaemonLimitsCommandTest, AHandWrittenBadValueIsShownAsIgnored) {
  // One line for each kind of trouble: a letter O inside 9O0, a 0 below the minimum of 1, a
  // misspelt key, and a second max_connections after a good first one.
  WriteFile(kLimits,
            "max_connections=12\nio_timeout=9O0\nlogin_timeout=0\nmax_conections=7\n"
            "max_connections=13\n");
  Result shown = Admin("daemon-limits show");
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("io_timeout          600  ignored  1..86400 s\n"), std::string::npos)
      << shown.output;
  EXPECT_NE(shown.output.find("io_timeout: the file's value '9O0' is not a whole number from 1 to "
                              "86400 (seconds), so the daemon ignores it and uses the default 600"),
            std::string::npos)
      << shown.output;
  EXPECT_NE(shown.output.find("login_timeout: the file's value '0' is not"), std::string::npos)
      << shown.output;
  EXPECT_NE(shown.output.find("max_conections: the daemon knows no such limit and ignores it"),
            std::string::npos)
      << shown.output;

  Json::Value json = ShowJson();
  EXPECT_EQ(json["limits"]["io_timeout"]["source"].asString(), "ignored");
  EXPECT_EQ(json["limits"]["io_timeout"]["ignored_text"].asString(), "9O0");
  EXPECT_EQ(json["limits"]["max_connections"]["source"].asString(), "set");
  // Only the misspelt key counts as unknown; known keys with bad values are reported under their
  // own limits.
  ASSERT_EQ(json["unknown_keys"].size(), 1u);
  EXPECT_EQ(json["unknown_keys"][0].asString(), "max_conections");
  const orba_services::RsyncdLimits read = orba_services::ReadRsyncdLimits();
  EXPECT_EQ(json["limits"]["max_connections"]["value"].asInt(), read.max_connections);
  EXPECT_EQ(read.max_connections, 12) << "the first line of a key counts";
  EXPECT_EQ(json["limits"]["io_timeout"]["value"].asInt(), read.io_timeout);
  EXPECT_EQ(json["limits"]["login_timeout"]["value"].asInt(), read.login_timeout);

  // The misspelt key can be dropped by name, the rest with --all.
  ASSERT_EQ(Admin("daemon-limits reset max_conections").status, 0);
  EXPECT_EQ(ShowJson()["unknown_keys"].size(), 0u);
  ASSERT_EQ(Admin("daemon-limits reset --all").status, 0);
  // Empty means that --all removed both max_connections lines, not just the first, along with the
  // ignored values.
  EXPECT_EQ(ReadFile(kLimits), "");
  EXPECT_EQ(Admin("daemon-limits show").output.find("ignore"), std::string::npos);
}

// Two commands changing different limits at once: each change is made on
// the file as the other left it, so neither is lost.
TEST_F(DaemonLimitsCommandTest, WritersAtOnceLoseNothing) {
  WriteFile(kLimits, "# mine\n");
  const std::string command = std::string(ORBA_SANDBOX_BINARY) + " --root " + root() +
                              " daemon-limits set ";
  // Every value of both loops is within its range, so a command that fails means trouble between
  // the writers, and it ends its loop with status 1.
  const std::string loop_a = "for i in $(seq 1 40); do " + command +
                             "max_connections=$i >/dev/null || exit 1; done";
  const std::string loop_b = "for i in $(seq 101 140); do " + command +
                             "io_timeout=$i >/dev/null || exit 1; done";
  // The first loop runs in the background while the second runs in front; wait then hands on the
  // first one's status, so a failure of either shows. The single quotes keep $i, $! and $(seq ...)
  // for the inner shell.
  Result both = Shell("sh -c '(" + loop_a + ") & a=$!; (" + loop_b + ") || exit 1; wait $a'");
  ASSERT_EQ(both.status, 0) << both.output;
  const std::string after = ReadFile(kLimits);
  // Which key comes first depends on which writer got there first, so the length is compared
  // instead of the text: 7 + 19 + 15 = 41 bytes. A lost line or a doubled one changes that sum.
  EXPECT_EQ(after.size(), std::string("# mine\nmax_connections=40\nio_timeout=140\n").size())
      << "a change was lost or doubled:\n" << after;
  EXPECT_EQ(after.compare(0, 7, "# mine\n"), 0) << after;
  // The newlines on both sides make this match a whole line holding the loop's last value.
  EXPECT_NE(after.find("\nmax_connections=40\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nio_timeout=140\n"), std::string::npos) << after;
}

}  // namespace
