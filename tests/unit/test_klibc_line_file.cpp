// Keyed line files and string lists: matching, changes, the read cache, and
// writers in several processes at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "klibc.h"
#include "support/process_race.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::FileMode;
using orba_test::ReadFile;
using orba_test::WriteFile;

constexpr char kFile[] = "usr/orba/etc/rsyncd.account";

class LineFileTest : public orba_test::SandboxTest {
 protected:
  // The line for key, "<none>" when none matches, "<fail>" on failure.
  static std::string GetLine(const char* key, int size = 4095) {
    std::vector<char> buffer(4096, '#');
    int result = KLIBCFileGetLine(kFile, key, buffer.data(), size, KLIBC_LINE_MATCH_PREFIX);
    if (result < 0) return "<fail>";
    if (result == 0) return buffer[0] == '#' ? "<none>" : "<buffer touched>";
    std::string line(buffer.data());
    return static_cast<int>(line.size()) == result ? line : "<wrong length>";
  }

  static std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    std::stringstream in(content);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(LineFileTest, AKeyMatchesOnlyLinesThatBeginWithIt) {
  WriteFile(kFile, "123:long\n1:one\n12:twelve\nabc\na:b:two colons\n12:second twelve\n");
  struct Case {
    const char* name;
    const char* key;
    std::string line;
  } cases[] = {
      {"uid key is not a prefix of a longer uid", "12:", "12:twelve"},
      {"the longer uid", "123:", "123:long"},
      {"single digit", "1:", "1:one"},
      {"key without ':' matches by prefix", "12", "123:long"},
      {"line without ':'", "abc", "abc"},
      {"key holding two ':'", "a:b:", "a:b:two colons"},
      {"no such uid", "4:", "<none>"},
      {"longer than every line", "123:longer", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetLine(c.key), c.line) << c.name;
}

// Keyed reads in file order (as a listing makes them) take a shortcut to
// the line after the last one found; every order, a key that two lines
// share, and a file changed between reads must still give the first line
// of the key as the file now holds it.
TEST_F(LineFileTest, KeyedReadsInAnyOrderGiveTheFirstLineOfTheirKey) {
  struct Step {
    const char* key;
    const char* line;
  };
  struct Case {
    const char* name;
    const char* content;
    std::vector<Step> steps;
  } cases[] = {
      {"in order, again, backwards, missing",
       "10:a\n11:b\n12:c\n13:d\n",
       {{"10:", "10:a"}, {"11:", "11:b"}, {"12:", "12:c"}, {"12:", "12:c"}, {"13:", "13:d"},
        {"11:", "11:b"}, {"10:", "10:a"}, {"14:", "<none>"}, {"11:", "11:b"}}},
      {"a key two lines share gives the first of them",
       "1:a\n2:b\n1:c\n3:d\n",
       {{"1:", "1:a"}, {"2:", "2:b"}, {"1:", "1:a"}, {"3:", "3:d"}}},
      {"the line after the last one only begins like the key",
       "7:x\n77:y\n8:z\n",
       {{"7:", "7:x"}, {"7", "7:x"}, {"77:", "77:y"}, {"8:", "8:z"}}},
  };
  for (const Case& c : cases) {
    WriteFile(kFile, c.content);
    for (const Step& step : c.steps) EXPECT_EQ(GetLine(step.key), step.line) << c.name;
  }
  // The same reads across changes: a line replaced by this process, then
  // the file rewritten shorter and in another order by another writer.
  WriteFile(kFile, "20:a\n21:b\n22:c\n");
  EXPECT_EQ(GetLine("20:"), "20:a");
  ASSERT_EQ(KLIBCFileSetLine(kFile, "21:", "21:changed", KLIBC_LINE_MATCH_PREFIX), 1);
  EXPECT_EQ(GetLine("21:"), "21:changed");
  EXPECT_EQ(GetLine("22:"), "22:c");
  WriteFile(kFile, "22:first\n20:second\n");
  for (Step step : {Step{"20:", "20:second"}, Step{"21:", "<none>"}, Step{"22:", "22:first"},
                    Step{"20:", "20:second"}})
    EXPECT_EQ(GetLine(step.key), step.line) << "after the rewrite";
}

TEST_F(LineFileTest, GetLineReportsEachOutcome) {
  EXPECT_EQ(GetLine("1:"), "<fail>");
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
  WriteFile(kFile, "1:abcdef\r\n");
  EXPECT_EQ(GetLine("2:"), "<none>");
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_LINE);
  EXPECT_EQ(GetLine("1:", /*size=*/9), "<fail>");
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_SMALL);
  EXPECT_EQ(GetLine("1:", /*size=*/10), "1:abcdef\r") << "only the line feed is dropped";
  char buffer[16];
  EXPECT_LT(KLIBCFileGetLine(kFile, "1:", buffer, sizeof buffer, /*mode=*/1), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  EXPECT_LT(KLIBCFileGetLine(kFile, "", buffer, sizeof buffer, KLIBC_LINE_MATCH_PREFIX), 0);
}

TEST_F(LineFileTest, SetLineReplacesOrDeletesEveryMatchingLine) {
  WriteFile(kFile, "1:a\n12:b\n1:c\n3:d", 0640);
  EXPECT_EQ(KLIBCFileSetLine(kFile, "1:", "1:new", KLIBC_LINE_MATCH_PREFIX), 2);
  EXPECT_EQ(ReadFile(kFile), "1:new\n12:b\n1:new\n3:d\n");
  EXPECT_EQ(FileMode(kFile), 0640u) << "mode kept";
  EXPECT_EQ(KLIBCFileSetLine(kFile, "1:", nullptr, KLIBC_LINE_MATCH_PREFIX), 2);
  EXPECT_EQ(ReadFile(kFile), "12:b\n3:d\n");
  EXPECT_EQ(GetLine("12:"), "12:b") << "a read after a change sees it";
}

TEST_F(LineFileTest, SetLineWithoutMatchChangesNothing) {
  const std::string before = "12:b\n";
  WriteFile(kFile, before);
  struct stat st_before, st_after;
  ASSERT_EQ(::stat(kFile, &st_before), 0);
  EXPECT_EQ(KLIBCFileSetLine(kFile, "1:", nullptr, KLIBC_LINE_MATCH_PREFIX), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_LINE);
  ASSERT_EQ(::stat(kFile, &st_after), 0);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "file not rewritten";
  EXPECT_EQ(ReadFile(kFile), before);
  EXPECT_LT(KLIBCFileSetLine("usr/orba/etc/missing", "1:", nullptr, KLIBC_LINE_MATCH_PREFIX), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
  EXPECT_FALSE(orba_test::FileExists("usr/orba/etc/missing"));
}

TEST_F(LineFileTest, LineBreaksAndBadArgumentsAreRefusedWithTheFileByteIdentical) {
  const std::string before = "1:a\n2:b";
  WriteFile(kFile, before);
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"set line with line feed",
       KLIBCFileSetLine(kFile, "1:", "1:x\n3:injected", KLIBC_LINE_MATCH_PREFIX)},
      {"set line with carriage return", KLIBCFileSetLine(kFile, "1:", "1:x\r", 2)},
      {"set key with line feed", KLIBCFileSetLine(kFile, "2:b\n1:", nullptr, 2)},
      {"set with other mode", KLIBCFileSetLine(kFile, "1:", "1:x", 1)},
      {"set with empty key", KLIBCFileSetLine(kFile, "", nullptr, 2)},
      {"add with line feed", KLIBCFileAddLine(kFile, nullptr, "3:c\n4:d", KLIBC_LINE_APPEND)},
      {"add with carriage return", KLIBCFileAddLine(kFile, nullptr, "3:c\r", KLIBC_LINE_APPEND)},
      {"add under a key the line does not begin with",
       KLIBCFileAddLine(kFile, "4:", "3:c", KLIBC_LINE_APPEND)},
      {"add under an empty key", KLIBCFileAddLine(kFile, "", "3:c", KLIBC_LINE_APPEND)},
      {"add without append flag", KLIBCFileAddLine(kFile, nullptr, "3:c", 0)},
      {"add null line", KLIBCFileAddLine(kFile, nullptr, nullptr, KLIBC_LINE_APPEND)},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.result, 0) << c.name;
    EXPECT_EQ(ReadFile(kFile), before) << c.name;
  }
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
}

TEST_F(LineFileTest, AddLineCreatesA0600FileAndNeverMergesLines) {
  EXPECT_EQ(KLIBCFileAddLine(kFile, nullptr, "1:a", KLIBC_LINE_APPEND), 1);
  EXPECT_EQ(FileMode(kFile), 0600u);
  EXPECT_EQ(ReadFile(kFile), "1:a\n");
  WriteFile(kFile, "1:a\n2:no final line feed", 0640);
  EXPECT_EQ(KLIBCFileAddLine(kFile, nullptr, "3:c", KLIBC_LINE_APPEND), 1);
  EXPECT_EQ(ReadFile(kFile), "1:a\n2:no final line feed\n3:c\n");
  EXPECT_EQ(FileMode(kFile), 0640u);
  EXPECT_LT(KLIBCFileAddLine("no/folder/file", nullptr, "1:a", KLIBC_LINE_APPEND), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
}

TEST_F(LineFileTest, KeyedAddRefusesALineOfAKeyThatIsThere) {
  WriteFile(kFile, "12:a\n123:b\n", 0600);
  EXPECT_EQ(KLIBCFileAddLine(kFile, "12:", "12:again", KLIBC_LINE_APPEND), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LINE_EXISTS);
  EXPECT_EQ(ReadFile(kFile), "12:a\n123:b\n");
  // Prefix matching as in the keyed read: "1:" and "23:" match no line.
  EXPECT_EQ(KLIBCFileAddLine(kFile, "1:", "1:c", KLIBC_LINE_APPEND), 1);
  EXPECT_EQ(KLIBCFileAddLine(kFile, "23:", "23:d", KLIBC_LINE_APPEND), 1);
  EXPECT_EQ(ReadFile(kFile), "12:a\n123:b\n1:c\n23:d\n");
  // Without a key the library adds whatever the file holds.
  EXPECT_EQ(KLIBCFileAddLine(kFile, nullptr, "12:twice", KLIBC_LINE_APPEND), 1);
  ::unlink(kFile);
  EXPECT_EQ(KLIBCFileAddLine(kFile, "7:", "7:new file", KLIBC_LINE_APPEND), 1);
  EXPECT_EQ(ReadFile(kFile), "7:new file\n");
}

// Processes racing to add one key: each round, one line and one winner.
TEST_F(LineFileTest, ProcessesAddingOneKeyAtOnceAddOneLine) {
  constexpr int kChildren = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    WriteFile(kFile, "", 0600);
    int winners = 0, refused = 0;
    ASSERT_NO_FATAL_FAILURE(orba_test::RaceChildren(kChildren, [](int child) {
      char line[32];
      std::snprintf(line, sizeof line, "1000:child %d", child);
      int r = KLIBCFileAddLine(kFile, "1000:", line, KLIBC_LINE_APPEND);
      if (r == 1) return 0;
      return r == 0 && KLIBCErrGet() == KLIBC_ERR_LINE_EXISTS ? 1 : 2;
    }, &winners, &refused));
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(refused, kChildren - 1) << "round " << round;
    EXPECT_EQ(Lines(ReadFile(kFile)).size(), 1u) << "round " << round;
  }
}

TEST_F(LineFileTest, FileExistAnswersForRegularFilesOnly) {
  EXPECT_EQ(KLIBCFileExist(kFile), 0);
  WriteFile(kFile, "");
  EXPECT_NE(KLIBCFileExist(kFile), 0);
  EXPECT_EQ(KLIBCFileExist("usr/orba"), 0);
  EXPECT_EQ(KLIBCFileExist(nullptr), 0);
}

TEST_F(LineFileTest, ReadLinesAppendsEveryLineInOrder) {
  WriteFile(kFile, "1:a\n\n2:b\r\n3:c");
  PSZLIST list = KLIBCSzListAlloc(1);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(KLIBCSzListAdd(list, "given"), 0);
  EXPECT_EQ(KLIBCFileReadLines(kFile, &list), 4);
  ASSERT_EQ(list->nItem, 5);
  const char* expected[] = {"given", "1:a", "", "2:b\r", "3:c"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(KLIBCSzListGet(list, i), expected[i]) << i;
  EXPECT_EQ(KLIBCSzListGet(list, 5), nullptr);
  EXPECT_EQ(KLIBCSzListGet(list, -1), nullptr);
  EXPECT_LT(KLIBCFileReadLines("usr/orba/etc/missing", &list), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
  EXPECT_EQ(list->nItem, 5) << "a failed read leaves the list alone";
  // A second read and a later item: every text stays its own until the list
  // is freed (the sanitizer build sees a text freed twice or never).
  EXPECT_EQ(KLIBCFileReadLines(kFile, &list), 4);
  ASSERT_EQ(KLIBCSzListAdd(list, "after"), 0);
  ASSERT_EQ(list->nItem, 10);
  const char* more[] = {"given", "1:a", "", "2:b\r", "3:c", "1:a", "", "2:b\r", "3:c", "after"};
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(KLIBCSzListGet(list, i), more[i]) << i;
  KLIBCSzListFree(list);
  PSZLIST fresh = nullptr;
  EXPECT_EQ(KLIBCFileReadLines(kFile, &fresh), 4) << "a null handle gets a new list";
  ASSERT_NE(fresh, nullptr);
  EXPECT_STREQ(KLIBCSzListGet(fresh, 3), "3:c");
  KLIBCSzListFree(fresh);
}

TEST_F(LineFileTest, StringListsGrowPastTheirFirstSize) {
  EXPECT_EQ(KLIBCSzListAlloc(-1), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  PSZLIST list = KLIBCSzListAlloc(0);
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(KLIBCSzListAdd(list, std::to_string(i).c_str()), 0);
  EXPECT_EQ(list->nItem, 3000);
  EXPECT_STREQ(KLIBCSzListGet(list, 0), "0");
  EXPECT_STREQ(KLIBCSzListGet(list, 2999), "2999");
  EXPECT_LT(KLIBCSzListAdd(list, nullptr), 0);
  EXPECT_LT(KLIBCSzListAdd(nullptr, "x"), 0);
  KLIBCSzListFree(list);
  KLIBCSzListFree(nullptr);
}

// Runs body in a child process; true when it exited 0.
template <typename Body>
bool InChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST_F(LineFileTest, ReadsSeeAChangeByAnotherProcessOfTheSameSize) {
  WriteFile(kFile, "1:aaaa\n2:bbbb\n");
  ASSERT_EQ(GetLine("1:"), "1:aaaa");  // now cached
  ASSERT_TRUE(InChild([] { return KLIBCFileSetLine(kFile, "1:", "1:cccc", 2) == 1; }));
  EXPECT_EQ(GetLine("1:"), "1:cccc");
}

TEST_F(LineFileTest, ReadsSeeAReplacedFileWithTheOldSizeAndTimes) {
  WriteFile(kFile, "1:aaaa\n");
  struct stat before;
  ASSERT_EQ(::stat(kFile, &before), 0);
  ASSERT_EQ(GetLine("1:"), "1:aaaa");
  // Another program renames a new file in, of the same size, with the old
  // modification time set on it: only its identity tells.
  WriteFile("usr/orba/etc/new", "1:zzzz\n", 0600);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, "usr/orba/etc/new", times, 0), 0);
  ASSERT_EQ(::rename("usr/orba/etc/new", kFile), 0);
  EXPECT_EQ(GetLine("1:"), "1:zzzz");
  PSZLIST list = KLIBCSzListAlloc(4);
  ASSERT_EQ(KLIBCFileReadLines(kFile, &list), 1);
  EXPECT_STREQ(KLIBCSzListGet(list, 0), "1:zzzz");
  KLIBCSzListFree(list);
}

// Rewriting the file in place, right after a read, with the same size and
// modification time leaves inode, size and times as they were when both
// happen in one clock tick: the copy read in that tick must not be trusted.
// (Kernels that stamp a change after a stat() with a finer time tell the two
// versions apart themselves; on those this passes either way.)
TEST_F(LineFileTest, ReadsSeeAnInPlaceRewriteInTheTickOfTheRead) {
  for (int round = 0; round < 20; ++round) {
    const std::string old_line = "1:old" + std::to_string(round % 10);
    const std::string new_line = "1:new" + std::to_string(round % 10);
    WriteFile(kFile, old_line + "\n");
    struct stat before;
    ASSERT_EQ(::stat(kFile, &before), 0);
    ASSERT_EQ(GetLine("1:"), old_line);
    int fd = ::open(kFile, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    const std::string text = new_line + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    ASSERT_EQ(GetLine("1:"), new_line) << "round " << round;
  }
}

// A change keeps the file it wrote as the process's copy, its lines and
// index patched from the copy before: every line reads back as written,
// shifted ones and appended ones included, and a same-size rewrite in place
// by another process right after the change is still seen.
TEST_F(LineFileTest, ReadsAfterOwnChangesSeeTheFileAsWrittenAndLaterRewrites) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += std::to_string(i) + ":value" + std::to_string(i) + "\n";
  WriteFile(kFile, text, 0600);
  ASSERT_EQ(GetLine("10:"), "10:value10");  // kept
  struct Step {
    const char* key;
    const char* line;  // set (or, with add, added) line
    bool add;
  };
  const Step steps[] = {
      {"10:", "10:a much longer value than before", false},
      {"20:", "20:", false},                     // shorter
      {"30:", "30:other:colons:inside", false},
      {"60:", "60:appended", true},
      {"61:", "61:appended too", true},
      {"60:", "60:changed after its add", false},
      {"7", "75:matches no line's key", false},  // no index answer: "7:" and later
  };
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 50; ++i)
    expected[std::to_string(i) + ":"] = std::to_string(i) + ":value" + std::to_string(i);
  std::vector<std::string> file = Lines(text);  // the file's lines in order
  auto set_in_file = [&file](const std::string& key, const std::string& line) {
    for (std::string& l : file)
      if (l.compare(0, key.size(), key) == 0) l = line;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    if (step.add) {
      ASSERT_EQ(KLIBCFileAddLine(kFile, step.key, step.line, KLIBC_LINE_APPEND), 1);
      file.push_back(step.line);
    } else if (std::string(step.key) == "7") {
      ASSERT_EQ(KLIBCFileSetLine(kFile, "7:", step.line, KLIBC_LINE_MATCH_PREFIX), 1);
      expected.erase("7:");
      expected["75:"] = step.line;
      set_in_file("7:", step.line);
    } else {
      ASSERT_EQ(KLIBCFileSetLine(kFile, step.key, step.line, KLIBC_LINE_MATCH_PREFIX), 1);
      set_in_file(step.key, step.line);
    }
    if (std::string(step.key) != "7") expected[step.key] = step.line;
    for (const auto& entry : expected) ASSERT_EQ(GetLine(entry.first.c_str()), entry.second);
    ASSERT_EQ(Lines(ReadFile(kFile)), file) << "the file written from the kept copy";
  }
  EXPECT_EQ(GetLine("7:"), "<none>");
  for (int round = 0; round < 20; ++round) {
    const std::string mine = "1:mine" + std::to_string(round % 10);
    const std::string theirs = "1:them" + std::to_string(round % 10);
    ASSERT_EQ(KLIBCFileSetLine(kFile, "1:", mine.c_str(), KLIBC_LINE_MATCH_PREFIX), 1);
    // In place, same size, at once: in the clock tick of the change where
    // the kernel stamps changes by its tick (with finer stamps after a
    // stat(), as newer kernels make them, this passes either way).
    ASSERT_TRUE(InChild([&] {
      int fd = ::open(kFile, O_WRONLY);
      const off_t at = static_cast<off_t>(ReadFile(kFile).find(mine));
      bool ok = fd >= 0 && ::pwrite(fd, theirs.data(), theirs.size(), at) ==
                               static_cast<ssize_t>(theirs.size());
      ::close(fd);
      return ok;
    }));
    ASSERT_EQ(GetLine("1:"), theirs) << "round " << round;
  }
}

// A change starts from the file as it is, not from the copy this process
// kept, when another process changed the file since: by a replacement of
// the same size, or by a same-size rewrite in place right after this
// process's own change (in its clock tick, where the kernel stamps changes
// by the tick). Both lines survive the next change, with no read between.
TEST_F(LineFileTest, AChangeKeepsWhatAnotherProcessChangedSinceTheCopy) {
  struct Way {
    const char* name;
    bool (*change)(const std::string& line);  // 2:'s line becomes line
  };
  const Way ways[] = {
      {"replaced by another writer",
       [](const std::string& line) {
         return KLIBCFileSetLine(kFile, "2:", line.c_str(), KLIBC_LINE_MATCH_PREFIX) == 1;
       }},
      {"rewritten in place",
       [](const std::string& line) {
         const std::string text = ReadFile(kFile);
         int fd = ::open(kFile, O_WRONLY);
         const off_t at = static_cast<off_t>(text.find("\n2:") + 1);
         bool ok = fd >= 0 && ::pwrite(fd, line.data(), line.size(), at) ==
                                  static_cast<ssize_t>(line.size());
         ::close(fd);
         return ok;
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    WriteFile(kFile, "1:mine0\n2:them0\n3:rest\n", 0600);
    ASSERT_EQ(GetLine("1:"), "1:mine0");  // kept
    for (int round = 1; round <= 20; ++round) {
      const std::string mine = "1:mine" + std::to_string(round % 10);
      const std::string theirs = "2:them" + std::to_string(round % 10);
      ASSERT_EQ(KLIBCFileSetLine(kFile, "1:", mine.c_str(), KLIBC_LINE_MATCH_PREFIX), 1);
      ASSERT_TRUE(InChild([&] { return way.change(theirs); }));
      const std::string after = "1:after" + std::to_string(round % 10);
      ASSERT_EQ(KLIBCFileSetLine(kFile, "1:", after.c_str(), KLIBC_LINE_MATCH_PREFIX), 1);
      ASSERT_EQ(ReadFile(kFile), after + "\n" + theirs + "\n3:rest\n") << "round " << round;
    }
  }
}

// A change that cannot be written (the file size limit here) fails, leaves
// the file as it was, and leaves no copy of the change it did not make: the
// next read answers the file.
TEST_F(LineFileTest, AChangeThatFailsToWriteLeavesTheFileAndItsReadsAsTheyWere) {
  struct Change {
    const char* name;
    int (*make)();
  };
  const Change changes[] = {
      {"set", [] { return KLIBCFileSetLine(kFile, "1:", "1:a longer line", 2); }},
      {"add", [] { return KLIBCFileAddLine(kFile, "3:", "3:an added line", KLIBC_LINE_APPEND); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string text = "1:old\n2:other\n";
    WriteFile(kFile, text, 0600);
    EXPECT_TRUE(InChild([&] {
      if (GetLine("1:") != "1:old") return false;  // kept
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {text.size() + 2, text.size() + 2};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
      return change.make() == -1 && KLIBCErrGet() != KLIBC_ERR_NONE && GetLine("1:") == "1:old" &&
             GetLine("3:") == "<none>";
    }));
    EXPECT_EQ(ReadFile(kFile), text);
  }
}

// Keyed reads on many threads while the line changes: each answer is a
// version of the line, never one older than the last change completed
// before the read began, never one newer than the change being written.
TEST_F(LineFileTest, ReadsOnManyThreadsSeeEveryCompletedChange) {
  constexpr int kThreads = 8;
  constexpr int kVersions = 40;
  WriteFile(kFile, "0:first\n1:v0\n2:last\n", 0600);
  std::atomic<int> started{0}, done{0}, lookups{0}, readers{kThreads};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      char buffer[64];
      while (!stop) {
        const int oldest = done.load();
        int result = KLIBCFileGetLine(kFile, "1:", buffer, sizeof buffer, 2);
        const int newest = started.load();
        const int version = result > 3 ? std::atoi(buffer + 3) : -1;
        EXPECT_GT(result, 3);
        EXPECT_GE(version, oldest) << "a stale answer";
        EXPECT_LE(version, newest);
        if (version < oldest || version > newest) break;
        ++lookups;
      }
      --readers;
    });
  }
  for (int v = 1; v <= kVersions; ++v) {
    started = v;
    ASSERT_EQ(KLIBCFileSetLine(kFile, "1:", ("1:v" + std::to_string(v)).c_str(), 2), 1);
    done = v;
    // Give the readers a turn at each version (one that failed stops).
    for (int seen = lookups; lookups < seen + kThreads && readers == kThreads;) {
      std::this_thread::yield();
    }
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

// Writers on several threads of one process, each changing a line of its
// own, with readers beside them: no change is lost (each change starts from
// the file as the last one left it, never from a copy another writer is
// Whole-file reads on several threads beside a writer that changes the
// process's copy in place: a reader's list is one version of the file, and
// the writer never changes a copy that a reader has just let go of before
// the reader is done with it (the copy is changed only once every other
// holder has released it).
TEST_F(LineFileTest, WholeFileReadsBesideChangesInPlaceSeeOneVersion) {
  constexpr int kReaders = 4;
  constexpr int kChanges = 200;
  constexpr int kLines = 8;
  auto version_text = [](int v, int line) {
    return std::to_string(line) + ":v" + std::to_string(v % 10);
  };
  std::string text;
  for (int l = 0; l < kLines; ++l) text += version_text(0, l) + "\n";
  WriteFile(kFile, text, 0600);
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        PSZLIST list = nullptr;
        ASSERT_EQ(KLIBCFileReadLines(kFile, &list), kLines);
        // The writer changes the lines in order, so one version of the file
        // is some first lines at version v and the rest at v - 1.
        std::vector<int> digits;
        for (int l = 0; l < kLines; ++l) {
          const std::string line = KLIBCSzListGet(list, l);
          const std::string key = std::to_string(l) + ":v";
          ASSERT_EQ(line.size(), key.size() + 1) << line;
          ASSERT_EQ(line.compare(0, key.size(), key), 0) << line;
          digits.push_back(line.back() - '0');
        }
        int l = 1;
        while (l < kLines && digits[l] == digits[0]) ++l;
        for (int rest = l; rest < kLines; ++rest)
          EXPECT_EQ(digits[rest], (digits[0] + 9) % 10) << "line " << rest << " of a torn list";
        KLIBCSzListFree(list);
        ++lists;
      }
    });
  }
  // Each version rewrites every line with a change of the same length and
  // key, the change that is made in the process's copy itself.
  for (int v = 1; v <= kChanges; ++v) {
    for (int l = 0; l < kLines; ++l) {
      const std::string key = std::to_string(l) + ":";
      ASSERT_EQ(KLIBCFileSetLine(kFile, key.c_str(), version_text(v, l).c_str(),
                                 KLIBC_LINE_MATCH_PREFIX),
                1);
    }
    for (int seen = lists; lists < seen + 1;) std::this_thread::yield();
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  std::string expected;
  for (int l = 0; l < kLines; ++l) expected += version_text(kChanges, l) + "\n";
  EXPECT_EQ(ReadFile(kFile), expected);
}

// changing) and no read sees a torn line.
TEST_F(LineFileTest, WritersOnManyThreadsLoseNoChange) {
  constexpr int kWriters = 4;
  constexpr int kChanges = 50;
  std::string text;
  for (int w = 0; w < kWriters; ++w) text += std::to_string(w) + ":v0\n";
  WriteFile(kFile, text, 0600);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (int w = 0; w < kWriters; ++w) {
        const std::string key = std::to_string(w) + ":";
        const std::string line = GetLine(key.c_str());
        ASSERT_EQ(line.compare(0, key.size() + 1, key + "v"), 0) << line;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      const std::string key = std::to_string(w) + ":";
      for (int n = 1; n <= kChanges; ++n) {
        // Lines of changing length, so that each change moves the others.
        const std::string line = key + "v" + std::to_string(n) + std::string(n % 7, 'x');
        EXPECT_EQ(KLIBCFileSetLine(kFile, key.c_str(), line.c_str(), KLIBC_LINE_MATCH_PREFIX), 1);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  stop = true;
  reader.join();
  std::string expected;
  for (int w = 0; w < kWriters; ++w)
    expected += std::to_string(w) + ":v" + std::to_string(kChanges) +
                std::string(kChanges % 7, 'x') + "\n";
  EXPECT_EQ(ReadFile(kFile), expected);
}

TEST_F(LineFileTest, WritersInManyProcessesLoseAndTearNoLine) {
  constexpr int kChildren = 8;
  constexpr int kLinesEach = 100;  // each child adds these and then replaces each: 200 ops
  WriteFile(kFile, "", 0600);
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      char key[32], line[64];
      for (int i = 0; i < kLinesEach; ++i) {
        std::snprintf(line, sizeof line, "%d:%d:added", child, i);
        ok = KLIBCFileAddLine(kFile, nullptr, line, KLIBC_LINE_APPEND) == 1 && ok;
        std::snprintf(key, sizeof key, "%d:%d:", child, i);
        std::snprintf(line, sizeof line, "%d:%d:replaced", child, i);
        ok = KLIBCFileSetLine(kFile, key, line, KLIBC_LINE_MATCH_PREFIX) == 1 && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child saw a failure";
  }
  std::multiset<std::string> expected, found;
  for (int child = 0; child < kChildren; ++child)
    for (int i = 0; i < kLinesEach; ++i)
      expected.insert(std::to_string(child) + ":" + std::to_string(i) + ":replaced");
  for (const std::string& line : Lines(ReadFile(kFile))) found.insert(line);
  EXPECT_EQ(found, expected);
}

}  // namespace
