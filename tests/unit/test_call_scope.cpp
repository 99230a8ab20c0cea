// One API call's view of the files (appliance/system/call_scope.h): a change
// that another process completed before the call is seen by it, one made
// during the call is not mixed into its answer, and the call's own change is
// seen by its next read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appliance/host/host_router.h"
#include "appliance/system/call_scope.h"
#include "klibc.h"
#include "orba_user.h"
#include "support/sandbox_fixture.h"

extern "C" const APITableEntry* GetAPITable(void);

namespace {

using orba_test::WriteFile;

const char kLines[] = "usr/orba/etc/rsyncd.account";
const char kConf[] = "etc/orbainfo.conf";
const char kUsers[] = "etc/orba/users";

// Runs body in a child process and waits for it: a change by another process.
void InChild(const std::function<void()>& body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// One kind of kept copy: how another process writes a value, and how this
// one reads it back ("" when absent or failed).
struct Kind {
  const char* name;
  std::function<void(const std::string&)> write;
  std::function<std::string()> read;
};

std::vector<Kind> Kinds() {
  return {
      {"keyed line file",
       [](const std::string& v) { WriteFile(kLines, "1001:" + v + "\n2002:other\n", 0600); },
       [] {
         char line[256] = "";
         return KLIBCFileGetLine(kLines, "1001:", line, sizeof line, KLIBC_LINE_MATCH_PREFIX) > 0
                    ? std::string(line + 5)
                    : std::string();
       }},
      {"key/value file", [](const std::string& v) { WriteFile(kConf, "# c\nkey=" + v + "\n"); },
       [] {
         char value[256] = "";
         return KLIBCFileGetKeyValue(kConf, "key", value, sizeof value, 0) > 0 ? std::string(value)
                                                                             : std::string();
       }},
      {"user database",
       [](const std::string& v) { WriteFile(kUsers, "alice:1001:local:" + v + "\n"); },
       [] {
         PORBA_USER user = nullptr;
         std::string description = ORBAUserGet("alice", &user) == 0 ? user->szDesc : "";
         ORBAUserFree(user);
         return description;
       }},
  };
}

class CallScopeTest : public orba_test::SandboxTest {};

TEST_F(CallScopeTest, AChangeBeforeTheCallIsSeenAndOneDuringItIsNot) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    kind.write("v0");
    ASSERT_EQ(kind.read(), "v0");  // kept by the process
    // Back to back, so that many changes fall into one clock tick of the
    // file's times.
    for (int round = 1; round <= 40; ++round) {
      const std::string before = "before" + std::to_string(round);
      ASSERT_NO_FATAL_FAILURE(InChild([&] { kind.write(before); }));
      {
        orba_scope::CallScope scope;
        ASSERT_EQ(kind.read(), before) << "round " << round;
        ASSERT_NO_FATAL_FAILURE(InChild([&] { kind.write("during" + std::to_string(round)); }));
        ASSERT_EQ(kind.read(), before) << "the call's snapshot, round " << round;
      }
      ASSERT_EQ(kind.read(), "during" + std::to_string(round)) << "after the call";
    }
  }
}

TEST_F(CallScopeTest, TheCallsOwnChangesAreSeenByItsNextRead) {
  WriteFile(kLines, "1001:old\n", 0600);
  WriteFile(kUsers, "alice:1001:local:Alice\n");
  orba_scope::CallScope scope;
  char line[64];
  ASSERT_GT(KLIBCFileGetLine(kLines, "1001:", line, sizeof line, KLIBC_LINE_MATCH_PREFIX), 0);
  ASSERT_EQ(KLIBCFileSetLine(kLines, "1001:", "1001:new", KLIBC_LINE_MATCH_PREFIX), 1);
  ASSERT_GT(KLIBCFileGetLine(kLines, "1001:", line, sizeof line, KLIBC_LINE_MATCH_PREFIX), 0);
  EXPECT_STREQ(line, "1001:new");
  ASSERT_EQ(KLIBCFileAddLine(kLines, "2002:", "2002:added", KLIBC_LINE_APPEND), 1);
  EXPECT_GT(KLIBCFileGetLine(kLines, "2002:", line, sizeof line, KLIBC_LINE_MATCH_PREFIX), 0);

  char value[64];
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "key", value, sizeof value, 0), 0);  // absent
  ASSERT_EQ(KLIBCFileSetKeyValue(kConf, "key", "set", 0), 0);
  ASSERT_GT(KLIBCFileGetKeyValue(kConf, "key", value, sizeof value, 0), 0);
  EXPECT_STREQ(value, "set");

  // A file missing at the first test and created during the call is found.
  EXPECT_EQ(KLIBCFileExist("etc/made"), 0);
  WriteFile("etc/made", "");
  EXPECT_EQ(KLIBCFileExist("etc/made"), 1);
}

// A call's changes flush each folder once, when the outermost scope ends;
// without a scope every change flushes its folder itself.
TEST_F(CallScopeTest, FoldersAreFlushedOncePerCallWhenItEnds) {
  ASSERT_EQ(KLIBCFileSetKeyValue(kConf, "key", "outside", 0), 0);
  EXPECT_EQ(orba_scope::FoldersToFlush(), 0u);
  {
    orba_scope::CallScope outer;
    ASSERT_EQ(KLIBCFileSetKeyValue("etc/orba/a.conf", "key", "1", 0), 0);
    ASSERT_EQ(KLIBCFileSetKeyValue("etc/orba/b.conf", "key", "2", 0), 0);
    EXPECT_EQ(orba_scope::FoldersToFlush(), 1u) << "two files of one folder";
    {
      orba_scope::CallScope inner;
      ASSERT_EQ(KLIBCFileSetKeyValue(kConf, "key", "3", 0), 0);
    }
    EXPECT_EQ(orba_scope::FoldersToFlush(), 2u) << "an inner scope's end flushes nothing";
    char value[8];
    ASSERT_GT(KLIBCFileGetKeyValue("etc/orba/b.conf", "key", value, sizeof value, 0), 0);
    EXPECT_STREQ(value, "2") << "the change is in place before the flush";
  }
  EXPECT_EQ(orba_scope::FoldersToFlush(), 0u);
}

// A change by another thread of this process, made while a call holds its
// copy of the file: the call keeps answering the file as it was at its
// start (the change writes a copy of its own, never the one held), and the
// next call sees the change.
TEST_F(CallScopeTest, AChangeByAnotherThreadLeavesTheCopyACallHolds) {
  WriteFile(kLines, "1001:old\n2002:second\n3003:third\n", 0600);
  auto line_of = [](const char* key) {
    char line[256] = "";
    return KLIBCFileGetLine(kLines, key, line, sizeof line, KLIBC_LINE_MATCH_PREFIX) > 0
               ? std::string(line)
               : std::string("<none>");
  };
  ASSERT_EQ(line_of("1001:"), "1001:old");  // kept by the process
  for (int round = 0; round < 10; ++round) {
    const std::string before = line_of("1001:");
    const std::string changed = "1001:a longer line, round " + std::to_string(round);
    {
      orba_scope::CallScope scope;
      ASSERT_EQ(line_of("1001:"), before);
      std::thread writer([&] {
        EXPECT_EQ(KLIBCFileSetLine(kLines, "1001:", changed.c_str(), KLIBC_LINE_MATCH_PREFIX), 1);
      });
      writer.join();
      EXPECT_EQ(line_of("1001:"), before) << "round " << round;
      EXPECT_EQ(line_of("2002:"), "2002:second") << "round " << round;
      EXPECT_EQ(line_of("3003:"), "3003:third") << "round " << round;
    }
    EXPECT_EQ(line_of("1001:"), changed) << "round " << round;
  }
}

// Lists through the host's router while another process keeps rewriting the
// user database between two versions: every answer is one version whole.
TEST_F(CallScopeTest, AListDuringChangesIsOneVersionOfTheFiles) {
  constexpr int kAccounts = 1500;
  std::string lines, version_a, version_b;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string uid = std::to_string(5000 + i);
    lines += uid + ":AAAA\n";
    version_a += "a" + std::to_string(i) + ":" + uid + ":local:A " + std::to_string(i) + "\n";
    version_b += "b" + std::to_string(i) + ":" + uid + ":local:B " + std::to_string(i) + "\n";
  }
  WriteFile(kLines, lines, 0600);
  WriteFile(kUsers, version_a);

  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(stop[1]);
    for (int n = 0;; ++n) {
      WriteFile("etc/orba/users.next", n % 2 ? version_a : version_b);
      if (std::rename("etc/orba/users.next", kUsers) != 0) _exit(1);
      struct timeval none = {0, 0};
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(stop[0], &ready);
      if (select(stop[0] + 1, &ready, nullptr, nullptr, &none) > 0) _exit(0);
    }
  }
  close(stop[0]);
  // Stopped and collected on every way out of the test, before the tree goes.
  struct StopWriter {
    int fd;
    pid_t pid;
    int status = -1;
    void Now() {
      if (fd < 0) return;
      close(fd);
      fd = -1;
      (void)waitpid(pid, &status, 0);
    }
    ~StopWriter() { Now(); }
  } writer_stop{stop[1], writer};

  orba_host::Router router(GetAPITable());
  orba_host::ApiCall call;
  call.api = "ORBA.Core.FileServ.Rsync.Account";
  call.version = 1;
  call.method = "list";
  std::set<char> versions_seen;
  for (int round = 0; round < 40; ++round) {
    orba_host::CallAnswer answer = router.Dispatch(call);
    ASSERT_TRUE(answer.body["success"].asBool()) << answer.body.toStyledString();
    const Json::Value& list = answer.body["data"]["account_list"];
    ASSERT_EQ(list.size(), static_cast<unsigned>(kAccounts)) << "round " << round;
    const char version = list[0]["description"].asString()[0];
    versions_seen.insert(version);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const std::string number = std::to_string(i);
      ASSERT_EQ(list[i]["name"].asString(), std::string(1, version - 'A' + 'a') + number)
          << "round " << round << ", entry " << i;
      ASSERT_EQ(list[i]["description"].asString(), std::string(1, version) + " " + number)
          << "round " << round << ", entry " << i;
    }
  }
  writer_stop.Now();
  EXPECT_TRUE(WIFEXITED(writer_stop.status) && WEXITSTATUS(writer_stop.status) == 0);
  // The writer ran during the lists: both versions were answered.
  EXPECT_EQ(versions_seen.size(), 2u);
}

}  // namespace
