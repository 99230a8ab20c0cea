// The service's live state through the host's /appliance/v1/service, and
// the daemon's port changed while it runs, through the host's call and the
// administrator's command: what the state says is what a client meets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <string>

#include "support/loopback.h"
#include "support/rsyncd_test.h"
#include "support/ssh_test.h"

namespace {

using orba_test::AcceptsConnections;
using orba_test::Answer;
using orba_test::Eventually;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kLog[] = "var/orba/rsyncd/rsyncd.log";

// Helpers for reading the state and changing the port both ways, through the host's call and
// through the command line. daemon_port_ keeps the port the fixture began with, so the tests pass
// any other port explicitly.
class ServiceStateTest : public orba_test::RsyncdTest {
 protected:
  // A failed answer is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The caller then gets null data and goes on. Inside an Eventually poll, one
  // failed answer therefore fails the test even when a later poll succeeds.
  Json::Value State() {
    Answer answer = orba_test::ToAnswer(Client().Get("/appliance/v1/service", Auth()));
    EXPECT_TRUE(answer.Ok()) << answer.body;
    return answer.body["data"];
  }

  // The answer is returned unchecked, so that the same helper serves both accepted and refused
  // ports.
  Answer MovePort(int port, bool now) {
    Json::Value body;
    body["port"] = port;
    body["now"] = now;
    return orba_test::ToAnswer(Client().Post("/appliance/v1/service/daemon-port", Auth(),
                                             body.toStyledString(), "application/json"));
  }

  // Standard input is /dev/null, so the command finds no terminal to ask its question on, and 2>&1
  // puts error messages into the output that the tests search. args goes into the shell line
  // unquoted and may hold several words.
  orba_test::CommandResult Admin(const std::string& args) {
    return orba_test::RunShell(std::string(ORBA_SANDBOX_BINARY) + " --root '" + root() + "' " +
                               args + " </dev/null 2>&1");
  }

  // Url is given no port, so the port under test is put into daemon_port_ for the length of one
  // transfer. It has to be restored, because the tests go on comparing the state with the original
  // port.
  int BackUpOver(int port) {
    const int saved = daemon_port_;
    daemon_port_ = port;
    WriteFile("source/file.txt", "data\n");
    const int status = Rsync({"-a", "source/", Url("backup/")});
    daemon_port_ = saved;
    return status;
  }
};

TEST_F(ServiceStateTest, ShowsWhatRunsThroughAPortChangeWithTheServiceOn) {
  const Json::Value off = State();
  EXPECT_FALSE(off["enabled"].asBool());
  EXPECT_FALSE(off["running"].asBool());
  // With the service off there is no live port to report, so it is null, while the stored port is
  // known all the same.
  EXPECT_TRUE(off["rsync_daemon"]["port"].isNull());
  EXPECT_EQ(off["rsync_daemon"]["stored_port"].asInt(), daemon_port_);

  SwitchOnWithAlice();
  Json::Value on = State();
  EXPECT_TRUE(on["enabled"].asBool());
  EXPECT_TRUE(on["running"].asBool());
  EXPECT_TRUE(on["up"].asBool()) << on;
  EXPECT_EQ(on["pid"].asInt(), DaemonPid());
  EXPECT_GT(on["since"].asInt64(), 0);
  EXPECT_EQ(on["rsync_daemon"]["port"].asInt(), daemon_port_);
  EXPECT_TRUE(on["rsync_daemon"]["accepts"].asBool());
  EXPECT_EQ(on["rsync_ssh"]["port"].asInt(), ssh_port_);
  EXPECT_TRUE(on["rsync_ssh"]["accepts"].asBool());
  EXPECT_FALSE(on["port_change_pending"].asBool());
  EXPECT_EQ(on["connections"].asInt(), 0);

  // Stored without "now": the daemon keeps its port, and the state says a
  // change waits for the next start.
  const int old_port = daemon_port_;
  // From here on two ports alternate: the daemon runs on old_port, moves to new_port with "now",
  // and is brought back to old_port by the command. The stored port runs ahead of the live one
  // whenever a change is only stored.
  const int new_port = orba_test::FreeLoopbackPort();
  Answer stored = MovePort(new_port, false);
  ASSERT_TRUE(stored.Ok()) << stored.body;
  EXPECT_FALSE(stored.body["data"]["moved"].asBool());
  EXPECT_TRUE(stored.body["data"]["waits_for_restart"].asBool());
  Json::Value waiting = State();
  EXPECT_EQ(waiting["rsync_daemon"]["port"].asInt(), old_port);
  EXPECT_EQ(waiting["rsync_daemon"]["stored_port"].asInt(), new_port);
  EXPECT_TRUE(waiting["port_change_pending"].asBool());
  EXPECT_EQ(BackUpOver(old_port), 0) << ReadFile("rsync.out");

  // Back to the port the tree's own daemon holds: not "something else".
  Answer back = MovePort(old_port, false);
  ASSERT_TRUE(back.Ok()) << back.body;
  // Stored and live port are both old_port again, so nothing is left for the next start to change.
  EXPECT_FALSE(State()["port_change_pending"].asBool());

  // Moved at once: the state, the port that accepts and the backup agree.
  Answer moved = MovePort(new_port, true);
  ASSERT_TRUE(moved.Ok()) << moved.body;
  EXPECT_TRUE(moved.body["data"]["moved"].asBool());
  Json::Value after = State();
  EXPECT_EQ(after["rsync_daemon"]["port"].asInt(), new_port);
  EXPECT_TRUE(after["up"].asBool()) << after;
  EXPECT_FALSE(after["port_change_pending"].asBool());
  // The move must close the old listener, not only open a second one.
  EXPECT_FALSE(AcceptsConnections(old_port));
  EXPECT_EQ(BackUpOver(new_port), 0) << ReadFile("rsync.out");

  // The administrator's command: without --now and without a terminal it
  // stores; with --now it moves the running daemon back, through the host.
  orba_test::CommandResult later = Admin("daemon-port " + std::to_string(old_port));
  EXPECT_EQ(later.status, 0) << later.output;
  // Storing alone counts as success, so the status is 0. The port named as kept is new_port,
  // because the call before moved the daemon there.
  EXPECT_NE(later.output.find("keeps port " + std::to_string(new_port)), std::string::npos)
      << later.output;
  EXPECT_TRUE(State()["port_change_pending"].asBool());
  // The port asked for is already the stored one by now, and the command must still move the
  // daemon, which is running on new_port.
  orba_test::CommandResult now = Admin("daemon-port " + std::to_string(old_port) + " --now");
  ASSERT_EQ(now.status, 0) << now.output << ReadFile(kLog);
  EXPECT_NE(now.output.find("moved from port " + std::to_string(new_port)), std::string::npos)
      << now.output;
  Json::Value back_again = State();
  EXPECT_EQ(back_again["rsync_daemon"]["port"].asInt(), old_port);
  EXPECT_TRUE(back_again["up"].asBool()) << back_again;
  EXPECT_EQ(BackUpOver(old_port), 0) << ReadFile("rsync.out");
}

// On a terminal the command says what a move cuts and asks; "n" stores the
// port for the next start, "y" moves the daemon.
TEST_F(ServiceStateTest, DaemonPortAsksOnATerminalBeforeItCutsTransfers) {
  if (orba_test::RunShell("command -v script >/dev/null").status != 0)
    GTEST_SKIP() << "util-linux's script is not installed";
  SwitchOnWithAlice();
  const int old_port = daemon_port_;
  const int new_port = orba_test::FreeLoopbackPort();
  // script runs the command on a pseudo-terminal, so it asks its question although the answer
  // comes through a pipe. -q drops script's own messages, -e hands on the command's exit status,
  // and /dev/null takes the session's recording. The doubled backslash leaves \n for printf to
  // turn into the Enter key.
  auto on_terminal = [&](const std::string& answer) {
    return orba_test::RunShell("printf '" + answer + "\\n' | script -qec \"" +
                               std::string(ORBA_SANDBOX_BINARY) + " --root '" + root() +
                               "' daemon-port " + std::to_string(new_port) + "\" /dev/null 2>&1");
  };
  orba_test::CommandResult declined = on_terminal("n");
  EXPECT_EQ(declined.status, 0) << declined.output;
  // No client is connected, hence the 0. The question has to name both ports and the default
  // answer.
  EXPECT_NE(declined.output.find("The rsync daemon runs on port " + std::to_string(old_port) +
                                 " with 0 connection(s). Moving it to port " +
                                 std::to_string(new_port) +
                                 " now cuts every transfer running. Move it now? [y/N]"),
            std::string::npos) << declined.output;
  EXPECT_NE(declined.output.find("keeps port " + std::to_string(old_port)), std::string::npos)
      << declined.output;
  EXPECT_TRUE(State()["port_change_pending"].asBool());
  EXPECT_TRUE(AcceptsConnections(old_port));

  // The declined run has already stored new_port, so this one asks for a port that is stored but
  // not served, and "y" must still move the daemon.
  orba_test::CommandResult accepted = on_terminal("y");
  ASSERT_EQ(accepted.status, 0) << accepted.output << ReadFile(kLog);
  EXPECT_NE(accepted.output.find("moved from port " + std::to_string(old_port)), std::string::npos)
      << accepted.output;
  EXPECT_EQ(State()["rsync_daemon"]["port"].asInt(), new_port);
  EXPECT_EQ(BackUpOver(new_port), 0) << ReadFile("rsync.out");
}

TEST_F(ServiceStateTest, APortThatIsNotFreeIsRefusedInWords) {
  SwitchOnWithAlice();
  // Holds its port until the test ends, so both the host's call and the command meet it taken.
  orba_test::HeldLoopbackPort foreign;
  ASSERT_GT(foreign.port(), 0);
  struct Case {
    int port;
    const char* words;
  };
  // One port belongs to the service's own SSH side, the other to a foreign listener, and each
  // refusal must tell which it is.
  for (const Case& refused : {Case{ssh_port_, "belongs to ssh"},
                              Case{foreign.port(), "something listens on port"}}) {
    Answer answer = MovePort(refused.port, true);
    EXPECT_EQ(answer.status, 409) << refused.port;
    EXPECT_EQ(answer.Code(), 109);
    EXPECT_NE(answer.body["error"]["reason"].asString().find(refused.words), std::string::npos)
        << answer.body;
    // Without --now the command would only store the port, so this shows that a port in use is
    // refused for storing too, not just for an immediate move.
    orba_test::CommandResult admin = Admin("daemon-port " + std::to_string(refused.port));
    EXPECT_EQ(admin.status, 1);
    EXPECT_NE(admin.output.find(refused.words), std::string::npos) << admin.output;
  }
  // Two ports were each tried in two ways. After all four refusals the stored port must still be
  // the original one.
  EXPECT_EQ(State()["rsync_daemon"]["stored_port"].asInt(), daemon_port_) << "nothing stored";

  Json::Value body;
  // The port itself is free, so only its JSON type can be the reason for the refusal.
  body["port"] = std::to_string(orba_test::FreeLoopbackPort());  // a number as text
  Answer wrong_type = orba_test::ToAnswer(Client().Post(
      "/appliance/v1/service/daemon-port", Auth(), body.toStyledString(), "application/json"));
  EXPECT_EQ(wrong_type.Code(), 101);
  // The body is well formed but no token is sent, so the call is turned away for its missing
  // login.
  EXPECT_EQ(orba_test::ToAnswer(Client().Post("/appliance/v1/service/daemon-port",
                                              "{\"port\": 9000}", "application/json"))
                .status,
            401);
  // The token is sent and the path exists, but it does not take GET.
  EXPECT_EQ(orba_test::ToAnswer(Client().Get("/appliance/v1/service/daemon-port", Auth())).status,
            405);
}

TEST_F(ServiceStateTest, CountsTheConnectionsOfEachAccount) {
  SwitchOnWithAlice();
  // At 64 KiB per second the 8 MiB take about 128 seconds (8192 / 64), far longer than the 20
  // seconds of polling below, so the connection is still open when the state is read.
  WriteFile("source/large.bin", std::string(8 * 1024 * 1024, 'x'));
  pid_t client = StartRsync({"-a", "--bwlimit=64", "source/large.bin", Url("backup/")});
  ASSERT_GT(client, 0);
  ASSERT_TRUE(Eventually(
      [&] {
        // One answer is kept for all the conditions, so they describe the same moment. The size is
        // tested before index 0 is read.
        Json::Value state = State();
        return state["connections"].asInt() == 1 && state["accounts"].size() == 1 &&
               state["accounts"][0]["name"].asString() == "alice" &&
               state["accounts"][0]["connections"].asInt() == 1;
      },
      20))
      << State() << ReadFile(kLog);
  ::kill(client, SIGKILL);
  // The killed client is a child of the test and has to be reaped.
  orba_test::WaitChild(client, 10);
  // The client had no chance to end its session in order, so this shows that the count also falls
  // after an abrupt end.
  EXPECT_TRUE(Eventually([&] { return State()["connections"].asInt() == 0; }, 20)) << State();
  // An account without connections leaves the list instead of staying in it with a count of 0.
  EXPECT_EQ(State()["accounts"].size(), 0u);
}

// Every line of the daemon's log: UTC time, program[pid], level, words.
void ExpectOneFormat(const std::string& log) {
  // regex_match needs the whole line to fit, so an empty line, or one without text after its
  // level, fails. After the time a line goes on like "rsync[12]: info: text".
  const std::regex line(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z [a-z-]+\\[[0-9]+\\]: "
      "(error|warning|notice|info|debug): .+$");
  std::istringstream lines(log);
  std::string text;
  int count = 0;
  while (std::getline(lines, text)) {
    ++count;
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  // Without a minimum an empty log would pass, as the loop would check nothing.
  EXPECT_GT(count, 3);
}

// rsync's lines reach the daemon's log in the tree's one format, with the
// account that logged in.
TEST_F(ServiceStateTest, RsyncLinesTakeTheTreesLineFormat) {
  SwitchOnWithAlice();
  ASSERT_EQ(BackUpOver(daemon_port_), 0) << ReadFile("rsync.out");
  // The same transfer with a wrong password, to make rsync log a refused login.
  EXPECT_NE(Rsync({"-a", "source/", Url("backup/")}, "wrong"), 0);
  // The log is written by other processes, so the line may come after the client has ended.
  ASSERT_TRUE(Eventually([] { return ReadFile(kLog).find("auth failed") != std::string::npos; },
                         10));
  const std::string log = ReadFile(kLog);
  ExpectOneFormat(log);
  // The pattern starts at the Z that ends the time, so the program's name must follow it directly.
  EXPECT_TRUE(std::regex_search(log, std::regex("Z rsync\\[[0-9]+\\]: info: rsync to NetBackup/"
                                                "backup/ from alice@")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("Z rsync\\[[0-9]+\\]: warning: auth failed")))
      << log;
}

// A login over SSH counts for its account while it runs, and sshd's lines,
// which had no time, come in the same format.
class SshServiceStateTest : public orba_test::SshTest {
 protected:
  // Unlike the other fixture's State, this does not check the answer. A refused call shows up as
  // null data, which the polls take as not there yet.
  Json::Value State() {
    return orba_test::ToAnswer(Client().Get("/appliance/v1/service", Auth())).body["data"];
  }
};

TEST_F(SshServiceStateTest, AnSshLoginCountsForItsAccountAndSshdLinesHaveTheirTime) {
  SwitchOnWithAlice();
  WriteFile("source/large.bin", std::string(8 * 1024 * 1024, 'x'));
  // This transfer reaches the service through SSH with alice's key. The limit again stretches it
  // to about 128 seconds, beyond the 30 seconds of polling.
  pid_t client = Start({"/usr/bin/rsync", "-e", RemoteShell("alice.key"), "--bwlimit=64",
                        "source/large.bin", "alice@127.0.0.1:backup/"},
                       "ssh-rsync.out");
  ASSERT_GT(client, 0);
  ASSERT_TRUE(Eventually(
      [&] {
        Json::Value state = State();
        return state["accounts"].size() == 1 &&
               state["accounts"][0]["name"].asString() == "alice";
      },
      30))
      << State() << Log() << ReadFile("ssh-rsync.out");
  ::kill(client, SIGKILL);
  orba_test::WaitChild(client, 10);
  EXPECT_TRUE(Eventually([&] { return State()["connections"].asInt() == 0; }, 20)) << State();
  // Read once, after the session has ended, so that both checks below see the same text.
  const std::string log = Log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("Z sshd\\[[0-9]+\\]: info: Accepted publickey for alice from 127\\.0\\.0\\.1")))
      << log;
  ExpectOneFormat(log);
}

}  // namespace
