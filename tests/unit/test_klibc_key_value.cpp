// Key/value files, the system configuration key store and capability flags.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>
#include <string>

#include "klibc.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::FileMode;
using orba_test::ReadFile;
using orba_test::WriteFile;

// Checks the key=value calls of klibc against real files in a sandbox folder. Most tests write a
// file with known bytes, make one call, then compare the return value, the error code and the
// whole file, so damage to neighbouring lines shows as well. Reads go through a helper that marks
// its buffer first, which tells an untouched buffer from an empty value. The last tests cover the
// two fixed files built on the same format, and the capability answers that must follow the flag
// file although a copy of it is kept between calls.
class KeyValueFileTest : public orba_test::SandboxTest {};

constexpr char kFile[] = "usr/orba/etc/test.conf";

// Returns the value read, or the buffer's first byte alone when the call reports nothing found or
// an error, so "#" means that byte was not written. A size above 64 would let the library write
// past the buffer.
std::string Get(const char* key, int* result, int size = 64) {
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  *result = KLIBCFileGetKeyValue(kFile, key, buffer, size, 0);
  return *result > 0 ? std::string(buffer) : std::string(buffer, 1);
}

TEST_F(KeyValueFileTest, ReadsValuesByTheirExactKey) {
  // A found value's result counts its terminator: "8022" gives 5 and an empty value gives 1, which
  // keeps it distinct from 0 for an absent key.
  WriteFile(kFile, "# comment=x\n\nport=8022\nportal=no\nurl=a=b\nempty=\nlast=tail");
  struct Case {
    const char* name;
    const char* key;
    int result;
    std::string value;
  } cases[] = {
      {"plain", "port", 5, "8022"},
      {"key that is a prefix of another", "portal", 3, "no"},
      {"value holding '='", "url", 4, "a=b"},
      {"empty value", "empty", 1, ""},
      {"last line without line feed", "last", 5, "tail"},
      {"comment text is no key", "# comment", 0, "#"},
      {"absent key", "missing", 0, "#"},
  };
  for (const Case& c : cases) {
    int result = -99;
    std::string value = Get(c.key, &result);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(value, c.value) << c.name << " (\"#\": buffer untouched)";
  }
}

TEST_F(KeyValueFileTest, MissingFileReadsAsAbsent) {
  int result = -99;
  EXPECT_EQ(Get("port", &result), "#");
  EXPECT_EQ(result, 0);
}

TEST_F(KeyValueFileTest, ValueLongerThanBufferFailsWithBufferUntouched) {
  WriteFile(kFile, "key=12345\n");
  int result = 0;
  // "12345" needs 6 bytes with its terminator, so 5 is the largest size that must fail and 6 the
  // smallest that works.
  EXPECT_EQ(Get("key", &result, /*size=*/5), "#");
  EXPECT_LT(result, 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_SMALL);
  EXPECT_EQ(Get("key", &result, /*size=*/6), "12345");
  EXPECT_EQ(result, 6);
}

TEST_F(KeyValueFileTest, SetKeepsEveryOtherLineByteForByte) {
  // The spaced pair, the line without '=' and the commented alpha would each show a writer that
  // reformats lines or matches keys loosely.
  const std::string before = "# settings\n\nalpha=1\nbeta = 2 \nnot a pair\n#alpha=old\n";
  WriteFile(kFile, before);
  ASSERT_EQ(KLIBCFileSetKeyValue(kFile, "alpha", "9", 0), 0);
  EXPECT_EQ(ReadFile(kFile), "# settings\n\nalpha=9\nbeta = 2 \nnot a pair\n#alpha=old\n");
  ASSERT_EQ(KLIBCFileSetKeyValue(kFile, "gamma", "x=y", 0), 0);
  EXPECT_EQ(ReadFile(kFile),
            "# settings\n\nalpha=9\nbeta = 2 \nnot a pair\n#alpha=old\ngamma=x=y\n");
}

TEST_F(KeyValueFileTest, SetOnAFileWithoutFinalLineFeedAddsALineOfItsOwn) {
  // Appending straight after the last byte would give "a=1b=2", one pair instead of two.
  WriteFile(kFile, "a=1");
  ASSERT_EQ(KLIBCFileSetKeyValue(kFile, "b", "2", 0), 0);
  EXPECT_EQ(ReadFile(kFile), "a=1\nb=2\n");
}

TEST_F(KeyValueFileTest, SetOfADuplicatedKeyLeavesOneLineThatReadsBack) {
  WriteFile(kFile, "k=1\nother=x\nk=2\n");
  ASSERT_EQ(KLIBCFileSetKeyValue(kFile, "k", "3", 0), 0);
  // The new value takes the place of the first k line and the later one is dropped.
  EXPECT_EQ(ReadFile(kFile), "k=3\nother=x\n");
}

TEST_F(KeyValueFileTest, SetCreatesAMissingFileWithMode0644AndKeepsAnExistingMode) {
  ASSERT_EQ(KLIBCFileSetKeyValue(kFile, "enable", "yes", 0), 0);
  EXPECT_EQ(ReadFile(kFile), "enable=yes\n");
  EXPECT_EQ(FileMode(kFile), 0644u);
  // 0640 differs from the mode of a new file, so a rewrite that fell back to the creation mode
  // would be noticed.
  ASSERT_EQ(::chmod(kFile, 0640), 0);
  ASSERT_EQ(KLIBCFileSetKeyValue(kFile, "enable", "no", 0), 0);
  EXPECT_EQ(FileMode(kFile), 0640u);
}

TEST_F(KeyValueFileTest, UnsafeKeyOrValueIsRefusedAndTheFileIsUntouched) {
  const std::string before = "a=1\n# keep\n";
  WriteFile(kFile, before);
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    int flags;
  } cases[] = {
      {"line feed in value", "a", "2\nb=3", 0}, {"carriage return in value", "a", "2\r", 0},
      {"line feed in key", "a\nb", "2", 0},     {"carriage return in key", "a\r", "2", 0},
      {"'=' in key", "a=b", "2", 0},            {"empty key", "", "2", 0},
      {"null key", nullptr, "2", 0},            {"null value", "a", nullptr, 0},
      {"unknown flags", "a", "2", 1},
      // It would be written as a comment: never read back, added by every write.
      {"key starting with '#'", "# keep", "2", 0},
  };
  for (const Case& c : cases) {
    EXPECT_LT(KLIBCFileSetKeyValue(kFile, c.key, c.value, c.flags), 0) << c.name;
    // The file still holds a=1, so a value cut at its line break and then written would show in
    // the comparison below.
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER) << c.name;
    EXPECT_EQ(ReadFile(kFile), before) << c.name;
  }
  char buffer[16];
  EXPECT_LT(KLIBCFileGetKeyValue(kFile, "a", buffer, 0, 0), 0) << "size 0";
  EXPECT_LT(KLIBCFileGetKeyValue(kFile, nullptr, buffer, 16, 0), 0) << "null key";
}

TEST_F(KeyValueFileTest, StructuralFailuresAreReported) {
  EXPECT_LT(KLIBCFileSetKeyValue("no/such/folder/x.conf", "a", "1", 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
  orba_test::MakeDirs("usr/orba/etc/folder.conf");  // a folder where the file must be
  char buffer[16];
  // A folder in the file's place is an error, unlike a missing file, which reads as an absent key
  // with result 0.
  EXPECT_LT(KLIBCFileGetKeyValue("usr/orba/etc/folder.conf", "a", buffer, 16, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_IO);
  EXPECT_LT(KLIBCFileSetKeyValue("usr/orba/etc/folder.conf", "a", "1", 0), 0);
}

TEST_F(KeyValueFileTest, InfoKeysGoToTheSystemConfigurationFile) {
  WriteFile("etc/orbainfo.conf", "hostname=box\n");
  ASSERT_EQ(KLIBCINFOSetKeyValue("rsync_sshd_port", "2222"), 0);
  EXPECT_EQ(ReadFile("etc/orbainfo.conf"), "hostname=box\nrsync_sshd_port=2222\n");
  EXPECT_LT(KLIBCINFOSetKeyValue("rsync_account", "yes\nevil=1"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
}

TEST_F(KeyValueFileTest, CapabilityFlagsAnswerYesOnlyForYes) {
  EXPECT_EQ(KLIBCSupportGet("support_usb_volume"), 0) << "no flag file";
  WriteFile("etc/orba/support.conf", "support_usb_volume=yes\nsupport_chronar=no\nodd=maybe\n");
  EXPECT_NE(KLIBCSupportGet("support_usb_volume"), 0);
  EXPECT_EQ(KLIBCSupportGet("support_chronar"), 0);
  EXPECT_EQ(KLIBCSupportGet("odd"), 0);
  EXPECT_EQ(KLIBCSupportGet("unknown"), 0);
  EXPECT_EQ(KLIBCSupportGet(nullptr), 0);
  SetCapability("support_chronar", true);
  EXPECT_NE(KLIBCSupportGet("support_chronar"), 0);
}

// Returns once the file's last change is at least ms milliseconds old.
void WaitUntilOlderThan(const struct stat& st, long ms) {
  // Uses the change time because utimensat cannot set it back, and the realtime clock below
  // because file stamps follow it.
  const long long changed = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  for (;;) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec * 1000000000LL + now.tv_nsec > changed + ms * 1000000LL) return;
    ::usleep(5000);
  }
}

// The flags are answered from a copy kept between calls: a change that keeps
// the file's size and modification time is still seen by the next call,
// whether the file is rewritten in place or another one is renamed over it.
TEST_F(KeyValueFileTest, CapabilityFlagsSeeEveryChangeOfTheFile) {
  constexpr char kFlags[] = "etc/orba/support.conf";
  constexpr char kNew[] = "etc/orba/support.conf.new";
  struct Case {
    const char* name;
    bool in_place;
  } cases[] = {{"rewritten in place", true}, {"another file renamed over it", false}};
  for (const Case& c : cases) {
    WriteFile(kFlags, "support_x=yes\n");
    struct stat before;
    ASSERT_EQ(::stat(kFlags, &before), 0);
    // A copy read just after a change is read again anyway; an older file's
    // copy is kept and must be judged by the file's identity alone.
    WaitUntilOlderThan(before, 50);
    ASSERT_NE(KLIBCSupportGet("support_x"), 0) << c.name;  // now kept
    const char* target = c.in_place ? kFlags : kNew;
    FILE* out = std::fopen(target, "w");
    ASSERT_NE(out, nullptr);
    // "no!" is as long as "yes", so the file stays at 14 bytes and its size gives nothing away.
    std::fputs("support_x=no!\n", out);
    std::fclose(out);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Must follow fclose, whose flush would stamp a new modification time. The call itself still
    // moves the change time, which is what gives away a rewrite in place; a renamed file also has
    // another inode.
    ASSERT_EQ(::utimensat(AT_FDCWD, target, times, 0), 0);
    if (!c.in_place) {
      ASSERT_EQ(::rename(kNew, kFlags), 0);
    }
    EXPECT_EQ(KLIBCSupportGet("support_x"), 0) << c.name;
    ASSERT_EQ(::unlink(kFlags), 0);
    EXPECT_EQ(KLIBCSupportGet("support_x"), 0) << c.name << ": file removed";
  }
}

}  // namespace
