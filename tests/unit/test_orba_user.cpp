// The sandbox user database: lookups by name and uid, the file format and
// its failures, seeing other writers' changes, and the editing API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appliance/system/call_scope.h"
#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "orba_user.h"
#include "support/sandbox_fixture.h"
#include "user_db.h"

namespace {

using orba_test::ReadFile;
using orba_test::WriteFile;
using orba_users::User;

const char kDatabase[] = "etc/orba/users";

// Owns the record slot of a test, so every record is released.
struct Slot {
  // Has to start as null: a lookup releases the record it finds in the slot, so an uninitialised
  // pointer would be freed.
  PORBA_USER record = nullptr;
  // Also right after a failed lookup, since that leaves null and ORBAUserFree accepts null.
  ~Slot() { ORBAUserFree(record); }
};

class OrbaUserTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The rows cover the edges of the format: a comment and a blank line, a colon inside a
    // description, an empty description, uid 0 and the largest 32-bit uid. Only the first three
    // colons separate fields.
    WriteFile(kDatabase,
              "# users of the test appliance\n"
              "\n"
              "alice:1000:local:Alice Liddell\n"
              "bob:1001:domain:Bob: the builder\n"
              "carol:1002:ldap:\n"
              "root:0:local:System administrator\n"
              "max:4294967295:local:Largest uid\n");
  }
};

TEST_F(OrbaUserTest, LookupsFillEveryMemberTheModuleReads) {
  struct Case {
    const char* name;
    unsigned int uid;
    const char* desc;
    AUTH_TYPE kind;
  } cases[] = {
      {"alice", 1000, "Alice Liddell", AUTH_TYPE_LOCAL},
      {"bob", 1001, "Bob: the builder", AUTH_TYPE_DOMAIN},
      {"carol", 1002, "", AUTH_TYPE_LDAP},
      {"root", 0, "System administrator", AUTH_TYPE_LOCAL},
      {"max", 4294967295u, "Largest uid", AUTH_TYPE_LOCAL},
  };
  for (const Case& c : cases) {
    // Two slots, because both records must be alive at once for the loop below to hold them to the
    // same values.
    Slot by_name, by_uid;
    ASSERT_EQ(ORBAUserGet(c.name, &by_name.record), 0) << c.name;
    ASSERT_EQ(ORBAUserGetByUID(c.uid, &by_uid.record), 0) << c.name;
    for (PORBA_USER r : {by_name.record, by_uid.record}) {
      EXPECT_STREQ(r->szName, c.name) << c.name;
      EXPECT_EQ(r->uid, c.uid) << c.name;
      EXPECT_STREQ(r->szDesc, c.desc) << c.name;
      EXPECT_EQ(r->authType, c.kind) << c.name;
      // The file has no field for home or shell. The members must still be empty strings, as a
      // null pointer would not pass this comparison.
      EXPECT_STREQ(r->szHome, "") << c.name;
      EXPECT_STREQ(r->szShell, "") << c.name;
    }
  }
}

TEST_F(OrbaUserTest, UnknownUserIsNoUserAndSlotIsNull) {
  Slot slot;
  // Fills the slot first, so the failing lookup that follows has a record to release and a pointer
  // to reset.
  ASSERT_EQ(ORBAUserGet("alice", &slot.record), 0);
  EXPECT_LT(ORBAUserGet("nobody", &slot.record), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_USER);
  EXPECT_EQ(slot.record, nullptr);

  ASSERT_EQ(ORBAUserGetByUID(1000, &slot.record), 0);
  // The same rule for the lookup by uid: no match leaves the slot null, not holding alice from the
  // line before.
  EXPECT_LT(ORBAUserGetByUID(12345, &slot.record), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_USER);
  EXPECT_EQ(slot.record, nullptr);
  // A name is matched whole and exactly.
  EXPECT_LT(ORBAUserGet("Alice", &slot.record), 0);
  // The beginning of a name is not a match, and neither is another case of its letters.
  EXPECT_LT(ORBAUserGet("alic", &slot.record), 0);
}

// One slot through many lookups, as removal by kind does: each earlier
// record is released (the leak checker of the sanitizer build sees it).
TEST_F(OrbaUserTest, SlotHoldingARecordIsReleasedFirst) {
  Slot slot;
  // The slot is never cleared by hand between rounds. The list also takes uid 0, which is a real
  // user here and not a sign of "none", and ends with the uid it began with.
  for (unsigned int uid : {1000u, 1001u, 1002u, 0u, 1000u}) {
    ASSERT_EQ(ORBAUserGetByUID(uid, &slot.record), 0) << uid;
    EXPECT_EQ(slot.record->uid, uid);
  }
  ASSERT_EQ(ORBAUserGet("bob", &slot.record), 0);
  EXPECT_STREQ(slot.record->szName, "bob");
  // An injected failure also leaves the slot released and null.
  orba_seam::InjectFault("ORBAUserGetByUID", -1, KLIBC_ERR_USER_DB);
  // uid 1000 exists in the file, so the failure can only come from the injected fault. The slot
  // still holds bob at this point, and he must be released even though no real lookup takes place.
  EXPECT_EQ(ORBAUserGetByUID(1000, &slot.record), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_DB);
  EXPECT_EQ(slot.record, nullptr);
}

// One bad line makes the whole file unreadable: a lookup does not skip it and does not answer from
// the good lines.
TEST_F(OrbaUserTest, DatabaseThatCannotBeReadIsUserDbError) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
  } cases[] = {
      {"missing file", nullptr},
      {"too few fields", "alice:1000:local\n"},
      {"empty name", ":1000:local:x\n"},
      {"uid with letters", "alice:10a0:local:x\n"},
      {"uid with sign", "alice:+1000:local:x\n"},
      {"uid with leading zero", "alice:01000:local:x\n"},
      {"uid above 32 bits", "alice:4294967296:local:x\n"},
      {"empty uid", "alice::local:x\n"},
      {"unknown kind", "alice:1000:admin:x\n"},
      {"name twice", "alice:1000:local:x\nalice:1001:local:y\n"},
      {"uid twice", "alice:1000:local:x\nbob:1000:local:y\n"},
  };
  for (const Case& c : cases) {
    ::unlink(kDatabase);
    // The good line for bob comes first, so a reader that stopped at the first match would find
    // him and miss the bad line after it. With a null content the file stays away altogether.
    if (c.content != nullptr) WriteFile(kDatabase, std::string("bob:1001:local:ok\n") + c.content);
    Slot slot;
    EXPECT_LT(ORBAUserGet("bob", &slot.record), 0) << c.name;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_DB) << c.name;
    EXPECT_LT(ORBAUserGetByUID(1001, &slot.record), 0) << c.name;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_DB) << c.name;
    EXPECT_EQ(slot.record, nullptr) << c.name;
  }
  // A record's texts end at a NUL: "ali\0ce" would be answered as "ali".
  for (const std::string& line : {std::string("ali\0ce:1000:local:x\n", 20),
                                  std::string("alice:1000:local:A\0B\n", 21)}) {
    // The lengths 20 and 21 given above keep the bytes after the NUL, which a string built from
    // the plain literal would lose.
    WriteFile(kDatabase, "bob:1001:local:ok\n" + line);
    Slot slot;
    // Asks for the uid of the damaged line itself; the answer must be a database error and not a
    // record with a shortened name.
    EXPECT_LT(ORBAUserGetByUID(1000, &slot.record), 0) << "a NUL in the line";
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_DB) << "a NUL in the line";
  }
  // A folder where the file must be.
  ::unlink(kDatabase);
  // Different from a missing file: something exists under the name, but it cannot be read as a
  // file.
  orba_test::MakeDirs(kDatabase);
  Slot slot;
  EXPECT_LT(ORBAUserGet("bob", &slot.record), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_DB);
}

TEST_F(OrbaUserTest, NullArgumentsAreBadParameter) {
  Slot slot;
  // Gives the slot a record, so the call with a null name has something to release; a bad argument
  // does not excuse it from leaving the slot null.
  ASSERT_EQ(ORBAUserGet("alice", &slot.record), 0);
  EXPECT_LT(ORBAUserGet(nullptr, &slot.record), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(slot.record, nullptr);
  // Without a place for the record there is nothing to fill, and the call has to report that
  // without using the pointer.
  EXPECT_LT(ORBAUserGet("alice", nullptr), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  EXPECT_LT(ORBAUserGetByUID(1000, nullptr), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  ORBAUserFree(nullptr);
}

// Lookups by uid in the file's order take a shortcut to the user after the
// last one found; lookups in any order, of unknown uids, and after the file
// gave the uids to other users must still find the user the file names.
TEST_F(OrbaUserTest, LookupsByUidInAnyOrderFindTheirUser) {
  // The result is a string of its own, built before the slot's destructor releases the record, so
  // the name outlives it.
  auto name_of = [](unsigned int uid) -> std::string {
    Slot slot;
    return ORBAUserGetByUID(uid, &slot.record) == 0 ? slot.record->szName : "<none>";
  };
  // Follows the file's order from 1000 to 1002, asks for 1002 twice, goes on to root, the next in
  // the file, and then jumps back. The unknown uid 5 in the middle must not spoil the lookups
  // after it.
  const std::vector<std::pair<unsigned int, const char*>> first = {
      {1000, "alice"}, {1001, "bob"},  {1002, "carol"}, {1002, "carol"}, {0, "root"},
      {1000, "alice"}, {5, "<none>"}, {1001, "bob"},   {4294967295u, "max"}};
  // In a call scope, as the host makes module calls: one copy of the file
  // answers every lookup.
  {
    // Ends before the file is rewritten, so the copy it holds cannot answer the second round.
    orba_scope::CallScope scope;
    for (const auto& step : first) EXPECT_EQ(name_of(step.first), step.second) << step.first;
  }
  // alice and bob exchange uids and carol moves to 1003, so a position or a uid remembered from
  // the old file would name the wrong user.
  WriteFile(kDatabase,
            "bob:1000:local:\n"
            "alice:1001:local:\n"
            "carol:1003:local:\n");
  const std::vector<std::pair<unsigned int, const char*>> second = {
      {1000, "bob"}, {1001, "alice"}, {1002, "<none>"}, {1003, "carol"}, {1001, "alice"}};
  // A new scope, which has to start from the new content.
  orba_scope::CallScope scope;
  for (const auto& step : second) EXPECT_EQ(name_of(step.first), step.second) << step.first;
}

// Another process rewrites the file in place right after a lookup, to the
// same size: the next lookup sees the new content.
TEST_F(OrbaUserTest, ChangeInPlaceIsSeenByTheNextCall) {
  WriteFile(kDatabase, "alice:1000:local:first\n");
  // These words have five letters each, like "first", so the file's size does not change, and the
  // writes follow so closely that the file's times may not tell them apart either.
  for (const char* desc : {"secnd", "third", "forth"}) {
    Slot before;
    ASSERT_EQ(ORBAUserGet("alice", &before.record), 0);
    WriteFile(kDatabase, std::string("alice:1000:local:") + desc + "\n");
    Slot after;
    ASSERT_EQ(ORBAUserGet("alice", &after.record), 0);
    EXPECT_STREQ(after.record->szDesc, desc);
  }
  ::unlink(kDatabase);
  Slot gone;
  // With the file gone, the answer is an error and not the last content that was read.
  EXPECT_LT(ORBAUserGet("alice", &gone.record), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_DB);
}

TEST_F(OrbaUserTest, CallsEnterTheSeamWithTheirDetail) {
  orba_seam::RecordCalls(true);
  Slot slot;
  ORBAUserGet("alice", &slot.record);
  // The detail has to print the uid as unsigned: 4294967295, not -1.
  ORBAUserGetByUID(4294967295u, &slot.record);
  ORBAUserFree(nullptr);
  // The second lookup released alice's record from the slot, yet just the one explicit
  // ORBAUserFree is listed: a release inside a lookup is not recorded as a call.
  EXPECT_EQ(orba_seam::Calls(),
            (std::vector<std::string>{"ORBAUserGet(alice)", "ORBAUserGetByUID(4294967295)",
                                      "ORBAUserFree"}));
  orba_seam::InjectFault("ORBAUserGet", -1, KLIBC_ERR_NO_USER);
  // alice is in the file, so this shows that the injected result takes the place of a real lookup.
  EXPECT_EQ(ORBAUserGet("alice", &slot.record), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_USER);
}

// ---- Editing ----------------------------------------------------------

class UserDbEditTest : public orba_test::SandboxTest {
 protected:
  // Kind and description have defaults, so a test names only what matters to it. Nothing is
  // checked here; judging the values is left to the editing calls.
  static User MakeUser(const std::string& name, unsigned int uid,
                       AUTH_TYPE kind = AUTH_TYPE_LOCAL, const std::string& desc = "") {
    User u;
    u.name = name;
    u.uid = uid;
    u.kind = kind;
    u.description = desc;
    return u;
  }
};

TEST_F(UserDbEditTest, AddChangeRemoveAreSeenByLookups) {
  // The fixture writes no database, so the first addition also has to create the file.
  ASSERT_EQ(orba_users::AddUser(MakeUser("alice", 1000, AUTH_TYPE_LOCAL, "A: one")), 0);
  ASSERT_EQ(orba_users::AddUser(MakeUser("bob", 1001, AUTH_TYPE_LDAP)), 0);
  EXPECT_EQ(ReadFile(kDatabase), "alice:1000:local:A: one\nbob:1001:ldap:\n");
  EXPECT_EQ(orba_test::FileMode(kDatabase), 0644u);

  Slot slot;
  ASSERT_EQ(ORBAUserGetByUID(1001, &slot.record), 0);
  EXPECT_EQ(slot.record->authType, AUTH_TYPE_LDAP);

  // The first argument finds the entry by its old name and the second replaces it whole, name
  // included. The uid stays 1001, so it does not clash with the entry being replaced.
  ASSERT_EQ(orba_users::ChangeUser("bob", MakeUser("robert", 1001, AUTH_TYPE_DOMAIN, "R")), 0);
  // After the rename the old name is unknown, while the uid leads to the new name.
  EXPECT_LT(ORBAUserGet("bob", &slot.record), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_USER);
  ASSERT_EQ(ORBAUserGetByUID(1001, &slot.record), 0);
  EXPECT_STREQ(slot.record->szName, "robert");
  EXPECT_EQ(slot.record->authType, AUTH_TYPE_DOMAIN);

  ASSERT_EQ(orba_users::RemoveUser("alice"), 0);
  EXPECT_LT(ORBAUserGetByUID(1000, &slot.record), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_USER);

  std::vector<User> users;
  ASSERT_EQ(orba_users::ListUsers(&users), 0);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].name, "robert");
  EXPECT_EQ(users[0].description, "R");
}

TEST_F(UserDbEditTest, CommentsAndOtherLinesSurviveAChange) {
  // The last line has no line feed. The edit adds one, while the comment and the blank line stay
  // where they are.
  WriteFile(kDatabase, "# keep me\nalice:1000:local:A\n\nbob:1001:local:B");
  ASSERT_EQ(orba_users::ChangeUser("alice", MakeUser("alice", 1000, AUTH_TYPE_LOCAL, "new")), 0);
  EXPECT_EQ(ReadFile(kDatabase), "# keep me\nalice:1000:local:new\n\nbob:1001:local:B\n");
}

TEST_F(UserDbEditTest, RefusedChangesLeaveTheFileAsItWas) {
  // Covers values that are taken, values the line format cannot hold, and entries that do not
  // exist. A description with a line feed, for example, would otherwise bring in a second user, zz
  // with uid 8.
  const std::string original = "alice:1000:local:A\nbob:1001:local:B\n";
  struct Case {
    const char* name;
    // Stored as a function so that the change runs inside the loop, after the file has been reset,
    // and not while the table is being built.
    std::function<int()> change;
    unsigned int code;
  } cases[] = {
      {"name taken", [&] { return orba_users::AddUser(MakeUser("alice", 7)); }, KLIBC_ERR_EXISTS},
      {"uid taken", [&] { return orba_users::AddUser(MakeUser("zed", 1001)); }, KLIBC_ERR_EXISTS},
      {"empty name", [&] { return orba_users::AddUser(MakeUser("", 7)); },
       KLIBC_ERR_BAD_PARAMETER},
      {"name with colon", [&] { return orba_users::AddUser(MakeUser("a:b", 7)); },
       KLIBC_ERR_BAD_PARAMETER},
      {"name like a comment", [&] { return orba_users::AddUser(MakeUser("#x", 7)); },
       KLIBC_ERR_BAD_PARAMETER},
      {"line feed in description",
       [&] { return orba_users::AddUser(MakeUser("zed", 7, AUTH_TYPE_LOCAL, "a\nzz:8:local:")); },
       KLIBC_ERR_BAD_PARAMETER},
      {"no single kind", [&] { return orba_users::AddUser(MakeUser("zed", 7, AUTH_TYPE_ALL)); },
       KLIBC_ERR_BAD_PARAMETER},
      {"rename onto another", [&] { return orba_users::ChangeUser("bob", MakeUser("alice", 1001)); },
       KLIBC_ERR_EXISTS},
      {"uid of another", [&] { return orba_users::ChangeUser("bob", MakeUser("bob", 1000)); },
       KLIBC_ERR_EXISTS},
      {"change unknown", [&] { return orba_users::ChangeUser("zed", MakeUser("zed", 7)); },
       KLIBC_ERR_NO_USER},
      {"remove unknown", [&] { return orba_users::RemoveUser("zed"); }, KLIBC_ERR_NO_USER},
  };
  for (const Case& c : cases) {
    // Reset for each row, so a change that wrongly went through cannot affect the rows after it.
    WriteFile(kDatabase, original);
    EXPECT_EQ(c.change(), -1) << c.name;
    EXPECT_EQ(KLIBCErrGet(), c.code) << c.name;
    // Compared as a whole, so a partial write would show as well.
    EXPECT_EQ(ReadFile(kDatabase), original) << c.name;
  }
}

TEST_F(UserDbEditTest, MalformedOrMissingFileIsNeverOverwritten) {
  // alice's own line is good, but an edit rewrites the file, and that needs the whole content to
  // be understood. So even her removal is refused.
  const std::string malformed = "alice:1000:local:A\nbroken line\n";
  WriteFile(kDatabase, malformed);
  EXPECT_EQ(orba_users::AddUser(MakeUser("bob", 1001)), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_DB);
  EXPECT_EQ(orba_users::RemoveUser("alice"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_DB);
  EXPECT_EQ(ReadFile(kDatabase), malformed);
  std::vector<User> users;
  EXPECT_EQ(orba_users::ListUsers(&users), -1);

  ::unlink(kDatabase);
  // Unlike an addition, a removal does not create a missing file; it reports a database error.
  EXPECT_EQ(orba_users::RemoveUser("alice"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_DB);
  EXPECT_FALSE(orba_test::FileExists(kDatabase));

  // An addition creates the file but not its folder, and the error code tells this case apart from
  // a malformed database.
  orba_test::RemoveTree("etc/orba");
  EXPECT_EQ(orba_users::AddUser(MakeUser("bob", 1001)), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
}

// Concurrent editors under the lock: no addition is lost.
TEST_F(UserDbEditTest, ConcurrentAdditionsAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own range of 25: thread 0 takes 2000 to 2024, thread 3 takes 2075 to
        // 2099. No name or uid is used twice, so an addition that fails is never a rightful
        // refusal.
        unsigned int uid = static_cast<unsigned int>(2000 + t * kEach + i);
        EXPECT_EQ(orba_users::AddUser(MakeUser("user" + std::to_string(uid), uid)), 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<User> users;
  ASSERT_EQ(orba_users::ListUsers(&users), 0);
  // 4 threads with 25 additions each make 100. An editor that wrote back an older copy of the file
  // would lose another one's lines and lower this number.
  EXPECT_EQ(users.size(), static_cast<size_t>(kThreads * kEach));
  Slot slot;
  // The highest uid, from the last thread's last round, read through the lookup call and not the
  // editing API.
  EXPECT_EQ(ORBAUserGet("user2099", &slot.record), 0);
}

// Lookups on many threads while the database changes: each answer is a
// version of the file, never one older than the last change completed
// before the lookup began, never one newer than the change being written.
TEST_F(UserDbEditTest, LookupsOnManyThreadsSeeEveryCompletedChange) {
  constexpr int kThreads = 8;
  constexpr int kVersions = 40;
  ASSERT_EQ(orba_users::AddUser(MakeUser("alice", 1000, AUTH_TYPE_LOCAL, "v0")), 0);
  // The writer raises started before a change and done after it, so a version v that is being
  // written shows as started = v and done = v - 1.
  std::atomic<int> started{0}, done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  // Lets the writer see that a reader has given up, so it does not wait for lookups that may never
  // come.
  std::atomic<int> readers{kThreads};  // still reading
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied, because the loop goes on changing its variable while the thread runs; the rest
    // is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      while (!stop) {
        // done is read before the lookup and started after it; the other way round, a correct
        // answer could fall outside the limits. If done was 4 before and started is 6 after, then
        // 4, 5 and 6 are all valid.
        const int oldest = done.load();
        Slot slot;
        // Odd threads look up by name and even ones by uid, so both ways run against the same
        // changes.
        int result = t % 2 ? ORBAUserGet("alice", &slot.record)
                           : ORBAUserGetByUID(1000, &slot.record);
        const int newest = started.load();
        // Skips the "v", so "v17" gives 17. After a failed lookup there is no record to read, and
        // -1 stands for the version.
        const int version = result == 0 ? std::atoi(slot.record->szDesc + 1) : -1;
        EXPECT_EQ(result, 0);
        EXPECT_GE(version, oldest) << "a stale answer";
        EXPECT_LE(version, newest);
        // A reader stops at its first wrong answer, so one fault does not fill the output with the
        // same message.
        if (result != 0 || version < oldest || version > newest) break;
        ++lookups;
      }
      --readers;
    });
  }
  for (int v = 1; v <= kVersions; ++v) {
    // Has to come before the change: a reader may see the new version before ChangeUser returns,
    // and it must not count as too new.
    started = v;
    const User next = MakeUser("alice", 1000, AUTH_TYPE_LOCAL, "v" + std::to_string(v));
    ASSERT_EQ(orba_users::ChangeUser("alice", next), 0);
    // Only after ChangeUser has returned; from here on an older answer is stale.
    done = v;
    // Give the readers a turn at each version (one that failed stops).
    for (int seen = lookups; lookups < seen + kThreads && readers == kThreads;) {
      // Waits for eight more lookups in total, not one from each thread, and ends early once a
      // reader has left.
      std::this_thread::yield();
    }
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
