// The buffer cipher and its key file, and Base64.
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "klibc.h"
#include "support/sandbox_fixture.h"
#include "support/syslog_capture.h"

namespace {

using orba_test::FileMode;
using orba_test::ReadFile;
using orba_test::WriteFile;

// Checks the cipher from outside, through the sealed bytes, the error code and the key file on
// disk. The cipher tests work mostly through two helpers: Encrypt hands back the sealed bytes, and
// Decrypt turns the outcome into a text that one comparison can check. The key path is relative,
// so the key in use follows the working directory, and several tests change the file between two
// calls to see what the next call makes of it. The Base64 tests at the end share only the sandbox
// base class.
constexpr char kKeyFile[] = "etc/orba/cipher.key";
constexpr int kCapacity = 769;  // what the account store offers
// Three bytes more than the capacity passed in, so reading the NUL at out[length] stays inside the
// vector even for a length of 769.
constexpr int kBufferSize = 772;

class CipherTest : public orba_test::SandboxTest {
 protected:
  // The caller reads the outcome from *result, where 0 is success; the vector is then cut to the
  // length the cipher reported. After a failure it is empty.
  static std::vector<unsigned char> Encrypt(const std::string& plain, int* result) {
    std::vector<unsigned char> out(kBufferSize, 0xAA);
    int length = kCapacity;
    *result = KLIBCCryptBufEncrypt(plain.data(), static_cast<int>(plain.size()), out.data(),
                                   &length);
    out.resize(*result == 0 ? static_cast<size_t>(length) : 0);
    return out;
  }

  // The plain text, or "<fail>"; checks the NUL after it.
  static std::string Decrypt(const std::vector<unsigned char>& in) {
    std::vector<char> out(kBufferSize, '#');
    int length = kCapacity;
    // A failure gives the bare fail marker only if the first output byte and the length are both
    // as they were, so a test that expects it also checks that the output was left alone.
    if (KLIBCCryptBufDecrypt(in.data(), static_cast<int>(in.size()), out.data(), &length) != 0)
      return out[0] == '#' && length == kCapacity ? "<fail>" : "<fail, output touched>";
    if (out[static_cast<size_t>(length)] != '\0') return "<no NUL>";
    return std::string(out.data(), static_cast<size_t>(length));
  }
};

TEST_F(CipherTest, DecipheringInvertsEnciphering) {
  // The text with NUL bytes is built with an explicit length of 4, since a plain literal would end
  // at the first NUL. The last case is 729 bytes, which with 40 bytes of overhead fill the 769 of
  // kCapacity exactly.
  struct Case {
    const char* name;
    std::string plain;
  } cases[] = {
      {"empty", ""},
      {"password", "s3cr\xC3\xA9t pass:word"},
      {"bytes with NUL", std::string("a\0b\0", 4)},
      {"largest for the store's buffer", std::string(729, 'x')},
  };
  for (const Case& c : cases) {
    int result = -1;
    std::vector<unsigned char> sealed = Encrypt(c.plain, &result);
    ASSERT_EQ(result, 0) << c.name;
    EXPECT_EQ(sealed.size(), c.plain.size() + KLIBC_CRYPT_OVERHEAD) << c.name;
    EXPECT_EQ(Decrypt(sealed), c.plain) << c.name;
  }
  int result = -1;
  // Equal texts must seal differently. Two failures would give two empty vectors and so fail here
  // as well.
  EXPECT_NE(Encrypt("same", &result), Encrypt("same", &result)) << "a fresh nonce each time";
}

TEST_F(CipherTest, KeyIsCreatedOnFirstUseWithMode0600AndThenKept) {
  EXPECT_FALSE(orba_test::FileExists(kKeyFile));
  int result = -1;
  std::vector<unsigned char> sealed = Encrypt("pw", &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(FileMode(kKeyFile), 0600u);
  // Kept to compare after another use: a use that made a new key would still open its own text, so
  // the round trip alone proves nothing about the file.
  const std::string key = ReadFile(kKeyFile);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(Decrypt(Encrypt("again", &result)), "again");
  EXPECT_EQ(ReadFile(kKeyFile), key);
}

// The key is read once and kept while its file stays as it was: a key
// file put in its place, or rewritten in place, right after a use, is
// read anew, so text sealed under the old key no longer opens and text
// sealed now opens under the new one.
TEST_F(CipherTest, AKeyFileChangedAfterAUseIsReadAnew) {
  struct Way {
    const char* name;
    bool in_place;
  } ways[] = {{"another file renamed over it", false}, {"rewritten in place", true}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ::unlink(kKeyFile);
    int result = -1;
    const std::vector<unsigned char> sealed = Encrypt("under the old key", &result);
    ASSERT_EQ(result, 0);
    // Past the clock tick of the key's making: the next read is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This use comes after the wait, so its key is the one kept in memory, and the change below
    // must be noticed against it.
    ASSERT_EQ(Decrypt(sealed), "under the old key");
    std::string other = ReadFile(kKeyFile);
    // XOR with a non-zero value changes every byte but not the size, so the size gives no hint
    // that the key is a new one.
    for (char& byte : other) byte = static_cast<char>(byte ^ 0x5A);
    if (way.in_place) {
      // Mode r+ opens the existing file without truncating it, so the same file gets new bytes at
      // the same size.
      FILE* file = std::fopen(kKeyFile, "r+");
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(std::fwrite(other.data(), 1, other.size(), file), other.size());
      // Closing flushes the bytes, which stdio may still hold in its buffer; until then the file
      // can show the old key.
      std::fclose(file);
    } else {
      WriteFile("etc/orba/new.key", other, 0600);
      ASSERT_EQ(::rename("etc/orba/new.key", kKeyFile), 0);
    }
    EXPECT_EQ(Decrypt(sealed), "<fail>");
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_CRYPT);
    const std::vector<unsigned char> resealed = Encrypt("under the new key", &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Decrypt(resealed), "under the new key");
    EXPECT_EQ(ReadFile(kKeyFile), other) << "the key file is never replaced by a use";
  }
}

TEST_F(CipherTest, TamperedInputFailsWithoutPlainText) {
  int result = -1;
  const std::vector<unsigned char> sealed = Encrypt("secret password", &result);
  ASSERT_EQ(result, 0);
  // One bit is flipped in each part of the sealed text. The 15 bytes of plain text give 55 sealed
  // bytes, so the body case hits offset 54.
  struct Case {
    const char* name;
    size_t offset;
  } cases[] = {{"nonce", 0}, {"authenticator", 30}, {"body", sealed.size() - 1}};
  for (const Case& c : cases) {
    std::vector<unsigned char> bad = sealed;
    bad[c.offset] ^= 0x01;
    EXPECT_EQ(Decrypt(bad), "<fail>") << c.name;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_CRYPT) << c.name;
  }
  std::vector<unsigned char> short_input(sealed.begin(), sealed.begin() + 39);
  EXPECT_EQ(Decrypt(short_input), "<fail>") << "shorter than the overhead";
}

TEST_F(CipherTest, TextFromAnotherApplianceKeyFails) {
  int result = -1;
  const std::vector<unsigned char> sealed = Encrypt("secret", &result);
  ASSERT_EQ(result, 0);
  const std::string here = root();
  orba_test::MakeDirs("other/etc/orba");
  ASSERT_EQ(::chdir("other"), 0);  // another sandbox: its own key on first use
  int other = -1;
  // This makes and uses the second key, so the next line tries the old text against a key that
  // exists. Only EXPECT is used until the way back, because a failed ASSERT would return with the
  // process still in the other folder.
  EXPECT_EQ(Decrypt(Encrypt("x", &other)), "x");
  EXPECT_EQ(Decrypt(sealed), "<fail>");
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_CRYPT);
  ASSERT_EQ(::chdir(here.c_str()), 0);
  // The last key used was the other folder's, so the first one has to be picked up again.
  EXPECT_EQ(Decrypt(sealed), "secret");
}

TEST_F(CipherTest, ResultThatDoesNotFitFailsWithOutputUntouched) {
  std::vector<unsigned char> out(kBufferSize, 0xAA);
  // 730 bytes plus 40 of overhead make 770, one more than the capacity of 769; the 729 tried below
  // fit exactly.
  const std::string plain(730, 'x');
  int length = kCapacity;
  EXPECT_LT(KLIBCCryptBufEncrypt(plain.data(), 730, out.data(), &length), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_SMALL);
  EXPECT_EQ(length, kCapacity);
  EXPECT_EQ(out, std::vector<unsigned char>(kBufferSize, 0xAA));
  EXPECT_EQ(KLIBCCryptBufEncrypt(plain.data(), 729, out.data(), &length), 0);
  EXPECT_EQ(length, kCapacity);

  std::vector<char> plain_out(16, '#');
  int capacity = 5;  // 5 bytes of plain text need 6 with the NUL
  int sealed_result = -1;
  std::vector<unsigned char> sealed = Encrypt("12345", &sealed_result);
  EXPECT_LT(KLIBCCryptBufDecrypt(sealed.data(), static_cast<int>(sealed.size()),
                                 plain_out.data(), &capacity), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_SMALL);
  EXPECT_EQ(plain_out[0], '#');
}

TEST_F(CipherTest, AKeyFileOfTheWrongSizeIsAnErrorAndIsKept) {
  // Five bytes instead of 32. A key of the wrong size gives the cipher error, while a missing or
  // refused one gives the missing-file error.
  WriteFile(kKeyFile, "short", 0600);
  int result = 0;
  Encrypt("pw", &result);
  EXPECT_LT(result, 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_CRYPT);
  EXPECT_EQ(ReadFile(kKeyFile), "short");
}

// A key that another user could have read or chosen is refused as if it
// were missing, logged, and kept as it is: once made private again, the
// texts enciphered under it read back.
TEST_F(CipherTest, AKeyFileOthersCouldReadOrChooseIsRefusedAndKept) {
  int result = -1;
  const std::vector<unsigned char> sealed = Encrypt("kept", &result);
  ASSERT_EQ(result, 0);
  const std::string key = ReadFile(kKeyFile);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: this process's user
    const char* logged;
  } cases[] = {
      {"readable by others", 0604, 0, "others than its owner may read or change it"},
      {"readable by the group", 0640, 0, "others than its owner may read or change it"},
      {"writable by the group", 0620, 0, "others than its owner may read or change it"},
      {"another user's", 0600, 65534, "it belongs to another user"},
  };
  for (const Case& c : cases) {
    if (c.owner != 0 && ::geteuid() != 0) {
      std::printf("skipped \"%s\": only root can give a file to another user\n", c.name);
      continue;
    }
    // Three cases expect the same message, so one left from an earlier case would satisfy the
    // check below.
    orba_test::ClearLog();
    ASSERT_EQ(::chmod(kKeyFile, c.mode), 0) << c.name;
    if (c.owner != 0) {
      ASSERT_EQ(::chown(kKeyFile, c.owner, static_cast<gid_t>(-1)), 0);
    }
    // The key was used with success before its mode or owner changed, so this also checks that a
    // key already in memory does not bypass the refusal.
    Encrypt("pw", &result);
    EXPECT_LT(result, 0) << c.name;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE) << c.name;
    EXPECT_EQ(Decrypt(sealed), "<fail>") << c.name;
    EXPECT_TRUE(orba_test::LogContains(std::string("is refused: ") + c.logged, LOG_ERR))
        << c.name;
    EXPECT_EQ(ReadFile(kKeyFile), key) << c.name << ": never replaced";
    if (c.owner != 0) {
      // Owner and mode are put back before the next case, which needs a usable key to start from.
      ASSERT_EQ(::chown(kKeyFile, ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(::chmod(kKeyFile, 0600), 0);
    EXPECT_EQ(Decrypt(sealed), "kept") << c.name;
  }
}

// While the account file holds an enciphered line, a missing key was lost:
// a new one would make every stored password unreadable for good.
TEST_F(CipherTest, AMissingKeyIsMadeOnlyWhileNoEncipheredLineIsStored) {
  const char kAccounts[] = "usr/orba/etc/rsyncd.account";
  struct Case {
    const char* name;
    const char* accounts;  // null: no account file
    bool made;
  } cases[] = {
      {"no account file", nullptr, true},
      {"empty account file", "", true},
      {"only blank lines and bare keys", "\n1000:\n\n", true},
      {"an enciphered line", "1000:QUJD\n", false},
      {"one among others", "\n1001:\n1000:QUJD", false},
  };
  for (const Case& c : cases) {
    ::unlink(kKeyFile);
    ::unlink(kAccounts);
    if (c.accounts) WriteFile(kAccounts, c.accounts, 0600);
    int result = 0;
    Encrypt("pw", &result);
    EXPECT_EQ(result == 0, c.made) << c.name;
    EXPECT_EQ(orba_test::FileExists(kKeyFile), c.made) << c.name;
    if (!c.made) {
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE) << c.name;
      // 64 bytes are more than the overhead, so the input is not refused for being short.
      EXPECT_EQ(Decrypt(std::vector<unsigned char>(64, 1)), "<fail>") << c.name;
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE) << c.name;
      EXPECT_FALSE(orba_test::FileExists(kKeyFile)) << c.name << ": not made by a read either";
    }
  }
}

TEST_F(CipherTest, MissingKeyFolderFailsCleanly) {
  orba_test::RemoveTree("etc/orba");
  int result = 0;
  Encrypt("pw", &result);
  EXPECT_LT(result, 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
  EXPECT_FALSE(orba_test::FileExists(kKeyFile));
}

TEST_F(CipherTest, ProcessesRacingOnFirstUseShareOneKey) {
  constexpr int kChildren = 8;
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A child has its own copy of memory, so it passes its sealed bytes back in a file of its own
    // and its result as the exit status. Leaving by _exit keeps it from running the rest of the
    // test or the exit handlers.
    if (pid == 0) {
      int result = -1;
      std::vector<unsigned char> sealed = Encrypt("child " + std::to_string(child), &result);
      WriteFile("sealed" + std::to_string(child),
                std::string(sealed.begin(), sealed.end()));
      ::_exit(result == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int child = 0; child < kChildren; ++child) {
    std::string sealed = ReadFile("sealed" + std::to_string(child));
    // The parent has not used the key before, so it reads the one on disk. Text that a child had
    // sealed under any other key would fail to open here.
    EXPECT_EQ(Decrypt(std::vector<unsigned char>(sealed.begin(), sealed.end())),
              "child " + std::to_string(child));
  }
}

class Base64Test : public orba_test::SandboxTest {};

TEST_F(Base64Test, EncodesTheStandardPaddedAlphabetAndDecodesItBack) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"empty", "", ""},
      {"one byte", "f", "Zg=="},
      {"two bytes", "fo", "Zm8="},
      {"full groups", "foobar", "Zm9vYmFy"},
      {"'+' and '/'", "\xFB\xFF\xBF", "+/+/"},
  };
  for (const Case& c : cases) {
    const char* text = KLIBCBase64SzEncodeBuffer(c.bytes.data(), static_cast<int>(c.bytes.size()));
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_STREQ(text, c.text) << c.name;
  }
  std::string all;
  // 7 shares no factor with 256, so the products run through all 256 byte values before repeating,
  // and 769 bytes hold each value at least three times.
  for (int i = 0; i < 769; ++i) all.push_back(static_cast<char>(i * 7));
  std::string text = KLIBCBase64SzEncodeBuffer(all.data(), static_cast<int>(all.size()));
  // 769 bytes are 256 groups of three and one byte over, so 257 groups of four characters, 1028 in
  // all.
  EXPECT_EQ(text.size(), 1028u);
  EXPECT_EQ(text.find_first_of(":\r\n"), std::string::npos);
  std::vector<char> out(text.size() + 1, 0);
  int length = static_cast<int>(text.size());
  // Success is 1 and failure 0 here, unlike the cipher calls, which return 0 for success.
  ASSERT_EQ(KLIBCBase64Decode(text.c_str(), static_cast<int>(text.size()), out.data(), &length), 1);
  EXPECT_EQ(std::string(out.data(), static_cast<size_t>(length)), all);
}

TEST_F(Base64Test, InvalidTextFailsWithOutputUntouched) {
  struct Case {
    const char* name;
    const char* text;
    unsigned int code;
  } cases[] = {
      {"missing padding", "Zm8", KLIBC_ERR_BASE64},
      {"foreign character", "Zm9v!mFy", KLIBC_ERR_BASE64},
      {"colon", "Zm9v:mFy", KLIBC_ERR_BASE64},
      {"line feed", "Zm9v\n", KLIBC_ERR_BASE64},
      {"data after padding", "Zm8=Zm8=", KLIBC_ERR_BASE64},
      {"url alphabet", "-_-_", KLIBC_ERR_BASE64},
      {"longer than the output", "Zm9vYmFyYmF6", KLIBC_ERR_BUFFER_SMALL},
  };
  for (const Case& c : cases) {
    char out[8];
    std::memset(out, '#', sizeof out);
    // The capacity is 6 of the 8 bytes. Twelve characters without padding decode to 9 bytes and do
    // not fit; eight characters give at most 6, so those cases are refused for their content.
    int length = 6;
    EXPECT_EQ(KLIBCBase64Decode(c.text, static_cast<int>(std::strlen(c.text)), out, &length), 0)
        << c.name;
    EXPECT_EQ(KLIBCErrGet(), c.code) << c.name;
    EXPECT_EQ(length, 6) << c.name;
    EXPECT_EQ(std::string(out, sizeof out), std::string(8, '#')) << c.name;
  }
}

TEST_F(Base64Test, EachThreadKeepsItsOwnText) {
  const char* mine = KLIBCBase64SzEncodeBuffer("foobar", 6);
  // The join makes the other thread finish encoding before the check, so a buffer shared between
  // threads would already be overwritten.
  std::thread([] { KLIBCBase64SzEncodeBuffer("something much longer than mine", 31); }).join();
  EXPECT_STREQ(mine, "Zm9vYmFy");
}

}  // namespace
