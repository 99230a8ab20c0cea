// The rsync account store through the module's exported class: the object,
// the line format and key matching, every failure with its code, the
// password round trip, removal by list and by kind, and its log lines.
#include <gtest/gtest.h>
#include <cctype>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "rsync_account/rsync_account.h"
#include "support/process_race.h"
#include "support/sandbox_fixture.h"
#include "support/syslog_capture.h"

namespace {

using orba_test::FileExists;
using orba_test::ReadFile;
using orba_test::WriteFile;

// Exercises an account store whose file holds one line per account: the uid, a colon and the
// Base64 of the enciphered password. Each test starts in a sandbox with a fresh user table, makes
// or writes account lines, runs an operation, and compares its answer with the object's error code
// and identity, the file's text and the log. Faults injected by function name force platform
// failures, and recorded calls show which steps were reached and what was freed.
const char kAccounts[] = "usr/orba/etc/rsyncd.account";
const char kUsers[] = "etc/orba/users";
// Columns are name, uid, kind and description. The rows are chosen for their edges: bob's
// description contains the separator itself, carol's is empty, the uid of u12 is a prefix of that
// of u123, and max has the largest 32-bit uid.
const char kUserTable[] =
    "alice:1000:local:Alice Liddell\n"
    "bob:1001:domain:Bob: the builder\n"
    "carol:1002:ldap:\n"
    "u12:12:local:Twelve\n"
    "u123:123:local:One two three\n"
    "max:4294967295:ldap:Largest uid\n";

// getError() answers an int that holds either one of the store's own ERR_ACCOUNT_ values or a
// platform code passed through, so the platform codes are cast once here for comparison.
constexpr int kNoUser = static_cast<int>(KLIBC_ERR_NO_USER);
constexpr int kUserDb = static_cast<int>(KLIBC_ERR_USER_DB);
constexpr int kNoLine = static_cast<int>(KLIBC_ERR_NO_LINE);
constexpr int kIo = static_cast<int>(KLIBC_ERR_IO);
constexpr int kLock = static_cast<int>(KLIBC_ERR_LOCK);

// A final newline adds no element and an empty text gives no lines, while an empty line in the
// middle is kept as "". Comparing the result therefore doesn't show whether the last line ended in
// a newline; tests that care compare ReadFile() instead.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> AccountLines() { return Lines(ReadFile(kAccounts)); }

bool AllDigits(const std::string& text) {
  // Without this an empty text would pass, and IsStoreLine would accept a log line that has
  // nothing where its line number belongs.
  if (text.empty()) return false;
  // Read as unsigned char because std::isdigit is undefined for negative values other than EOF,
  // which bytes above 127 can be as plain char.
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// True when text is "rsync_account.cpp:<line> " followed by message and, for
// a platform failure, " [<code> <file>:<line>]".
bool IsStoreLine(const std::string& text, const std::string& message, const char* code) {
  const std::string prefix = "rsync_account.cpp:";
  size_t space = text.find(' ');
  // The order matters: the prefix has no blank, so once it has matched, the first blank lies at or
  // after its end and the length passed to substr cannot wrap. In "rsync_account.cpp:57 Bad
  // Parameter." the prefix is 18 long and the blank is at 20, which leaves "57".
  if (text.compare(0, prefix.size(), prefix) != 0 || space == std::string::npos ||
      !AllDigits(text.substr(prefix.size(), space - prefix.size()))) {
    return false;
  }
  std::string rest = text.substr(space + 1);
  // Without a code the rest must equal the message exactly, so leaving the code out also asserts
  // that no platform suffix was logged.
  if (code == nullptr) return rest == message;
  std::string head = message + " [" + code + " ";
  // A rest that merely equals head ends in head's blank and fails the bracket test, so past this
  // line there is at least the closing bracket to subtract below.
  if (rest.compare(0, head.size(), head) != 0 || rest.back() != ']') return false;
  std::string where = rest.substr(head.size(), rest.size() - head.size() - 1);
  // The last colon is the one before the line number, so a file name with a colon in it would
  // still split correctly.
  size_t colon = where.rfind(':');
  return colon != std::string::npos && colon > 0 &&
         where.find(' ') == std::string::npos && AllDigits(where.substr(colon + 1));
}

// True when the store logged message (with the platform suffix for code,
// when given) at priority.
bool Logged(int priority, const std::string& message, const char* code = nullptr) {
  // Searches everything captured so far, not just the latest operation. A test that must tie a
  // message to one step has to call ClearLog() before it.
  for (const orba_test::LogLine& line : orba_test::LogLines()) {
    if (line.priority == priority && IsStoreLine(line.text, message, code)) return true;
  }
  return false;
}

bool IsBase64(const std::string& text) {
  // Finds where the padding starts: "QQ==" has end 1 and a padding of 2, which is the most
  // allowed. A text of nothing but '=' gives npos and is refused, and an '=' before end fails the
  // character test in the loop.
  size_t end = text.find_last_not_of('=');
  if (text.empty() || end == std::string::npos || text.size() - end - 1 > 2) return false;
  for (size_t i = 0; i <= end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return text.size() % 4 == 0;
}

// The store logs its path with a leading "./", unlike kAccounts, and the log comparisons are
// literal.
const std::string kPath = "./usr/orba/etc/rsyncd.account";

// What an object is set to before an operation and compared with after it, to show whether a
// failure changed any field.
struct Identity {
  unsigned int uid;
  const char* name;
  const char* desc;
};

const Identity kFresh = {0, "", ""};
// Uid 77 is in neither the user table nor an account file, so a field filled in by a lookup stands
// out against it.
const Identity kPrior = {77, "prior", "Prior desc"};
const Identity kAlice = {1000, "alice", "Alice Liddell"};
const Identity kBob = {1001, "bob", "Bob: the builder"};  // a user without a line

// Goes through setAccount() rather than load(), so an object can hold a user who has no line, as
// kBob does. Its error code starts at 0.
RsyncAccount With(const Identity& who) {
  RsyncAccount account;
  account.setAccount(who.uid, who.name, who.desc);
  return account;
}

// The last argument names the case or step, since many callers run this inside a loop over a
// table.
void ExpectIdentity(const RsyncAccount& account, const Identity& who, const std::string& why) {
  EXPECT_EQ(account.getUid(), who.uid) << why;
  EXPECT_EQ(account.getName(), who.name) << why;
  EXPECT_EQ(account.getDesc(), who.desc) << why;
}

class RsyncAccountTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    // The base comes first because the user table is written at a relative path inside its
    // sandbox. No account file is made here; a test that needs one creates or writes it.
    SandboxTest::SetUp();
    WriteFile(kUsers, kUserTable);
  }

  // Creates accounts through the store; asserts each worked.
  static void Create(const std::string& name, const std::string& password) {
    RsyncAccount account;
    // ASSERT returns from this helper only, so the calling test carries on after a failed create.
    ASSERT_TRUE(account.create(name, password)) << name;
  }

  // Reads through a new object, so the answer comes from the file and not from anything the tested
  // object remembers. It uses EXPECT because ASSERT needs a void function; on failure the caller
  // gets whatever was left in the string.
  static std::string PasswordOf(const std::string& name) {
    RsyncAccount account;
    std::string password = "<unset>";
    EXPECT_TRUE(account.load(name)) << name;
    EXPECT_TRUE(account.getPassword(password)) << name;
    return password;
  }
};

// ---- The object -------------------------------------------------------

TEST_F(RsyncAccountTest, NewObjectIsEmptyAndFailsBeforeTouchingTheFile) {
  RsyncAccount account;
  ExpectIdentity(account, kFresh, "new");
  EXPECT_EQ(account.getError(), 0);

  // Recording covers the three calls below, so the empty call list at the end shows that an object
  // without an identity is refused ahead of any recorded platform call.
  orba_seam::RecordCalls(true);
  std::string password = "untouched";
  EXPECT_FALSE(account.getPassword(password));
  EXPECT_FALSE(account.setPassword("pw"));
  EXPECT_FALSE(account.remove());
  EXPECT_EQ(account.getError(), ERR_ACCOUNT_BAD_PARAMETER);
  EXPECT_EQ(password, "untouched");
  EXPECT_TRUE(orba_seam::Calls().empty());
  EXPECT_TRUE(Logged(LOG_ERR, "Bad Parameter."));
}

TEST_F(RsyncAccountTest, CopyAndAssignmentCarryEveryFieldAndShareNothing) {
  RsyncAccount source;
  std::string password;
  // Fails on purpose, to give the source a non-zero error code that the copies must carry along.
  ASSERT_FALSE(source.getPassword(password));
  source.setAccount(5, "name", "desc");

  RsyncAccount copy(source);
  RsyncAccount assigned;
  assigned = source;
  // Changing the source after both copies were made shows that they hold their own strings and
  // uid.
  source.setAccount(6, "other", "changed");
  for (const RsyncAccount* a : {&copy, &assigned}) {
    ExpectIdentity(*a, {5, "name", "desc"}, "copy");
    EXPECT_EQ(a->getError(), ERR_ACCOUNT_BAD_PARAMETER);
  }
  assigned = assigned;
  ExpectIdentity(assigned, {5, "name", "desc"}, "self-assigned");
}

TEST_F(RsyncAccountTest, LaterSuccessNeverClearsAnEarlierError) {
  // Error codes stick: a success leaves the last failure's code in place. getError() therefore
  // says something about an operation only when that operation has just answered false.
  RsyncAccount account;
  std::string password;
  ASSERT_FALSE(account.getPassword(password));
  ASSERT_TRUE(account.create("alice", "one"));
  ASSERT_TRUE(account.setPassword("two"));
  ASSERT_TRUE(account.load("alice"));
  ASSERT_TRUE(account.getPassword(password));
  EXPECT_EQ(account.getError(), ERR_ACCOUNT_BAD_PARAMETER);

  // A new failure does replace the old code: ERR_ACCOUNT_BAD_PARAMETER gives way to kNoUser, which
  // then outlasts the load and the removal that succeed.
  ASSERT_FALSE(account.load("nobody"));
  ASSERT_TRUE(account.load(1000u));
  ASSERT_TRUE(account.remove());
  EXPECT_EQ(account.getError(), kNoUser);
}

// ---- Round trip -------------------------------------------------------

TEST_F(RsyncAccountTest, CreateStoresOneLineThatReadsBack) {
  struct Case {
    const char* name;
    std::string password;
  } cases[] = {
      {"plain", "secret"},
      {"empty", ""},
      {"colon and blanks", "with:colon and blanks "},
      {"non-ASCII", "p\xC3\xA4ss w\xC3\xB6rd"},
      {"longest that fits", std::string(729, 'x')},
  };
  // Each round starts without the account file, because create() refuses a user who already has a
  // line.
  for (const Case& c : cases) {
    ::unlink(kAccounts);
    RsyncAccount account;
    ASSERT_TRUE(account.create("bob", c.password)) << c.name;
    ExpectIdentity(account, kBob, c.name);

    std::vector<std::string> lines = AccountLines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    ASSERT_EQ(lines[0].compare(0, 5, "1001:"), 0) << c.name;
    // "1001:" is five characters long, so the stored password begins at offset 5. The other tests
    // cut at 5 for the same reason, their uids having four digits too.
    std::string stored = lines[0].substr(5);
    EXPECT_TRUE(IsBase64(stored)) << c.name << ": " << stored;
    // Base64 writes four characters for each started group of three bytes: 769 bytes make 257
    // groups and so 1028 characters. 769 is also the length that
    // StoredPasswordHoldingANulFailsToReadBack passes to the cipher.
    EXPECT_LE(stored.size(), 1028u) << c.name;

    std::string back = "<unset>";
    // Read back twice: here by the object that created the line, then by a new one that knows only
    // the name.
    ASSERT_TRUE(account.getPassword(back)) << c.name;
    EXPECT_EQ(back, c.password) << c.name;
    EXPECT_EQ(PasswordOf("bob"), c.password) << c.name;
  }
}

TEST_F(RsyncAccountTest, SamePasswordIsStoredDifferentlyEachTime) {
  Create("alice", "same");
  Create("bob", "same");
  std::vector<std::string> lines = AccountLines();
  ASSERT_EQ(lines.size(), 2u);
  // Equal passwords can't be recognised from the file. It also means that a test can't expect a
  // fixed stored text for a password and has to read it back instead.
  EXPECT_NE(lines[0].substr(5), lines[1].substr(5));
}

TEST_F(RsyncAccountTest, SetPasswordReplacesOnlyThatPasswordAndKeepsTheKey) {
  Create("alice", "old");
  Create("bob", "bobs");
  std::vector<std::string> before = AccountLines();

  // Replacement happens in place: alice's line stays first and keeps its key "1000:", while bob's
  // line must stay the same byte for byte.
  RsyncAccount account;
  ASSERT_TRUE(account.load("alice"));
  ASSERT_TRUE(account.setPassword("new"));
  ExpectIdentity(account, kAlice, "after setPassword");

  std::vector<std::string> after = AccountLines();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].compare(0, 5, "1000:"), 0);
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(PasswordOf("alice"), "new");
  EXPECT_EQ(PasswordOf("bob"), "bobs");
}

TEST_F(RsyncAccountTest, PasswordOneByteTooLongIsCipherError) {
  Create("alice", "kept");
  const std::string before = ReadFile(kAccounts);
  RsyncAccount created;
  // 729 bytes is the longest password the round trip stores, so 730 is the first length refused.
  // Both ways of writing a password are tried, and the file must come out unchanged, with no line
  // for bob.
  EXPECT_FALSE(created.create("bob", std::string(730, 'x')));
  EXPECT_EQ(created.getError(), ERR_ACCOUNT_CIPHER);
  RsyncAccount loaded;
  ASSERT_TRUE(loaded.load("alice"));
  EXPECT_FALSE(loaded.setPassword(std::string(730, 'x')));
  EXPECT_EQ(loaded.getError(), ERR_ACCOUNT_CIPHER);
  EXPECT_EQ(ReadFile(kAccounts), before);
  // One refusal logs two messages, one naming the platform call that failed and one for the
  // encryption as a whole.
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to KLIBCCryptBufEncrypt()."));
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to encrypt."));
}

// ---- Keys -------------------------------------------------------------

TEST_F(RsyncAccountTest, KeyOfUid12NeverMatchesTheLineOfUid123) {
  // The longer uid is stored first, so a match on "12" alone would find "123:". The key includes
  // its colon, and "12:" is no prefix of "123:".
  Create("u123", "for 123");
  RsyncAccount twelve;
  EXPECT_FALSE(twelve.load("u12"));
  EXPECT_EQ(twelve.getError(), ERR_ACCOUNT_NOT_EXIST);
  ASSERT_TRUE(twelve.create("u12", "for 12"));
  EXPECT_EQ(PasswordOf("u12"), "for 12");
  EXPECT_EQ(PasswordOf("u123"), "for 123");
  // The same object failed to load and then created its account, so it now holds uid 12 and
  // deletes that line only.
  ASSERT_TRUE(twelve.remove());
  std::vector<std::string> lines = AccountLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].compare(0, 4, "123:"), 0);
}

TEST_F(RsyncAccountTest, LargestUidIsItsTenDigits) {
  Create("max", "top");
  std::vector<std::string> lines = AccountLines();
  ASSERT_EQ(lines.size(), 1u);
  // Ten digits and the colon make 11 characters. The uid has to be written as unsigned; as a
  // signed 32-bit number it would read -1.
  EXPECT_EQ(lines[0].compare(0, 11, "4294967295:"), 0);
  RsyncAccount byUid;
  ASSERT_TRUE(byUid.load(4294967295u));
  EXPECT_EQ(byUid.getName(), "max");
  std::string password;
  ASSERT_TRUE(byUid.getPassword(password));
  EXPECT_EQ(password, "top");
}

// ---- Listing ----------------------------------------------------------

TEST_F(RsyncAccountTest, ListAllTakesCanonicalLinesInFileOrder) {
  // Each line's text is first turned into a uid, and the account is then looked up under that
  // uid's canonical key. So "0012:x" gives u12 because "12:y" exists, and "12:y" gives u12 once
  // more. "+1001:x" gives nobody, since no line starts with "1001:". The two lines of uid 1000
  // both yield alice.
  WriteFile(kAccounts,
            "1000:a\n"
            "no colon here\n"
            ":1001\n"
            "abc:x\n"
            "12abc:x\n"
            "+1001:x\n"      // non-canonical, no canonical line for 1001
            " 1002:x\n"      // the same with a blank
            "0012:x\n"       // uid 12, and the file has a canonical line for it
            "5555:x\n"       // no such user
            "4294967295:x\n"
            "1000:b\n"       // the same uid again
            "12:y\n",
            0600);
  // The list starts with three blank objects that must be gone afterwards: the result replaces the
  // content and isn't appended to it.
  std::list<RsyncAccount> accounts(3);
  ASSERT_TRUE(RsyncAccount::listAll(accounts));
  std::vector<std::string> names;
  for (const RsyncAccount& a : accounts) names.push_back(a.getName());
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "u12", "max", "alice", "u12"}));
  EXPECT_EQ(accounts.front().getDesc(), "Alice Liddell");
  EXPECT_EQ(accounts.front().getUid(), 1000u);
  // A uid that no user has is logged and skipped, and the listing still succeeds. The message
  // spells the function "Uid", while faults and call counts use the name ORBAUserGetByUID.
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to ORBAUserGetByUid() with uid (5555).", "0x1000"));
  EXPECT_TRUE(Logged(LOG_ERR, "Account not exist with uid (1001) for file (" +
                                  kPath + ")."));
}

TEST_F(RsyncAccountTest, UidTextBeyond32BitsIsNoOtherUsersAccount) {
  // 4294967296 is 2 to the 32nd and would become uid 0, which is root, if it were cut to 32 bits.
  // Root is in this table so that such a wrap would show up as a second entry.
  WriteFile(kUsers, "root:0:local:Superuser\n");
  WriteFile(kAccounts, "0:a\n4294967296:b\n18446744073709551615:c\n", 0600);
  std::list<RsyncAccount> accounts;
  ASSERT_TRUE(RsyncAccount::listAll(accounts));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts.front().getName(), "root");

  // Root's line goes as a local account. The other two stay although no user owns them, because a
  // number out of range counts as unparsable and not as the uid of a user who is gone.
  ASSERT_TRUE(RsyncAccount::removeAll(AUTH_TYPE_LOCAL));
  EXPECT_EQ(AccountLines(), (std::vector<std::string>{"4294967296:b", "18446744073709551615:c"}));
}

TEST_F(RsyncAccountTest, ListAllOfNoFileOrAnEmptyFileIsEmpty) {
  std::list<RsyncAccount> accounts(2);
  orba_seam::RecordCalls(true);
  ASSERT_TRUE(RsyncAccount::listAll(accounts));
  EXPECT_TRUE(accounts.empty());
  // Without a file the answer is an empty list, reached without trying to read and without
  // creating the file.
  EXPECT_EQ(orba_seam::CallCount("KLIBCFileReadLines"), 0);
  EXPECT_FALSE(FileExists(kAccounts));

  WriteFile(kAccounts, "", 0600);
  accounts.resize(2);
  ASSERT_TRUE(RsyncAccount::listAll(accounts));
  EXPECT_TRUE(accounts.empty());
  // Covers both halves of the test: neither a missing nor an empty file is worth a log line.
  EXPECT_TRUE(orba_test::LogLines().empty());
}

TEST_F(RsyncAccountTest, ListAllFailuresEmptyTheListAndFreeIt) {
  struct Case {
    const char* name;
    const char* function;
    unsigned int code;
    std::string message;
    const char* logged_code;
  } cases[] = {
      {"allocation", "KLIBCSzListAlloc", KLIBC_ERR_NO_MEMORY, "Failed to KLIBCSzListAlloc()",
       "0x0100"},
      {"read", "KLIBCFileReadLines", KLIBC_ERR_IO,
       "Failed to KLIBCFileReadLines() for file (" + kPath + ").", "0x0300"},
  };
  Create("alice", "pw");
  for (const Case& c : cases) {
    // Clears the previous case's fault first, so that only the function named in this case fails.
    orba_seam::ClearFaults();
    orba_seam::InjectFault(c.function, -1, c.code);
    // Expecting exactly one free in every round relies on this call starting a new record. It also
    // comes after Create(), whose calls don't count.
    orba_seam::RecordCalls(true);
    std::list<RsyncAccount> accounts(2);
    EXPECT_FALSE(RsyncAccount::listAll(accounts)) << c.name;
    EXPECT_TRUE(accounts.empty()) << c.name;
    EXPECT_EQ(orba_seam::CallCount("KLIBCSzListFree"), 1) << c.name;
    EXPECT_TRUE(Logged(LOG_ERR, c.message, c.logged_code)) << c.name;
  }
}

// ---- Failures -----------------------------------------------------------

// Every failure of an operation: its code, the object's identity and the
// account file's lines as they were.
TEST_F(RsyncAccountTest, FailuresLeaveFileAndObjectAsTheyWere) {
  using Op = std::function<bool(RsyncAccount&)>;
  auto none = [] {};
  // Returns a closure that injects the fault when it is called, so building the table activates
  // nothing. It captures by value because the parameters are gone by the time the loop runs it.
  auto inject = [](const char* function, int result, unsigned int code) {
    return [=] { orba_seam::InjectFault(function, result, code); };
  };
  auto noUsers = [] { ::unlink(kUsers); };
  // Shared by the getPassword cases, which capture it by reference. It must still read "<unset>"
  // after each case, so a failed read may not write to its output.
  std::string password = "<unset>";
  struct Case {
    const char* name;
    // Operations that look a user up start from kPrior, so fields overwritten too early would
    // show. Those that work on the uid already held start from kAlice, who has a line, or kBob,
    // who has none.
    Identity start;
    std::function<void()> setup;
    Op op;
    // Codes of failed user lookups and file calls pass through unchanged, such as kLock, while a
    // failure in the cipher or in Base64 becomes ERR_ACCOUNT_CIPHER. KLIBCFileAddLine answering 0
    // counts as a failure just as -1 does.
    int code;
  } cases[] = {
      {"create: empty name", kPrior, none, [](RsyncAccount& a) { return a.create("", "pw"); },
       ERR_ACCOUNT_BAD_PARAMETER},
      {"create: unknown user", kPrior, none,
       [](RsyncAccount& a) { return a.create("nobody", "pw"); }, kNoUser},
      {"create: unreadable user database", kPrior, noUsers,
       [](RsyncAccount& a) { return a.create("bob", "pw"); }, kUserDb},
      {"create: line exists", kPrior, none,
       [](RsyncAccount& a) { return a.create("alice", "other"); }, ERR_ACCOUNT_EXIST},
      {"create: keyed read fails", kPrior, inject("KLIBCFileGetLine", -1, KLIBC_ERR_IO),
       [](RsyncAccount& a) { return a.create("bob", "pw"); }, kIo},
      {"create: cipher fails", kPrior, inject("KLIBCCryptBufEncrypt", -1, KLIBC_ERR_CRYPT),
       [](RsyncAccount& a) { return a.create("bob", "pw"); }, ERR_ACCOUNT_CIPHER},
      {"create: Base64 fails", kPrior, inject("KLIBCBase64SzEncodeBuffer", 0, KLIBC_ERR_NO_MEMORY),
       [](RsyncAccount& a) { return a.create("bob", "pw"); }, ERR_ACCOUNT_CIPHER},
      {"create: add line answers 0", kPrior, inject("KLIBCFileAddLine", 0, KLIBC_ERR_LOCK),
       [](RsyncAccount& a) { return a.create("bob", "pw"); }, kLock},
      {"create: add line fails", kPrior, inject("KLIBCFileAddLine", -1, KLIBC_ERR_IO),
       [](RsyncAccount& a) { return a.create("bob", "pw"); }, kIo},

      {"setPassword: no line for the uid", kBob, none,
       [](RsyncAccount& a) { return a.setPassword("pw"); }, kNoLine},
      {"setPassword: cipher fails", kAlice, inject("KLIBCCryptBufEncrypt", -1, KLIBC_ERR_CRYPT),
       [](RsyncAccount& a) { return a.setPassword("pw"); }, ERR_ACCOUNT_CIPHER},
      {"setPassword: set line fails", kAlice, inject("KLIBCFileSetLine", -1, KLIBC_ERR_IO),
       [](RsyncAccount& a) { return a.setPassword("pw"); }, kIo},

      {"remove: no line for the uid", kBob, none, [](RsyncAccount& a) { return a.remove(); },
       kNoLine},
      {"remove: set line fails", kAlice, inject("KLIBCFileSetLine", -1, KLIBC_ERR_LOCK),
       [](RsyncAccount& a) { return a.remove(); }, kLock},

      {"load: empty name", kPrior, none, [](RsyncAccount& a) { return a.load(std::string()); },
       ERR_ACCOUNT_BAD_PARAMETER},
      {"load: unknown user", kPrior, none, [](RsyncAccount& a) { return a.load("nobody"); },
       kNoUser},
      {"load: unreadable user database", kPrior, noUsers,
       [](RsyncAccount& a) { return a.load("alice"); }, kUserDb},
      {"load: user without line", kPrior, none, [](RsyncAccount& a) { return a.load("bob"); },
       ERR_ACCOUNT_NOT_EXIST},
      {"load: uid 12 beside uid 123", kPrior, none,
       [](RsyncAccount& a) { return a.load("u12"); }, ERR_ACCOUNT_NOT_EXIST},
      {"load: keyed read fails", kPrior, inject("KLIBCFileGetLine", -1, KLIBC_ERR_IO),
       [](RsyncAccount& a) { return a.load("alice"); }, kIo},
      {"load uid: no such user", kPrior, none, [](RsyncAccount& a) { return a.load(5555u); },
       kNoUser},
      {"load uid: no line", kPrior, none, [](RsyncAccount& a) { return a.load(1001u); },
       ERR_ACCOUNT_NOT_EXIST},
      {"load uid: keyed read fails", kPrior, inject("KLIBCFileGetLine", -1, KLIBC_ERR_LOCK),
       [](RsyncAccount& a) { return a.load(1000u); }, kLock},

      {"getPassword: no line", kBob, none,
       [&password](RsyncAccount& a) { return a.getPassword(password); }, kNoLine},
      {"getPassword: keyed read fails", kAlice, inject("KLIBCFileGetLine", -1, KLIBC_ERR_IO),
       [&password](RsyncAccount& a) { return a.getPassword(password); }, kIo},
      {"getPassword: decipher fails", kAlice, inject("KLIBCCryptBufDecrypt", -1, KLIBC_ERR_CRYPT),
       [&password](RsyncAccount& a) { return a.getPassword(password); }, ERR_ACCOUNT_CIPHER},
      {"getPassword: decode fails", kAlice, inject("KLIBCBase64Decode", 0, KLIBC_ERR_BASE64),
       [&password](RsyncAccount& a) { return a.getPassword(password); }, ERR_ACCOUNT_CIPHER},
  };
  // These two lines are what the table relies on: alice for the cases with an existing line, and
  // u123 as the neighbour that a search for uid 12 must not hit. Bob has to stay without one.
  Create("alice", "alices");
  Create("u123", "for 123");
  const std::string file = ReadFile(kAccounts);
  for (const Case& c : cases) {
    WriteFile(kAccounts, file, 0600);
    WriteFile(kUsers, kUserTable);
    orba_seam::ClearFaults();
    // Runs after the files are restored and old faults are cleared. Any earlier and the rewritten
    // user table would undo noUsers, or ClearFaults() would drop the fault just injected.
    c.setup();
    RsyncAccount account = With(c.start);
    EXPECT_FALSE(c.op(account)) << c.name;
    EXPECT_EQ(account.getError(), c.code) << c.name;
    ExpectIdentity(account, c.start, c.name);
    EXPECT_EQ(ReadFile(kAccounts), file) << c.name;
    EXPECT_EQ(password, "<unset>") << c.name;
  }
}

TEST_F(RsyncAccountTest, TamperedOrForeignStoredPasswordIsCipherError) {
  Create("alice", "alices");
  // Index 15 is the eleventh stored character, after the five of "1000:". Swapping it for A, or
  // for B if it is A already, always changes it and keeps the text valid Base64, so the decoding
  // passes and it is the deciphering that refuses.
  std::string line = AccountLines()[0];
  struct Case {
    const char* name;
    std::string stored;
    const char* message;  // null: either step may refuse it
  } cases[] = {
      {"one character changed", line.substr(5, 10) + (line[15] == 'A' ? "B" : "A") + line.substr(16),
       "Failed to KLIBCCryptBufDecrypt()."},
      {"not Base64", "!!!!", "Failed to KLIBCBase64Decode()."},
      {"empty", "", nullptr},
  };
  for (const Case& c : cases) {
    // Cleared in each round, or a message logged by an earlier case would satisfy the checks
    // below.
    orba_test::ClearLog();
    WriteFile(kAccounts, "1000:" + c.stored + "\n", 0600);
    RsyncAccount account = With(kAlice);
    std::string password = "<unset>";
    EXPECT_FALSE(account.getPassword(password)) << c.name;
    EXPECT_EQ(account.getError(), ERR_ACCOUNT_CIPHER) << c.name;
    EXPECT_EQ(password, "<unset>") << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(LOG_ERR, c.message)) << c.name;
    }
    // Logged whichever step refused the text, so it holds for the empty password too, where the
    // table leaves the step open.
    EXPECT_TRUE(Logged(LOG_ERR, "Failed to decrypt.")) << c.name;
  }
}

TEST_F(RsyncAccountTest, MissingAccountFile) {
  std::string password = "<unset>";
  struct Case {
    const char* name;
    std::function<bool(RsyncAccount&)> op;
    // Deleting counts a missing file as done and answers true, since there is nothing left to
    // delete. Loading, reading and replacing a password answer ERR_ACCOUNT_NO_FILE.
    bool result;
    int code;  // the object's code afterwards (kPrior's error is 0)
  } cases[] = {
      {"load by name", [](RsyncAccount& a) { return a.load("alice"); }, false,
       ERR_ACCOUNT_NO_FILE},
      {"load by uid", [](RsyncAccount& a) { return a.load(1000u); }, false, ERR_ACCOUNT_NO_FILE},
      {"getPassword", [&](RsyncAccount& a) { return a.getPassword(password); }, false,
       ERR_ACCOUNT_NO_FILE},
      {"setPassword", [](RsyncAccount& a) { return a.setPassword("pw"); }, false,
       ERR_ACCOUNT_NO_FILE},
      {"remove", [](RsyncAccount& a) { return a.remove(); }, true, 0},
      {"removeAll by list", [](RsyncAccount&) { return RsyncAccount::removeAll({"1000"}); },
       true, 0},
      {"removeAll by kind", [](RsyncAccount&) { return RsyncAccount::removeAll(AUTH_TYPE_ALL); },
       true, 0},
      {"create with empty name", [](RsyncAccount& a) { return a.create("", "pw"); }, false,
       ERR_ACCOUNT_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    RsyncAccount account = With(kAlice);
    EXPECT_EQ(c.op(account), c.result) << c.name;
    EXPECT_EQ(account.getError(), c.code) << c.name;
    ExpectIdentity(account, kAlice, c.name);
    // None of these may bring the file into being. For create() with an empty name this shows that
    // the name is checked before the file is made.
    EXPECT_FALSE(FileExists(kAccounts)) << c.name;
  }
  const std::string message = "Failed to get file (" + kPath + ").";
  EXPECT_TRUE(Logged(LOG_DEBUG, message));  // getPassword
  EXPECT_TRUE(Logged(LOG_ERR, message));    // load, setPassword
}

TEST_F(RsyncAccountTest, CreateLeavesAnEmpty0600FileWhenTheLookupFails) {
  RsyncAccount account;
  // create() makes the file before it looks the user up, so an unknown name leaves an empty file
  // behind, unlike an empty name, which is refused earlier.
  EXPECT_FALSE(account.create("nobody", "pw"));
  EXPECT_EQ(account.getError(), kNoUser);
  ASSERT_TRUE(FileExists(kAccounts));
  EXPECT_EQ(ReadFile(kAccounts), "");
  // Only the owner may read or write the file, from the moment it is created.
  EXPECT_EQ(orba_test::FileMode(kAccounts), 0600u);
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to ORBAUserGet() with name (nobody).", "0x1000"));
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to getInfoByName()."));

  // The file is not created again; a later create appends to it.
  ASSERT_TRUE(account.create("alice", "pw"));
  EXPECT_EQ(AccountLines().size(), 1u);
  EXPECT_EQ(orba_test::FileMode(kAccounts), 0600u);
}

TEST_F(RsyncAccountTest, CreateWithoutTheAccountFolderIsFileCreateError) {
  // With its folder gone the file can't be made. The expected message ends in errno 2, ENOENT,
  // followed by the C library's wording for it, so the comparison depends on that wording.
  orba_test::RemoveTree("usr/orba/etc");
  RsyncAccount account;
  EXPECT_FALSE(account.create("alice", "pw"));
  EXPECT_EQ(account.getError(), ERR_ACCOUNT_FILE_CREATE);
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to ::create() for file (" + kPath +
                                  "). (2/No such file or directory)"));
}

TEST_F(RsyncAccountTest, FailureMessagesCarryTheStoreFileAndPriority) {
  Create("alice", "pw");
  RsyncAccount account;
  // The object is new and holds no uid, so the 1000 in the message comes from looking alice up by
  // name.
  EXPECT_FALSE(account.create("alice", "again"));
  EXPECT_TRUE(Logged(LOG_ERR, "Account exist with uid (1000) for file (" +
                                  kPath + ")."));
  std::string password;
  RsyncAccount bob = With(kBob);
  // The same missing line is logged at LOG_DEBUG when a password is read but at LOG_ERR when one
  // is set. Both messages show the key with its colon, as it is searched for.
  EXPECT_FALSE(bob.getPassword(password));
  EXPECT_TRUE(Logged(LOG_DEBUG, "Failed to KLIBCFileGetLine() with key (1001:) for file (" +
                                    kPath + ").", "0x0600"));
  EXPECT_FALSE(bob.setPassword("pw"));
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to KLIBCFileSetLine() with key (1001:) for file (" +
                                  kPath + ").", "0x0600"));
  // A result of 0 means that no line was added and has to be reported as a failure. This message
  // names the uid and not the key, so it has no colon after 1001.
  orba_seam::InjectFault("KLIBCFileAddLine", 0, KLIBC_ERR_IO);
  EXPECT_FALSE(bob.create("bob", "pw"));
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to KLIBCFileAddLine() with uid (1001) for file (" +
                                  kPath + ").", "0x0300"));
}

// ---- Removal ------------------------------------------------------------

const char kRemovalFile[] =
    "12:a\n"
    "123:b\n"
    "1000:c\n"
    "0012:d\n";

TEST_F(RsyncAccountTest, RemoveAllByListDeletesExactlyTheListedKeys) {
  struct Case {
    const char* name;
    // The elements are matched as text up to the colon and are not turned into numbers. "12"
    // leaves both "123:b" and "0012:d" alone, and "0012" deletes only the line spelled that way.
    // An element without a line, like "999", is no failure, and the ones after it are still
    // handled.
    std::list<std::string> uids;
    std::vector<std::string> kept;
  } cases[] = {
      {"empty list", {}, {"12:a", "123:b", "1000:c", "0012:d"}},
      {"12 and not 123", {"12"}, {"123:b", "1000:c", "0012:d"}},
      {"missing element goes on", {"999", "1000"}, {"12:a", "123:b", "0012:d"}},
      {"element taken as it is", {"0012"}, {"12:a", "123:b", "1000:c"}},
      {"no prefix match", {"1", "100"}, {"12:a", "123:b", "1000:c", "0012:d"}},
  };
  for (const Case& c : cases) {
    WriteFile(kAccounts, kRemovalFile, 0600);
    EXPECT_TRUE(RsyncAccount::removeAll(c.uids)) << c.name;
    EXPECT_EQ(AccountLines(), c.kept) << c.name;
  }
}

TEST_F(RsyncAccountTest, RemoveAllByListStopsAtTheFirstFailedDeletion) {
  WriteFile(kAccounts, kRemovalFile, 0600);
  // Skips one call and then fails one: the deletion of 12 works and that of 123 fails.
  orba_seam::InjectFault("KLIBCFileSetLine", -1, KLIBC_ERR_IO, /*times=*/1, /*skip=*/1);
  orba_seam::RecordCalls(true);
  EXPECT_FALSE(RsyncAccount::removeAll(std::list<std::string>{"12", "123", "1000"}));
  // Two calls for three elements show that 1000 was not tried after the failure. The deletion
  // already made stays made, so after a false answer the file may be partly changed.
  EXPECT_EQ(orba_seam::CallCount("KLIBCFileSetLine"), 2);
  EXPECT_EQ(AccountLines(), (std::vector<std::string>{"123:b", "1000:c", "0012:d"}));
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to KLIBCFileSetLine() with key (123:) for file (" +
                                  kPath + ").", "0x0300"));
}

// Seven of these ten lines carry a number and three do not, and the lookup count in the next test
// depends on that. The order matters as well, since the failure test stops partway through.
const char kKindFile[] =
    "1000:a\n"        // alice, local
    "1001:b\n"        // bob, domain
    "1002:c\n"        // carol, ldap
    "5555:d\n"        // no such user
    "0012:e\n"        // u12, local, leading zeros
    "+123:f\n"        // u123, local, with a sign
    "abc:g\n"
    "no colon\n"
    ":1000\n"
    "4294967295:h\n";  // max, ldap

TEST_F(RsyncAccountTest, RemoveAllByKindKeepsAndDeletesByTheRules) {
  const std::vector<std::string> unparsable = {"abc:g", "no colon", ":1000"};
  // A line goes when its user no longer exists or when the user's kind is among those given. Only
  // KLIBC_ERR_NO_USER counts as no longer existing; a lookup that fails for another reason keeps
  // the line, so an unreadable user database costs nobody an account. With AUTH_TYPE_NONE only the
  // line of 5555 goes, and with the database gone not even that one.
  struct Case {
    const char* name;
    // Kinds combine as bits. Combining two gives an int, which is why the table casts DOMAIN and
    // LDAP together back to the enum.
    AUTH_TYPE type;
    std::function<void()> setup;
    std::set<std::string> deleted;
  } cases[] = {
      {"no kind: only users that are gone", AUTH_TYPE_NONE, [] {}, {"5555:d"}},
      {"local", AUTH_TYPE_LOCAL, [] {}, {"1000:a", "5555:d", "0012:e", "+123:f"}},
      {"directory kinds", static_cast<AUTH_TYPE>(AUTH_TYPE_DOMAIN | AUTH_TYPE_LDAP), [] {},
       {"1001:b", "1002:c", "5555:d", "4294967295:h"}},
      {"all", AUTH_TYPE_ALL, [] {},
       {"1000:a", "1001:b", "1002:c", "5555:d", "0012:e", "+123:f", "4294967295:h"}},
      {"lookup fails, database unreadable: keeps all", AUTH_TYPE_ALL,
       [] { orba_seam::InjectFault("ORBAUserGetByUID", -1, KLIBC_ERR_USER_DB); }, {}},
      {"database file gone: keeps all", AUTH_TYPE_NONE, [] { ::unlink(kUsers); }, {}},
      {"lookup fails, out of memory: keeps all", AUTH_TYPE_LOCAL,
       [] { orba_seam::InjectFault("ORBAUserGetByUID", -1, KLIBC_ERR_NO_MEMORY); }, {}},
      {"lookup says no user: deletes all", AUTH_TYPE_NONE,
       [] { orba_seam::InjectFault("ORBAUserGetByUID", -1, KLIBC_ERR_NO_USER); },
       {"1000:a", "1001:b", "1002:c", "5555:d", "0012:e", "+123:f", "4294967295:h"}},
  };
  for (const Case& c : cases) {
    WriteFile(kAccounts, kKindFile, 0600);
    WriteFile(kUsers, kUserTable);
    orba_seam::ClearFaults();
    c.setup();
    // Started last, so that the counts below cover removeAll() alone.
    orba_seam::RecordCalls(true);
    EXPECT_TRUE(RsyncAccount::removeAll(c.type)) << c.name;
    std::vector<std::string> expected;
    // Expected lines are filtered out of the original text in their order, so the check also
    // catches lines that were moved or rewritten.
    for (const std::string& line : Lines(kKindFile)) {
      if (c.deleted.count(line) == 0) expected.push_back(line);
    }
    EXPECT_EQ(AccountLines(), expected) << c.name;
    // One write for each deleted line and none for a kept one. As "0012:e" and "+123:f" go with a
    // single call each, the deletion must use the key as the line spells it; "12:" would not match
    // "0012:e".
    EXPECT_EQ(orba_seam::CallCount("KLIBCFileSetLine"), static_cast<int>(c.deleted.size()))
        << c.name;
    // One lookup for each line with a number, in every case, even when the lookups fail: a failed
    // one does not end the walk. Lines without a number are not looked up.
    EXPECT_EQ(orba_seam::CallCount("ORBAUserGetByUID"), 7) << c.name;
    // A single free for seven lookups: the user record is carried through the whole walk and
    // released once at its end.
    EXPECT_EQ(orba_seam::CallCount("ORBAUserFree"), 1) << c.name;
    EXPECT_EQ(orba_seam::CallCount("KLIBCSzListFree"), 1) << c.name;
  }
}

TEST_F(RsyncAccountTest, RemoveAllByKindFailuresReleaseEverything) {
  struct Case {
    const char* name;
    const char* function;
    // What the failing function answers: 0 stands for the null list of a failed allocation, -1 for
    // a failed read or deletion.
    int result;
    int skip;
    std::vector<std::string> kept;
  } cases[] = {
      {"allocation", "KLIBCSzListAlloc", 0, 0, Lines(kKindFile)},
      {"read", "KLIBCFileReadLines", -1, 0, Lines(kKindFile)},
      // Local kinds: the line of 1000 goes first, then deleting 5555 fails.
      {"second deletion", "KLIBCFileSetLine", -1, 1,
       {"1001:b", "1002:c", "5555:d", "0012:e", "+123:f", "abc:g", "no colon", ":1000",
        "4294967295:h"}},
  };
  for (const Case& c : cases) {
    WriteFile(kAccounts, kKindFile, 0600);
    orba_seam::ClearFaults();
    orba_seam::InjectFault(c.function, c.result, KLIBC_ERR_IO, /*times=*/1, c.skip);
    orba_seam::RecordCalls(true);
    EXPECT_FALSE(RsyncAccount::removeAll(AUTH_TYPE_LOCAL)) << c.name;
    // In the last case "0012:e" and "+123:f" are local too but come after 5555, so they stay, as
    // nothing is deleted once a deletion has failed.
    EXPECT_EQ(AccountLines(), c.kept) << c.name;
    // Both releases are expected once on every way out, including a failed allocation, where no
    // user has been looked up yet.
    EXPECT_EQ(orba_seam::CallCount("KLIBCSzListFree"), 1) << c.name;
    EXPECT_EQ(orba_seam::CallCount("ORBAUserFree"), 1) << c.name;
  }
}

TEST_F(RsyncAccountTest, RemoveAllByKindOfAnEmptyFileSucceeds) {
  WriteFile(kAccounts, "", 0600);
  EXPECT_TRUE(RsyncAccount::removeAll(AUTH_TYPE_ALL));
  // The file stays in place and empty; removal does not delete it when no account is left.
  EXPECT_EQ(ReadFile(kAccounts), "");
}

}  // namespace

namespace {

// ---- Texts holding a NUL ------------------------------------------------

// The platform reads texts up to their first NUL: such a name would be
// another user's, such a password another password. Refused before the
// file or the user database is touched.
TEST_F(RsyncAccountTest, NameOrPasswordHoldingANulIsBadParameterWritingNothing) {
  // The explicit lengths are needed because a string built from the literal alone would stop at
  // the first NUL. Cut there, both names would read "alice", who does have an account, and the
  // password would be the empty one.
  const std::string mallory("alice\0mallory", 13);
  const std::string zzz("alice\0zzz", 9);
  const std::string nul_secret("\0secret", 7);
  struct Case {
    const char* name;
    bool file_there;  // with or without the account file
    std::function<bool(RsyncAccount&)> op;
  } cases[] = {
      {"create, name, no file", false, [&](RsyncAccount& a) { return a.create(mallory, "pw"); }},
      {"create, password, no file", false,
       [&](RsyncAccount& a) { return a.create("bob", nul_secret); }},
      {"create, name", true, [&](RsyncAccount& a) { return a.create(mallory, "pw"); }},
      {"create, password", true, [&](RsyncAccount& a) { return a.create("bob", nul_secret); }},
      {"load by name", true, [&](RsyncAccount& a) { return a.load(zzz); }},
      {"setPassword", true,
       [&](RsyncAccount& a) { return a.load("alice") && a.setPassword(nul_secret); }},
      {"setPassword, trailing NUL", true,
       [&](RsyncAccount& a) { return a.load("alice") && a.setPassword(std::string("pw\0", 3)); }},
  };
  for (const Case& c : cases) {
    ::unlink(kAccounts);
    if (c.file_there) Create("alice", "kept");
    const std::string before = ReadFile(kAccounts);
    orba_seam::RecordCalls(true);
    RsyncAccount account;
    EXPECT_FALSE(c.op(account)) << c.name;
    // In the setPassword cases a failed load would also answer false, but with a code of its own,
    // so this check places the refusal in setPassword().
    EXPECT_EQ(account.getError(), ERR_ACCOUNT_BAD_PARAMETER) << c.name;
    // Loading alice may well read the file, so calls as such are allowed here. What is barred is
    // adding or setting a line and using the cipher in either direction, which the prefix
    // KLIBCCryptBuf covers.
    for (const std::string& call : orba_seam::Calls())
      EXPECT_TRUE(call.rfind("KLIBCFileAddLine", 0) != 0 && call.rfind("KLIBCFileSetLine", 0) != 0 &&
                  call.rfind("KLIBCCryptBuf", 0) != 0)
          << c.name << ": " << call;
    orba_seam::RecordCalls(false);
    // Where there was no file there must still be none: the refusal has to come before create()
    // makes one.
    EXPECT_EQ(FileExists(kAccounts), c.file_there) << c.name;
    EXPECT_EQ(ReadFile(kAccounts), before) << c.name;
    if (c.file_there) {
      EXPECT_EQ(PasswordOf("alice"), "kept") << c.name;
    }
  }
  EXPECT_TRUE(Logged(LOG_ERR, "Bad Parameter."));
}

// A stored password that holds a NUL (written before it was refused, or by
// another tool) never reads back cut at it.
TEST_F(RsyncAccountTest, StoredPasswordHoldingANulFailsToReadBack) {
  Create("alice", "first");  // the key exists now
  // Sealed with the platform's cipher directly, because create() and setPassword() refuse such
  // texts and could not produce the line.
  for (const std::string& plain : {std::string("\0secret", 7), std::string("pw\0", 3)}) {
    unsigned char sealed[772];
    // Goes in as the room available and comes out as the length of the sealed text, which the
    // Base64 call below then uses.
    int length = 769;
    ASSERT_EQ(KLIBCCryptBufEncrypt(plain.data(), static_cast<int>(plain.size()), sealed, &length),
              0);
    WriteFile(kAccounts, "1000:" + std::string(KLIBCBase64SzEncodeBuffer(sealed, length)) + "\n",
              0600);
    RsyncAccount account;
    ASSERT_TRUE(account.load("alice"));
    std::string password = "<unset>";
    // The stored text is genuine and deciphers, yet the read must fail: cut at the NUL, the two
    // passwords would come back as "" and "pw". The caller sees the same code as for a damaged
    // line.
    EXPECT_FALSE(account.getPassword(password));
    EXPECT_EQ(account.getError(), ERR_ACCOUNT_CIPHER);
    EXPECT_EQ(password, "<unset>");
  }
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to decrypt."));
}

// ---- Two writers of one tree ---------------------------------------------

// Processes creating one user's account at once: the existence test and the
// append are apart, but the keyed append is refused under the file's lock
// for every process but the first, which the store answers as "exists".
TEST_F(RsyncAccountTest, ProcessesCreatingOneAccountAtOnceMakeOneLine) {
  constexpr int kChildren = 8;
  constexpr int kRounds = 15;
  // Makes the file and the cipher key before the race, so the children compete for alice's line
  // and nothing else.
  Create("bob", "makes the key");
  for (int round = 0; round < kRounds; ++round) {
    // Keeps bob's line and its newline, hence the + 1, and so drops the line alice won in the
    // previous round. In the first round it changes nothing.
    WriteFile(kAccounts, ReadFile(kAccounts).substr(0, AccountLines()[0].size() + 1), 0600);
    int winners = 0, refused = 0;
    // A child answers 0 when it created the account, 1 when it was told that the account exists,
    // and 2 for any other failure.
    ASSERT_NO_FATAL_FAILURE(orba_test::RaceChildren(kChildren, [](int child) {
      RsyncAccount account;
      if (account.create("alice", "child " + std::to_string(child))) return 0;
      return account.getError() == ERR_ACCOUNT_EXIST ? 1 : 2;
    }, &winners, &refused));
    // One winner and seven refused account for all eight children, so a single child with another
    // error would make one of the two counts fall short.
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(refused, kChildren - 1) << "round " << round;
    std::vector<std::string> lines = AccountLines();
    ASSERT_EQ(lines.size(), 2u) << "round " << round;
    EXPECT_EQ(lines[1].compare(0, 5, "1000:"), 0) << "round " << round;
    // Which child wins is open, but its password must read back whole, which shows that the line
    // was not mixed with another child's.
    EXPECT_EQ(PasswordOf("alice").rfind("child ", 0), 0u) << "round " << round;
  }
}

// ---- A lost cipher key ----------------------------------------------------

// While the file holds enciphered passwords, a missing key is lost, not new:
// nothing is enciphered under a new one, and the old passwords come back
// with the key file.
TEST_F(RsyncAccountTest, LostCipherKeyIsNeverReplacedWhileAccountsAreStored) {
  const char kKey[] = "etc/orba/cipher.key";
  Create("alice", "alices");
  // Kept so that the very same key can be put back later; another one could not open what was
  // stored under this one.
  const std::string key = ReadFile(kKey);
  ASSERT_EQ(key.size(), 32u);
  const std::string before = ReadFile(kAccounts);
  ::unlink(kKey);
  orba_test::ClearLog();

  RsyncAccount bob;
  EXPECT_FALSE(bob.create("bob", "bobs"));
  EXPECT_EQ(bob.getError(), ERR_ACCOUNT_CIPHER);
  RsyncAccount alice;
  // Loading works without the key, as it only finds the line and does not decipher the password.
  ASSERT_TRUE(alice.load("alice"));
  EXPECT_FALSE(alice.setPassword("new"));
  EXPECT_EQ(alice.getError(), ERR_ACCOUNT_CIPHER);
  std::string password = "<unset>";
  EXPECT_FALSE(alice.getPassword(password));
  // Checked after a create, a password change and a read, none of which may have written a key
  // while alice's line is still there.
  EXPECT_FALSE(FileExists(kKey)) << "no new key";
  EXPECT_EQ(ReadFile(kAccounts), before);
  // This message comes from the cipher and not from the store, so it lacks the prefix that
  // Logged() asks for and is searched as plain text.
  EXPECT_TRUE(orba_test::LogContains("cipher: the key ./etc/orba/cipher.key is missing", LOG_ERR));
  EXPECT_TRUE(Logged(LOG_ERR, "Failed to KLIBCCryptBufEncrypt()."));

  // With the old bytes back, alice's password is readable again, because the failed attempts above
  // left her line alone.
  WriteFile(kKey, key, 0600);
  EXPECT_EQ(PasswordOf("alice"), "alices");

  // With no enciphered line left, a missing key is made anew.
  ::unlink(kKey);
  // The file still exists but holds only an empty line. Alice's line has to go first, since one
  // stored password is enough to keep a new key from being made.
  WriteFile(kAccounts, "\n", 0600);
  Create("bob", "bobs");
  EXPECT_EQ(ReadFile(kKey).size(), 32u);
  EXPECT_EQ(PasswordOf("bob"), "bobs");
}

}  // namespace
