// The rsync account handlers: required parameters, the account error
// mapping, and what list, create, set and delete leave in the account file.
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <string>

#include "api/handlers.h"
#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "support/sandbox_fixture.h"
#include "support/syslog_capture.h"

namespace {

using orba_test::ReadFile;
using orba_test::WriteFile;

const char kAccounts[] = "usr/orba/etc/rsyncd.account";

// What a handler left in its response, copied out so that a test can look at it after the response
// is gone. outcomes counts the answers set, which shows a handler that answered twice or not at
// all.
struct Answer {
  int outcomes;
  bool success;
  int code;
  Json::Value data;
};

// Calls the handlers directly, without the web API host, on a fresh sandbox tree with a small user
// database.
class AccountHandlerTest : public orba_test::SandboxTest {
 protected:
  // Bob's description holds a colon, the separator of this file, and carol's is empty. The numbers
  // in the second field are the ones that account lines begin with.
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("etc/orba/users",
              "alice:1001:local:Alice Liddell\n"
              "bob:1002:local:Bob: the builder\n"
              "carol:1003:ldap:\n");
  }

  // An exception from the handler passes through, and the response is lost with it. Tests that
  // expect a throw therefore build the request and response themselves.
  Answer Call(APIHandler handler, const Json::Value& params) {
    ORBA::APIRequest request(params);
    ORBA::APIResponse response;
    handler(&request, &response);
    return {response.OutcomeCount(), response.IsSuccess(), response.ErrorCode(), response.Data()};
  }

  Answer Create(const std::string& name, const std::string& password) {
    return Call(RsyncAccountCreate_v1, Params(name, password));
  }

  static Json::Value Params(const std::string& name, const std::string& password) {
    Json::Value params;
    params["name"] = name;
    params["password"] = password;
    return params;
  }

  // name_list is made an array before the loop. With no names the member would otherwise be
  // missing altogether, which delete answers with 6701 instead of taking it as an empty list.
  static Json::Value Names(std::initializer_list<const char*> names) {
    Json::Value params;
    params["name_list"] = Json::Value(Json::arrayValue);
    for (const char* name : names) params["name_list"].append(name);
    return params;
  }

  // The names that list answers, in order.
  std::vector<std::string> Listed() {
    // Goes through the list handler rather than the file, since the file's lines begin with the
    // user's number and not the name.
    Answer answer = Call(RsyncAccountList_v1, Json::Value());
    EXPECT_TRUE(answer.success);
    std::vector<std::string> names;
    for (const Json::Value& entry : answer.data["account_list"]) names.push_back(entry["name"].asString());
    return names;
  }
};

// A missing account file counts as no accounts, not as a failure, and account_list is still an
// array rather than null.
TEST_F(AccountHandlerTest, ListWithoutAccountFileIsAnEmptyArray) {
  Answer answer = Call(RsyncAccountList_v1, Json::Value());
  ASSERT_TRUE(answer.success);
  EXPECT_EQ(answer.outcomes, 1);
  EXPECT_TRUE(answer.data["account_list"].isArray());
  EXPECT_EQ(answer.data["account_list"].size(), 0u);
}

// Bob is created first, so the expected order differs from both the alphabet and the user
// database. His description must come back with its colon: it runs to the end of the line and is
// not cut at the next separator.
TEST_F(AccountHandlerTest, ListGivesNamesAndDescriptionsFromTheUserDatabaseInFileOrder) {
  ASSERT_TRUE(Create("bob", "pw-b").success);
  ASSERT_TRUE(Create("alice", "pw-a").success);
  Answer answer = Call(RsyncAccountList_v1, Json::Value());
  ASSERT_TRUE(answer.success);
  Json::Value expected(Json::arrayValue);
  Json::Value bob, alice;
  bob["name"] = "bob";
  bob["description"] = "Bob: the builder";
  alice["name"] = "alice";
  alice["description"] = "Alice Liddell";
  expected.append(bob);
  expected.append(alice);
  EXPECT_EQ(answer.data["account_list"], expected);
}

// The account is created before the fault is set, so there is a file to read and the failure comes
// from the read itself. That sets this case apart from a missing file, which gives an empty list.
TEST_F(AccountHandlerTest, ListFailureAnswers6702) {
  Create("alice", "pw");
  orba_seam::InjectFault("KLIBCFileReadLines", -1, KLIBC_ERR_IO);
  Answer answer = Call(RsyncAccountList_v1, Json::Value());
  EXPECT_EQ(answer.code, 6702);
  EXPECT_TRUE(orba_test::LogContains("ORBA.Core.FileServ.Rsync.cpp:", LOG_ERR));
  EXPECT_TRUE(orba_test::LogContains(" Failed to RsyncAccount::list"));
}

// One way for the store to fail: arrange brings it about, then handler is called with params and
// has to answer code. handler_message is the text expected in the handler's own log line.
struct MappingCase {
  const char* name;
  std::function<void()> arrange;
  APIHandler handler;
  Json::Value params;
  int code;
  const char* handler_message;
};

// The code depends on the step that fails as well as on the cause. Set answers 6705 when loading
// finds no line for the user, but 6702 when the line is gone by the time it is to be changed.
TEST_F(AccountHandlerTest, StoreErrorsAreMappedToWebApiCodes) {
  // Too long for the password to be enciphered, which create answers with 6707.
  const std::string too_long(730, 'x');
  const MappingCase cases[] = {
      {"error code 0", [] { orba_seam::InjectFault("KLIBCFileAddLine", 0, 0); },
       RsyncAccountCreate_v1, Params("alice", "pw"), 6700, "Failed to RsyncAccount::create"},
      {"empty name", [] {}, RsyncAccountCreate_v1, Params("", "pw"), 6701,
       "Failed to RsyncAccount::create"},
      {"no account file", [] {}, RsyncAccountSet_v1, Params("alice", "pw"), 6702,
       "Failed to RsyncAccount::load"},
      {"account file cannot be created", [] { orba_test::RemoveTree("usr/orba/etc"); },
       RsyncAccountCreate_v1, Params("alice", "pw"), 6702, "Failed to RsyncAccount::create"},
      {"unknown user", [] {}, RsyncAccountCreate_v1, Params("mallory", "pw"), 6702,
       "Failed to RsyncAccount::create"},
      {"no line for the user", [this] { Create("bob", "pw"); }, RsyncAccountSet_v1,
       Params("alice", "pw"), 6705, "Failed to RsyncAccount::load"},
      {"account exists", [this] { Create("alice", "pw"); }, RsyncAccountCreate_v1,
       Params("alice", "other"), 6706, "Failed to RsyncAccount::create"},
      {"password cannot be enciphered", [] {}, RsyncAccountCreate_v1, Params("alice", too_long),
       6707, "Failed to RsyncAccount::create"},
      {"line vanishes before the change", [this] {
         // The account has to exist before the fault is set: loading it must succeed so that the
         // handler gets as far as changing the line.
         Create("alice", "pw");
         orba_seam::InjectFault("KLIBCFileSetLine", 0, KLIBC_ERR_NO_LINE);
       },
       RsyncAccountSet_v1, Params("alice", "new"), 6702, "Failed to RsyncAccount::setPassword"},
      {"remove fails", [this] {
         // As above, the fault comes after create. Delete fails in the same platform call as set
         // does, which shows that a removal also goes through KLIBCFileSetLine.
         Create("alice", "pw");
         orba_seam::InjectFault("KLIBCFileSetLine", -1, KLIBC_ERR_IO);
       },
       RsyncAccountDelete_v1, Names({"alice"}), 6702, "Failed to RsyncAccount::remove"},
  };
  // The cases share one sandbox, so each starts by dropping the faults and the account file of the
  // one before. The directory is made again because one case removes it.
  for (const MappingCase& c : cases) {
    orba_seam::ClearFaults();
    orba_test::RemoveTree("usr/orba/etc");
    orba_test::MakeDirs("usr/orba/etc");
    c.arrange();
    // Cleared after arrange, whose own calls may log, so that the lines checked below come from
    // the handler call alone.
    orba_test::ClearLog();
    Answer answer = Call(c.handler, c.params);
    EXPECT_EQ(answer.outcomes, 1) << c.name;
    EXPECT_FALSE(answer.success) << c.name;
    EXPECT_EQ(answer.code, c.code) << c.name;
    EXPECT_TRUE(answer.data.isNull()) << c.name;
    // The store's detail lines come first, the handler's line last.
    const auto lines = orba_test::LogLines();
    // An ASSERT, because back() on an empty vector is undefined. A failure here ends the whole
    // test, not just this case.
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back().priority, LOG_ERR) << c.name;
    // rfind with position 0 looks at the start of the text only, so this asks whether the line
    // begins with the source file's name.
    EXPECT_EQ(lines.back().text.rfind("ORBA.Core.FileServ.Rsync.cpp:", 0), 0u) << c.name;
    EXPECT_NE(lines.back().text.find(c.handler_message), std::string::npos)
        << c.name << ": " << lines.back().text;
  }
}

// An absent parameter is refused by the handler itself and logs nothing. An empty name also gives
// 6701, but comes from the store and leaves an error line, as the mapping test shows.
TEST_F(AccountHandlerTest, MissingParameterAnswers6701WithoutStoreCallOrLogLine) {
  Json::Value name_only, password_only;
  name_only["name"] = "alice";
  password_only["password"] = "pw";
  // Each case sends either nothing or a parameter that does not suffice. Delete gets a name, which
  // must not be taken in place of name_list.
  struct Case {
    const char* name;
    APIHandler handler;
    Json::Value params;
  } cases[] = {
      {"create without parameters", RsyncAccountCreate_v1, Json::Value()},
      {"create without password", RsyncAccountCreate_v1, name_only},
      {"create without name", RsyncAccountCreate_v1, password_only},
      {"set without password", RsyncAccountSet_v1, name_only},
      {"set without name", RsyncAccountSet_v1, password_only},
      {"delete without name_list", RsyncAccountDelete_v1, name_only},
  };
  for (const Case& c : cases) {
    // With recording on, an empty call list shows that the handler refused before it reached the
    // platform.
    orba_seam::RecordCalls(true);
    orba_test::ClearLog();
    Answer answer = Call(c.handler, c.params);
    EXPECT_EQ(answer.code, 6701) << c.name;
    EXPECT_EQ(answer.outcomes, 1) << c.name;
    EXPECT_TRUE(orba_seam::Calls().empty()) << c.name;
    EXPECT_TRUE(orba_test::LogLines().empty()) << c.name;
  }
}

// No such user exists, so create fails with 6702 and the name goes into the log. Its 5000
// characters fit the 8192 bytes of the capture with room for the rest of the line, so a cut found
// here is not the capture's.
TEST_F(AccountHandlerTest, LongArgumentsAreLoggedWhole) {
  const std::string name(5000, 'n');
  Answer answer = Create(name, "pw");
  EXPECT_EQ(answer.code, 6702);
  bool found = false;
  for (const orba_test::LogLine& line : orba_test::LogLines()) {
    // The text searched for holds the whole name and what follows it. A name cut short anywhere
    // would not match, and found would stay false.
    if (line.text.find("Failed to ORBAUserGet() with name (" + name + "). [0x") == std::string::npos)
      continue;
    found = true;
    EXPECT_EQ(line.text.back(), ']') << "the platform error place was cut off";
  }
  EXPECT_TRUE(found);
}

TEST_F(AccountHandlerTest, CreateSetDeleteRound) {
  ASSERT_TRUE(Create("alice", "first").success);
  const std::string created = ReadFile(kAccounts);
  // The line starts with alice's number from the user database, not with her name.
  EXPECT_EQ(created.rfind("1001:", 0), 0u) << created;

  Answer set = Call(RsyncAccountSet_v1, Params("alice", "second"));
  ASSERT_TRUE(set.success);
  EXPECT_TRUE(set.data.isNull());
  const std::string changed = ReadFile(kAccounts);
  // The number stays while the rest of the line differs: set rewrites the password part of the
  // existing line.
  EXPECT_EQ(changed.rfind("1001:", 0), 0u);
  EXPECT_NE(changed, created);

  Answer deleted = Call(RsyncAccountDelete_v1, Names({"alice"}));
  ASSERT_TRUE(deleted.success);
  EXPECT_TRUE(Listed().empty());
}

// Success with an unchanged file, byte for byte: an empty list is a valid request, unlike a
// missing one.
TEST_F(AccountHandlerTest, DeleteEmptyArrayRemovesNothing) {
  Create("alice", "pw");
  const std::string before = ReadFile(kAccounts);
  Answer answer = Call(RsyncAccountDelete_v1, Names({}));
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(ReadFile(kAccounts), before);
}

// The names are taken in order and nothing is rolled back. Alice is gone when the empty name ends
// the call with 6702, and bob, who comes after it, is still there.
TEST_F(AccountHandlerTest, DeleteStopsAtAnEmptyNameKeepingWhatFollows) {
  Create("alice", "pw");
  Create("bob", "pw");
  orba_test::ClearLog();
  Answer answer = Call(RsyncAccountDelete_v1, Names({"alice", "", "bob"}));
  EXPECT_EQ(answer.code, 6702);
  EXPECT_TRUE(orba_test::LogContains(" Failed to get empty name", LOG_ERR));
  EXPECT_EQ(Listed(), std::vector<std::string>{"bob"});
}

// The first alice removes the line, so the second finds none and gives 6705. The error does not
// bring the account back; bob shows that the other lines were left alone.
TEST_F(AccountHandlerTest, DeleteSameNameTwiceAnswers6705ForTheSecond) {
  Create("alice", "pw");
  Create("bob", "pw");
  Answer answer = Call(RsyncAccountDelete_v1, Names({"alice", "alice"}));
  EXPECT_EQ(answer.code, 6705);
  EXPECT_EQ(Listed(), std::vector<std::string>{"bob"});
}

// The kind of value is checked before the store is called. The string and the object both name
// alice, an account that exists, so a handler that accepted either could delete her.
TEST_F(AccountHandlerTest, NameListThatIsNotAnArrayIsRefusedBeforeAnyAccountIsTouched) {
  Create("alice", "pw");
  const std::string before = ReadFile(kAccounts);
  Json::Value object;
  object["name"] = "alice";
  const Json::Value not_arrays[] = {Json::Value("alice"), Json::Value(7), object, Json::Value(),
                                    Json::Value(true)};
  for (const Json::Value& value : not_arrays) {
    Json::Value params;
    params["name_list"] = value;
    // Switched on after Create has run, since the expectation below is about the delete call
    // alone.
    orba_seam::RecordCalls(true);
    Answer answer = Call(RsyncAccountDelete_v1, params);
    EXPECT_EQ(answer.code, 6701) << value.toStyledString();
    EXPECT_TRUE(orba_seam::Calls().empty()) << value.toStyledString();
    EXPECT_EQ(ReadFile(kAccounts), before);
  }
}

// JsonCpp throws LogicError when an object or an array is asked for as a string. The handlers let
// it pass, so no answer is set and the caller has to deal with the exception.
TEST_F(AccountHandlerTest, ParameterWithoutTextFormThrowsBeforeAnythingIsWritten) {
  Create("alice", "pw");
  const std::string before = ReadFile(kAccounts);
  Json::Value object(Json::objectValue);
  object["x"] = 1;

  Json::Value create = Params("bob", "pw");
  create["name"] = object;
  Json::Value set = Params("alice", "pw");
  set["password"] = Json::Value(Json::arrayValue);
  // Alice, a valid name, stands before the object. That she is still in the file afterwards shows
  // that delete converts the whole list before it removes the first account.
  Json::Value remove = Names({"alice"});
  remove["name_list"].append(object);

  for (auto [handler, params] : {std::pair{RsyncAccountCreate_v1, create},
                                 std::pair{RsyncAccountSet_v1, set},
                                 std::pair{RsyncAccountDelete_v1, remove}}) {
    // Built here rather than through Call, because the response must still be there after the
    // throw to show that it holds no outcome.
    ORBA::APIRequest request(params);
    ORBA::APIResponse response;
    EXPECT_THROW(handler(&request, &response), Json::LogicError);
    EXPECT_EQ(response.OutcomeCount(), 0);
    EXPECT_EQ(ReadFile(kAccounts), before);
  }
}

}  // namespace

namespace {

// A JSON text holding a NUL is not the text the platform would see: every
// method answers 6701 and leaves the file as it was.
TEST_F(AccountHandlerTest, TextHoldingANulAnswers6701WritingNothing) {
  ASSERT_TRUE(Create("alice", "kept").success);
  const std::string before = ReadFile(kAccounts);
  Json::Value list;
  list["name_list"] = Json::Value(Json::arrayValue);
  // The length is given because a plain C string would end at the NUL: 5 letters, the NUL and 3
  // letters make 9. Cut to "alice" it would name an existing account, and the delete would
  // succeed.
  list["name_list"].append(std::string("alice\0zzz", 9));
  // The lengths count the NUL: "alice", NUL and "mallory" make 5 + 1 + 7 = 13. A password that
  // starts with a NUL would look empty to code that reads it as a C string.
  struct Case {
    const char* name;
    APIHandler handler;
    Json::Value params;
  } cases[] = {
      {"create, name", RsyncAccountCreate_v1, Params(std::string("alice\0mallory", 13), "pw")},
      {"create, password", RsyncAccountCreate_v1, Params("bob", std::string("\0secret", 7))},
      {"set, name", RsyncAccountSet_v1, Params(std::string("alice\0x", 7), "pw")},
      {"set, password", RsyncAccountSet_v1, Params("alice", std::string("\0secret", 7))},
      {"delete", RsyncAccountDelete_v1, list},
  };
  for (const Case& c : cases) {
    Answer answer = Call(c.handler, c.params);
    EXPECT_EQ(answer.outcomes, 1) << c.name;
    EXPECT_EQ(answer.code, 6701) << c.name;
    EXPECT_EQ(ReadFile(kAccounts), before) << c.name;
  }
  // Alice is still listed although three of the cases begin with her name.
  EXPECT_EQ(Listed(), std::vector<std::string>{"alice"});
}

}  // namespace

namespace {

// Credentials the rsync daemon can never log in with are refused with 6701
// and nothing written: a password holding a line break (its secrets are a
// file of lines), and a create for a user whose name cannot stand in a
// secrets line or in the client's login line. Names the daemon takes, odd
// as they look, keep working, and an existing account keeps its password.
TEST_F(AccountHandlerTest, CredentialsTheDaemonCannotUseAnswer6701WritingNothing) {
  // The odd names are real users here, so a refusal comes from the check of the name and not from
  // a failed look-up, which would give 6702.
  WriteFile("etc/orba/users",
            "alice:1001:local:Alice\n"
            "@ops:1010:local:a group's sign\n"
            "al ice:1011:local:a blank\n"
            "#hash:1012:local:a comment's sign\n"
            "-dash:1013:local:\n"
            "x@y,z.w_v:1014:local:\n");
  ASSERT_TRUE(Create("alice", "kept").success);
  const std::string before = ReadFile(kAccounts);
  // The names with a colon, a tab and DEL are not in the user database. They still give 6701 and
  // not the 6702 of an unknown user, so the name is checked before it is looked up.
  struct Case {
    const char* name;
    APIHandler handler;
    Json::Value params;
  } cases[] = {
      {"create, password with a line feed", RsyncAccountCreate_v1, Params("-dash", "new\nline")},
      {"create, password with a carriage return", RsyncAccountCreate_v1, Params("-dash", "pw\r")},
      {"set, password with a line feed", RsyncAccountSet_v1, Params("alice", "a\nb")},
      {"set, password with a carriage return", RsyncAccountSet_v1, Params("alice", "\rpw")},
      {"create, leading @", RsyncAccountCreate_v1, Params("@ops", "pw")},
      {"create, a blank", RsyncAccountCreate_v1, Params("al ice", "pw")},
      {"create, leading #", RsyncAccountCreate_v1, Params("#hash", "pw")},
      {"create, a colon", RsyncAccountCreate_v1, Params("al:ice", "pw")},
      {"create, a tab", RsyncAccountCreate_v1, Params("al\tice", "pw")},
      {"create, DEL", RsyncAccountCreate_v1, Params("al\x7f", "pw")},
  };
  // The cases share one account file, so anything written by one also fails the comparison in
  // those after it.
  for (const Case& c : cases) {
    Answer answer = Call(c.handler, c.params);
    EXPECT_EQ(answer.outcomes, 1) << c.name;
    EXPECT_EQ(answer.code, 6701) << c.name;
    EXPECT_EQ(ReadFile(kAccounts), before) << c.name;
  }
  EXPECT_EQ(Listed(), std::vector<std::string>{"alice"});

  // A leading dash is allowed in a name, and so are blanks and colons in a password. The same user
  // was refused above because of the line breaks in the password alone.
  EXPECT_TRUE(Create("-dash", "pw with blanks: and colons").success);
  EXPECT_TRUE(Create("x@y,z.w_v", "pw").success);
  // New accounts are added at the end, so the list follows the order of creation.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"alice", "-dash", "x@y,z.w_v"}));
}

}  // namespace
