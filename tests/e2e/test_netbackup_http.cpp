// The network backup settings changed through the host's own call, over
// real HTTP: all keys of a body stored or none, with the admin command's
// ranges and words, read back with the admin command; the token and the
// body's form checked before anything is stored.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "support/rsyncd_test.h"

namespace {

using orba_test::Answer;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kPath[] = "/appliance/v1/netbackup";
const char kSettings[] = "etc/orba/netbackup.conf";

class NetBackupHttpTest : public orba_test::RsyncdTest {
 protected:
  // The file starts with known bytes, which the refusal tests compare whole. 30 is a value no test
  // sends, so a stored 7, 8, 9 or 10 can't be mistaken for it.
  void SetUp() override {
    orba_test::RsyncdTest::SetUp();
    WriteFile(kSettings, "versions=yes\nkeep_daily_days=30\n");
  }

  // The headers are the caller's, so a test can leave out the token or add another Host.
  Answer Change(const std::string& body, const httplib::Headers& headers) {
    return orba_test::ToAnswer(Client().Post(kPath, headers, body, "application/json"));
  }
  Answer Change(const std::string& body) { return Change(body, Auth()); }

  // Stdin is /dev/null so the command can't wait for input, and stderr is joined to stdout because
  // the refusal test compares the complete output.
  orba_test::CommandResult Admin(const std::string& args) {
    return orba_test::RunShell(std::string(ORBA_SANDBOX_BINARY) + " --root '" + root() + "' " +
                               args + " </dev/null 2>&1");
  }

  // Uses EXPECT since gtest's ASSERT macros work only in functions returning void; after a failure
  // the test goes on with whatever was parsed.
  Json::Value Shown() {
    orba_test::CommandResult shown = Admin("--json netbackup show");
    EXPECT_EQ(shown.status, 0) << shown.output;
    return orba_test::ParseJson(shown.output)["settings"];
  }
};

TEST_F(NetBackupHttpTest, StoresEveryKeyOfTheBodyAndTheCommandReadsThemBack) {
  // Switches are sent in both forms, true and "no"; the command must read the second back as
  // false. Zero hours is the low end of the range and must count as a set value, not as a missing
  // one.
  Answer set = Change(R"({"own_folders": true, "versions": "no", "keep_all_hours": 0,
                          "keep_daily_days": 7, "keep_monthly_months": 1200,
                          "low_space_percent": 25})");
  ASSERT_TRUE(set.Ok()) << set.body;
  const Json::Value& data = set.body["data"];
  EXPECT_EQ(data["settings"]["own_folders"]["value"], true);
  EXPECT_EQ(data["settings"]["keep_daily_days"]["value"], 7);
  EXPECT_EQ(data["settings"]["keep_daily_days"]["min"], 0);
  EXPECT_EQ(data["settings"]["keep_daily_days"]["max"], 3660);
  EXPECT_FALSE(data["waits_for_restart"].asBool());
  EXPECT_EQ(data["applies"], "stored; the service applies it when it is next switched on");
  EXPECT_TRUE(data["own_folders_switch"].isNull()) << "the share has no folder to tell of";

  const Json::Value shown = Shown();
  // Values are held as Json::Value so that one table can mix booleans and numbers and compare both
  // with the parsed output.
  const struct {
    const char* key;
    Json::Value value;
  } stored[] = {{"own_folders", true},       {"versions", false},
                {"keep_all_hours", 0},       {"keep_daily_days", 7},
                {"keep_monthly_months", 1200}, {"low_space_percent", 25}};
  for (const auto& s : stored) {
    EXPECT_EQ(shown[s.key]["value"], s.value) << s.key;
    EXPECT_EQ(shown[s.key]["source"], "set") << s.key;
  }
  // The call's answer is the settings as the GET gives them, and more.
  Answer read = orba_test::ToAnswer(Client().Get(kPath, Auth()));
  ASSERT_TRUE(read.Ok()) << read.body;
  EXPECT_EQ(read.body["data"]["settings"], data["settings"]);

  // A key left out keeps what the file has.
  ASSERT_TRUE(Change(R"({"versions": true})").Ok());
  EXPECT_EQ(Shown()["versions"]["value"], true);
  // 7 comes from the first call, not from the 30 of SetUp, so the second call changed just its own
  // key.
  EXPECT_EQ(Shown()["keep_daily_days"]["value"], 7);
}

// A refused change stores nothing, and says what the admin command says for
// the same settings.
TEST_F(NetBackupHttpTest, ARefusalStoresNothingAndSaysWhatTheCommandSays) {
  const std::string before = ReadFile(kSettings);
  // A valid keep_daily_days=8 or versions=false stands before the bad key in several cases, so
  // storing key by key would change the file. 18446744073709551615 is the largest unsigned 64-bit
  // number: it must be refused by range, not wrapped to -1 or cut to a smaller number on the way.
  const struct {
    const char* body;
    const char* arguments;  // the same change for netbackup set
    const char* says;
  } cases[] = {
      {R"({"keep_daily_days": 8, "keep_all_hours": 8761})",
       "keep_daily_days=8 keep_all_hours=8761", "0..8760"},
      {R"({"keep_daily_days": 8, "low_space_percent": -1})",
       "keep_daily_days=8 low_space_percent=-1", "0..99"},
      {R"({"keep_daily_days": 8, "low_space_percent": 100})",
       "keep_daily_days=8 low_space_percent=100", "0..99"},
      {R"({"keep_all_hours": 18446744073709551615})", "keep_all_hours=18446744073709551615",
       "0..8760"},
      {R"({"own_folders": "maybe"})", "own_folders=maybe", "yes or no"},
      {R"({"keep_daily_days": true})", "keep_daily_days=true", "'true' is no value"},
      {R"({"versions": false, "colour": "blue"})", "versions=no colour=blue",
       "unknown setting 'colour'"},
  };
  for (const auto& c : cases) {
    Answer refused = Change(c.body);
    // 409 is for a body of the right form whose settings are refused; a body of the wrong form
    // gets 400 in the next test.
    EXPECT_EQ(refused.status, 409) << c.body << ": " << refused.body;
    EXPECT_EQ(refused.Code(), 109) << c.body;
    const std::string reason = refused.body["error"]["reason"].asString();
    EXPECT_NE(reason.find(c.says), std::string::npos) << c.body << ": " << reason;
    orba_test::CommandResult admin = Admin(std::string("netbackup set ") + c.arguments);
    EXPECT_EQ(admin.status, 1) << c.arguments;
    // The output must be the host's reason with only the program's prefix and a newline around it,
    // so any rewording on one side fails here.
    EXPECT_EQ(admin.output, "orba-sandbox: " + reason + "\n") << c.arguments;
    // Checked after both the call and the command have been refused, so it covers the two of them.
    EXPECT_EQ(ReadFile(kSettings), before) << c.body;
  }
}

TEST_F(NetBackupHttpTest, AWrongBodyOrNoTokenStoresNothing) {
  const std::string before = ReadFile(kSettings);
  // The body without a token is otherwise valid, so only the token can cause its 401. The key
  // given twice must be refused, not settled by taking the last value. The padded body gets 413
  // for its size, before its unknown key "pad" can matter.
  const struct {
    const char* name;
    std::string body;
    bool with_token;
    int status;
  } cases[] = {
      {"no token", R"({"versions": false})", false, 401},
      {"not an object", R"(["versions"])", true, 400},
      {"no setting", "{}", true, 400},
      {"a key twice", R"({"versions": false, "versions": true})", true, 400},
      {"null", R"({"versions": null})", true, 400},
      {"an array", R"({"keep_daily_days": [7]})", true, 400},
      {"a fraction", R"({"keep_daily_days": 1.5})", true, 400},
      {"broken", R"({"versions": fal)", true, 400},
      {"too large", R"({"versions": false, "pad": ")" + std::string(70000, 'x') + "\"}", true,
       413},
  };
  for (const auto& c : cases) {
    Answer answer = Change(c.body, c.with_token ? Auth() : httplib::Headers());
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_FALSE(answer.body["success"].asBool()) << c.name;
    EXPECT_EQ(ReadFile(kSettings), before) << c.name;
  }
  // The token is kept and the body is valid, so the 403 can come only from the Host header.
  httplib::Headers other_host = Auth();
  other_host.emplace("Host", "example.com");
  EXPECT_EQ(Change(R"({"versions": false})", other_host).status, 403);
  EXPECT_EQ(ReadFile(kSettings), before);
}

// With the service on, the running daemon keeps its settings: the answer
// says a change waits for the next start, as the admin command does.
TEST_F(NetBackupHttpTest, WithTheServiceOnAChangeWaitsForTheNextStart) {
  // Must come before the change: with the service off, as in the first test, waits_for_restart is
  // false.
  SwitchOnWithAlice();
  Answer set = Change(R"({"keep_daily_days": 9})");
  ASSERT_TRUE(set.Ok()) << set.body;
  EXPECT_TRUE(set.body["data"]["waits_for_restart"].asBool());
  const std::string applies = set.body["data"]["applies"].asString();
  EXPECT_NE(applies.find("keeps its settings until it is next started"), std::string::npos)
      << applies;
  EXPECT_TRUE(set.body["data"]["own_folders_switch"].isNull()) << "own folders kept as they were";
  orba_test::CommandResult admin = Admin("netbackup set keep_daily_days=10");
  // The host's text begins with "stored; ", which is cut off here; the rest must appear word for
  // word in the command's output.
  EXPECT_NE(admin.output.find(applies.substr(std::string("stored; ").size())), std::string::npos)
      << admin.output;
  EXPECT_EQ(Shown()["keep_daily_days"]["value"], 10);

  // Switching own folders says what becomes of what the shared folder holds,
  // as the command does.
  WriteFile("volume1/NetBackup/laptop-2025.tar", "old\n");
  Answer switched = Change(R"({"own_folders": true})");
  ASSERT_TRUE(switched.Ok()) << switched.body;
  const std::string words = switched.body["data"]["own_folders_switch"].asString();
  // rfind with position 0 looks only at the start, so the text must begin with these words.
  EXPECT_EQ(words.rfind("nothing is moved", 0), 0u) << words;
  EXPECT_NE(words.find("laptop-2025.tar"), std::string::npos) << words;
  // Own folders go back to no first, because the text is given only for a real switch: setting yes
  // again would have nothing to tell, as the null answer to the repeated call below shows.
  ASSERT_EQ(Admin("netbackup set own_folders=no").status, 0);
  EXPECT_NE(Admin("netbackup set own_folders=yes").output.find("orba-sandbox: " + words + "\n"),
            std::string::npos);
  EXPECT_TRUE(Change(R"({"own_folders": true})").body["data"]["own_folders_switch"].isNull());
  // The old file is still in the shared folder with its content after all the switches, as the
  // words promised.
  EXPECT_EQ(ReadFile("volume1/NetBackup/laptop-2025.tar"), "old\n");
}

}  // namespace
