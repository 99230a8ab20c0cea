// The rsync account API through the host over real HTTP: the round a user
// makes, a parameter of the wrong type, and many clients at once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rsync_account/rsync_account.h"
#include "support/account_lines.h"
#include "support/host_process.h"

namespace {

using orba_test::Answer;
using orba_test::JsonText;
using orba_test::ReadFile;

const char kApi[] = "ORBA.Core.FileServ.Rsync.Account";
const char kAccounts[] = "usr/orba/etc/rsyncd.account";

class AccountHttpTest : public orba_test::HostTest {
 protected:
  // Only the user database is written here, not the account file, so each test starts with two
  // known users and no accounts.
  void SetUp() override {
    orba_test::HostTest::SetUp();
    orba_test::WriteFile("etc/orba/users",
                         "alice:1001:local:Alice Liddell\n"
                         "bob:1002:domain:Bob, from the domain\n");
  }

  Answer Account(const std::string& method, httplib::Params params = {}) {
    return PostForm(Call(kApi, "1", method, std::move(params)));
  }

  Answer Create(const std::string& name, const std::string& password) {
    return Account("create", {{"name", JsonText(name)}, {"password", JsonText(password)}});
  }
  Answer Set(const std::string& name, const std::string& password) {
    return Account("set", {{"name", JsonText(name)}, {"password", JsonText(password)}});
  }
  // Takes raw JSON, unlike the helpers above, so that a test can also send a list that is
  // malformed for the method.
  Answer Delete(const std::string& names_json) {
    return Account("delete", {{"name_list", names_json}});
  }

  static std::string PasswordOf(const std::string& name) {
    RsyncAccount account;
    std::string password;
    if (!account.load(name) || !account.getPassword(password)) return "<none>";
    return password;
  }
};

TEST_F(AccountHttpTest, CreateListSetDeleteRound) {
  Answer listed = Account("list");
  ASSERT_TRUE(listed.Ok());
  // No account file exists yet; listing must still succeed, with an empty list.
  EXPECT_EQ(listed.body["data"]["account_list"].size(), 0u);

  ASSERT_TRUE(Create("bob", "first pass").Ok());
  listed = Account("list");
  ASSERT_TRUE(listed.Ok());
  ASSERT_EQ(listed.body["data"]["account_list"].size(), 1u);
  EXPECT_EQ(listed.body["data"]["account_list"][0]["name"], "bob");
  EXPECT_EQ(listed.body["data"]["account_list"][0]["description"], "Bob, from the domain");
  EXPECT_EQ(PasswordOf("bob"), "first pass");

  Answer set = Set("bob", "second pass");
  ASSERT_TRUE(set.Ok());
  EXPECT_TRUE(set.body["data"].isNull());
  EXPECT_EQ(PasswordOf("bob"), "second pass");

  ASSERT_TRUE(Delete("[\"bob\"]").Ok());
  listed = Account("list");
  ASSERT_TRUE(listed.Ok());
  EXPECT_EQ(listed.body["data"]["account_list"].size(), 0u);
}

TEST_F(AccountHttpTest, ModuleErrorsComeBackWithTheirCodes) {
  // Must come before the first create, which makes the file: from then on a user without a line
  // gives 6705, as for bob below.
  EXPECT_EQ(Set("alice", "pw").Code(), 6702);  // no account file yet
  ASSERT_TRUE(Create("alice", "pw").Ok());
  Answer again = Create("alice", "pw");
  // An error from the module travels in the body of a normal 200 answer, whereas a parameter of
  // the wrong type gives status 400.
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.body["success"].asBool());
  EXPECT_EQ(again.Code(), 6706);
  EXPECT_EQ(Set("bob", "pw").Code(), 6705);
  EXPECT_EQ(Account("create", {{"name", JsonText("bob")}}).Code(), 6701);
  EXPECT_EQ(Delete("\"alice\"").Code(), 6701);  // not an array
}

TEST_F(AccountHttpTest, WrongTypeParameterIsRefusedAndWritesNothing) {
  ASSERT_TRUE(Create("alice", "pw").Ok());
  // The file is compared as a whole after each case. In the delete case a valid "alice" stands
  // before the bad element, so an unchanged file shows that the list is refused before any
  // deletion is made.
  const std::string before = ReadFile(kAccounts);
  struct Case {
    const char* name;
    std::string method;
    httplib::Params params;
    const char* field;  // named by error.reason
  } cases[] = {
      {"name an object", "create", {{"name", "{\"a\":1}"}, {"password", JsonText("pw")}},
       "name"},
      {"password an array", "set", {{"name", JsonText("alice")}, {"password", "[1]"}},
       "password"},
      {"element an object", "delete", {{"name_list", "[\"alice\", {}]"}}, "name_list"},
  };
  for (const Case& c : cases) {
    Answer answer = Account(c.method, c.params);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.Code(), 108) << c.name;
    EXPECT_EQ(answer.body["error"]["reason"].asString(),
              "parameter \"" + std::string(c.field) +
                  "\" has a JSON type the method cannot convert")
        << c.name;
    EXPECT_EQ(ReadFile(kAccounts), before) << c.name;
  }
  // The host goes on serving.
  EXPECT_EQ(PasswordOf("alice"), "pw");
  EXPECT_TRUE(Account("list").Ok());
}

TEST_F(AccountHttpTest, ManyClientsAtOnceEndWithExactlyTheExpectedLines) {
  const int kUsers = 48;
  const int kClients = 8;
  std::ostringstream users;
  // Replaces alice and bob; user i gets uid 5000 + i, from which the expected lines are worked out
  // below.
  for (int i = 0; i < kUsers; ++i) users << "user" << i << ":" << 5000 + i << ":local:\n";
  orba_test::WriteFile("etc/orba/users", users.str());

  // Each client creates its users, changes every password, and deletes the
  // users with an odd number.
  std::vector<std::thread> clients;
  // One counter per client, sized before the threads start, so each thread writes only its own
  // element and needs no lock.
  std::vector<int> failures(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value because the loop goes on changing c; everything
    // captured by reference outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      // Stepping by the number of clients gives each one 6 users of its own: client 1 takes 1, 9,
      // 17, 25, 33 and 41. As the step is even, odd clients delete all their users and even
      // clients none.
      for (int i = c; i < kUsers; i += kClients) {
        const std::string name = "user" + std::to_string(i);
        if (!Create(name, "old-" + name).Ok()) ++failures[c];
        if (!Set(name, "new-" + name).Ok()) ++failures[c];
        if (i % 2 == 1 && !Delete("[" + JsonText(name) + "]").Ok()) ++failures[c];
      }
    });
  }
  // The counters and the file are final only once every client has finished.
  for (std::thread& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], 0) << "client " << c;

  // Exactly the even users' lines, each whole, each with its newest password.
  std::set<std::string> uids;
  // A fatal failure inside the helper only leaves the helper; the macro makes it end this test
  // too, before uids is used.
  ASSERT_NO_FATAL_FAILURE(orba_test::ReadAccountUids(ReadFile(kAccounts), &uids));
  std::set<std::string> expected;
  // The 24 even users remain, uids 5000, 5002 and so on up to 5046.
  for (int i = 0; i < kUsers; i += 2) expected.insert(std::to_string(5000 + i));
  EXPECT_EQ(uids, expected);
  for (int i = 0; i < kUsers; i += 2) {
    const std::string name = "user" + std::to_string(i);
    EXPECT_EQ(PasswordOf(name), "new-" + name);
  }
}

}  // namespace
