// The per-thread last-error record and the platform test seam.
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "appliance/system/klibc_error.h"
#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "support/sandbox_fixture.h"

namespace {

// Checks two things the platform calls share: the record of the last failure, kept per thread, and
// the seam that lets a test force results and list the calls made. Both are exercised mostly
// through ordinary KLIBC calls, and they meet where an injected fault also sets the error code.
// The seam finds a function by its name, given as a string.
class LastErrorTest : public orba_test::SandboxTest {};

TEST_F(LastErrorTest, AFailureRecordsCodeFileAndLineAndASuccessKeepsThem) {
  char buffer[16];
  ASSERT_LT(KLIBCFileGetLine("missing", "1:", buffer, sizeof buffer, KLIBC_LINE_MATCH_PREFIX), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
  EXPECT_STREQ(KLIBCErrorGetFile(), "line_file.cpp") << "the basename of the source";
  const int line = KLIBCErrorGetLine();
  EXPECT_GT(line, 0);
  // A success does not clear the record, so the code tells something about a call only when that
  // call reported failure.
  ASSERT_EQ(KLIBCFileSetKeyValue("ok.conf", "a", "1", 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
  EXPECT_EQ(KLIBCErrorGetLine(), line);
}

TEST_F(LastErrorTest, EachThreadHasItsOwnRecord) {
  // The setter itself returns -1, and of the path it keeps only the part after the last slash,
  // here unit.cpp.
  EXPECT_EQ(klibc_set_error(KLIBC_ERR_IO, "/src/a/b/unit.cpp", 42), -1);
  unsigned int other_code = 0;
  std::string other_file;
  std::thread([&] {
    other_code = KLIBCErrGet();
    // Copied into a string, because the pointer comes from a thread that has ended by the time of
    // the check.
    other_file = KLIBCErrorGetFile();
    klibc_set_error(KLIBC_ERR_CRYPT, "thread.cpp", 7);
  }).join();
  EXPECT_EQ(other_code, KLIBC_ERR_NONE) << "a new thread starts clean";
  EXPECT_EQ(other_file, "");
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_IO);
  EXPECT_STREQ(KLIBCErrorGetFile(), "unit.cpp");
  EXPECT_EQ(KLIBCErrorGetLine(), 42);
}

TEST_F(LastErrorTest, ErrnoMapsToPlatformCodes) {
  struct Case {
    const char* name;
    int err;
    unsigned int code;
  } cases[] = {
      {"missing", ENOENT, KLIBC_ERR_NO_FILE},
      {"memory", ENOMEM, KLIBC_ERR_NO_MEMORY},
      {"anything else", EACCES, KLIBC_ERR_IO},
      {"disk full", ENOSPC, KLIBC_ERR_IO},
  };
  for (const Case& c : cases) EXPECT_EQ(klibc_code_from_errno(c.err), c.code) << c.name;
}

class SeamTest : public orba_test::SandboxTest {};

TEST_F(SeamTest, FaultsSkipThenFailTheGivenNumberOfCalls) {
  // Call 0 is let through by the skip, calls 1 and 2 fail, and call 3 works again, hence 0, -7,
  // -7, 0 below.
  orba_seam::InjectFault("KLIBCFileSetKeyValue", -7, KLIBC_ERR_LOCK, /*times=*/2, /*skip=*/1);
  std::vector<int> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(KLIBCFileSetKeyValue("a.conf", "k", std::to_string(i).c_str(), 0));
    if (results.back() == -7) {
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK);
    }
  }
  EXPECT_EQ(results, (std::vector<int>{0, -7, -7, 0}));
  EXPECT_EQ(orba_test::ReadFile("a.conf"), "k=3\n") << "failed calls did nothing";
}

TEST_F(SeamTest, FaultsLastUntilClearedAndANewOneReplacesTheOld) {
  orba_seam::InjectFault("KLIBCSupportGet", 1, KLIBC_ERR_NONE);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KLIBCSupportGet("support_x"), 1);
  orba_seam::InjectFault("KLIBCSupportGet", 5, KLIBC_ERR_NONE);
  EXPECT_EQ(KLIBCSupportGet("support_x"), 5);
  orba_seam::ClearFaults();
  EXPECT_EQ(KLIBCSupportGet("support_x"), 0);
  orba_seam::InjectFault("KLIBCSzListAlloc", -1, KLIBC_ERR_NO_MEMORY, 1);
  EXPECT_EQ(KLIBCSzListAlloc(4), nullptr) << "pointer results fail as null";
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_MEMORY);
  // The fault was set for one call and is now used up, so this list is a real one and has to be
  // freed.
  PSZLIST list = KLIBCSzListAlloc(4);
  EXPECT_NE(list, nullptr);
  KLIBCSzListFree(list);
}

TEST_F(SeamTest, RecordsCallsInOrderWithTheirDetail) {
  orba_seam::RecordCalls(true);
  char buffer[16];
  KLIBCFileSetKeyValue("a.conf", "port", "1", 0);
  KLIBCFileGetKeyValue("a.conf", "port", buffer, sizeof buffer, 0);
  KLIBCFileExist("a.conf");
  KLIBCSupportGet("support_usb_volume");
  KLIBCFileGetKeyValue("a.conf", "other", buffer, sizeof buffer, 0);
  // The detail in brackets is the key asked for, not the file name; KLIBCFileExist is listed
  // without one.
  EXPECT_EQ(orba_seam::Calls(),
            (std::vector<std::string>{"KLIBCFileSetKeyValue(port)", "KLIBCFileGetKeyValue(port)",
                                      "KLIBCFileExist", "KLIBCSupportGet(support_usb_volume)",
                                      "KLIBCFileGetKeyValue(other)"}));
  EXPECT_EQ(orba_seam::CallCount("KLIBCFileGetKeyValue"), 2);
  EXPECT_EQ(orba_seam::CallCount("KLIBCFileGet"), 0) << "whole names only";
  orba_seam::RecordCalls(false);
  KLIBCFileExist("a.conf");
  // The one call counted is from before the stop: stopping keeps the list readable, and only the
  // next start empties it.
  EXPECT_EQ(orba_seam::CallCount("KLIBCFileExist"), 1) << "stopped";
  orba_seam::RecordCalls(true);
  EXPECT_TRUE(orba_seam::Calls().empty()) << "starting clears";
}

}  // namespace
