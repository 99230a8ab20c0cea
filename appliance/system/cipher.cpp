// The buffer cipher: XSalsa20-Poly1305 (libsodium secretbox) under the
// appliance's own random key. Enciphered form: 24-byte nonce, then the
// 16-byte authenticator and the enciphered bytes.
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <syslog.h>

#include "file_stamp.h"
#include "file_util.h"
#include "klibc.h"
#include "klibc_error.h"
#include "platform_seam.h"

static_assert(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES == KLIBC_CRYPT_OVERHEAD,
              "the published overhead is the nonce and the authenticator");

namespace {

constexpr const char kKeyFolder[] = ORBA_ROOT "/etc/orba";
constexpr const char kKeyPath[] = ORBA_ROOT "/etc/orba/cipher.key";
// The appliance's file of texts enciphered under the key (the rsync
// accounts). While it holds one, a missing key is lost, not yet to be made.
constexpr const char kEncipheredFile[] = ORBA_ROOT "/usr/orba/etc/rsyncd.account";

// The key, wiped when it goes out of scope.
struct Key {
  unsigned char bytes[crypto_secretbox_KEYBYTES];
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

// Reads exactly one key from fd. Returns 0, or -1 with the last error set.
int ReadKey(int fd, Key* key) {
  unsigned char extra[crypto_secretbox_KEYBYTES + 1];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, extra + total, sizeof extra - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KLIBC_FAIL_ERRNO(errno);
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total == sizeof extra) break;
  }
  int result = 0;
  if (total != crypto_secretbox_KEYBYTES) {
    result = KLIBC_FAIL(KLIBC_ERR_CRYPT);  // never silently replaced: old data needs it
  } else {
    std::memcpy(key->bytes, extra, sizeof key->bytes);
  }
  sodium_memzero(extra, sizeof extra);
  return result;
}

// Whether the opened key file may be trusted: a plain file of this
// process's user that nobody else can read. Another user could have read
// the key or chosen it; it is refused (logged, since it needs the
// administrator) as if it were missing, and never replaced.
// *st receives the file's fstat().
bool TrustedKeyFile(int fd, struct stat* out) {
  struct stat& st = *out;
  if (::fstat(fd, &st) != 0) return false;
  const char* fault = nullptr;
  if (!S_ISREG(st.st_mode)) fault = "it is no regular file";
  else if (st.st_uid != ::geteuid()) fault = "it belongs to another user";
  else if ((st.st_mode & 077) != 0) fault = "others than its owner may read or change it";
  if (!fault) return true;
  syslog(LOG_ERR,
         "cipher: the key %s is refused: %s; make it this process's user's own file with "
         "mode 0600 (chown, chmod 600) if its content can be trusted",
         kKeyPath, fault);
  return false;
}

// The key as last read from its file, kept for the process's next uses
// while the file keeps the stamp it had (file_stamp.h): a key file that is
// replaced, rewritten, made readable to others or given away is read (and
// judged) anew. Only a read that began after the tick of the file's last
// change is kept, so a rewrite in that tick cannot hide behind an unchanged
// stamp; the file is held open, so its inode number cannot come back as
// another file's. The key lives in a page of its own that is locked in
// memory where the limits allow, and kept out of core dumps.
class KeptKey {
 public:
  // A page for the key: not swapped out (where RLIMIT_MEMLOCK allows) and
  // never written to a core dump. Null when none can be had.
  static unsigned char* PrivatePage() {
    const long size = ::sysconf(_SC_PAGESIZE);
    void* page = ::mmap(nullptr, static_cast<size_t>(size > 0 ? size : 4096),
                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    (void)::madvise(page, static_cast<size_t>(size > 0 ? size : 4096), MADV_DONTDUMP);
    (void)::mlock(page, static_cast<size_t>(size > 0 ? size : 4096));
    return static_cast<unsigned char*>(page);
  }

  // Copies the kept key into *key when the key file is still the one it
  // was read from, by the same user. False otherwise.
  bool Take(Key* key) {
    struct stat st;
    if (::lstat(kKeyPath, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (!bytes_ || pin_fd_ < 0 || stamp_ != klibc_internal::FileStamp::Of(st) ||
        euid_ != ::geteuid())
      return false;
    std::memcpy(key->bytes, bytes_, sizeof key->bytes);
    return true;
  }

  // Keeps key, read from the open file fd (whose fstat is st) in a read
  // that began at read_start_ns; takes fd over in any case.
  void Keep(const Key& key, int fd, const struct stat& st, long long read_start_ns) {
    const klibc_internal::FileStamp stamp = klibc_internal::FileStamp::Of(st);
    if (!klibc_internal::Settled(stamp, read_start_ns)) {
      ::close(fd);
      return;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (!bytes_) bytes_ = PrivatePage();
    if (!bytes_) {
      ::close(fd);
      return;
    }
    std::memcpy(bytes_, key.bytes, sizeof key.bytes);
    if (pin_fd_ >= 0) ::close(pin_fd_);
    pin_fd_ = fd;
    stamp_ = stamp;
    euid_ = ::geteuid();
  }

 private:
  std::mutex mutex_;
  unsigned char* bytes_ = nullptr;
  int pin_fd_ = -1;
  klibc_internal::FileStamp stamp_;
  uid_t euid_ = 0;
};

KeptKey& Kept() {
  static KeptKey* kept = new KeptKey;  // never destroyed: used during exit
  return *kept;
}

int LoadExistingKey(Key* key) {
  if (Kept().Take(key)) return 0;
  const long long read_start = klibc_internal::ReadStartNs();
  int fd = ::open(kKeyPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);  // never a link
  if (fd < 0) return errno == ENOENT ? 1 : KLIBC_FAIL_ERRNO(errno);
  struct stat st;
  if (!TrustedKeyFile(fd, &st)) {
    ::close(fd);
    return KLIBC_FAIL(KLIBC_ERR_NO_FILE);
  }
  int result = ReadKey(fd, key);
  if (result == 0) Kept().Keep(*key, fd, st, read_start);
  else ::close(fd);
  return result;
}

bool WriteKeyFile(int fd, const Key& key) {
  const unsigned char* data = key.bytes;
  size_t left = sizeof key.bytes;
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
}

// Creates the key file race-free: the key is written whole to a private
// temporary file, then linked to its name, which fails if another process
// was first; the loser then reads the winner's key. Returns 0 with *key
// holding the key in force, 1 when another process won, -1 on failure.
int CreateKey(Key* key) {
  std::string temp = std::string(kKeyFolder) + "/.cipher.key.XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return KLIBC_FAIL_ERRNO(errno);
  randombytes_buf(key->bytes, sizeof key->bytes);
  bool ok = WriteKeyFile(fd, *key);
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  int result = 0;
  if (!ok) {
    result = KLIBC_FAIL_ERRNO(err);
  } else if (::link(name.data(), kKeyPath) != 0) {
    result = errno == EEXIST ? 1 : KLIBC_FAIL_ERRNO(errno);
  }
  ::unlink(name.data());
  return result;
}

// Whether a missing key may be made: only while no line of kEncipheredFile
// holds text after its key (a line "<uid>:<enciphered text>"). A file that
// cannot be read may hold such lines, so it forbids it too. A refusal is
// logged, since it needs the administrator: put the lost key file back.
bool MayCreateKey() {
  std::string content;
  int err = klibc_internal::ReadWholeFile(kEncipheredFile, &content);
  if (err == ENOENT || err == ENOTDIR) return true;
  bool enciphered = err != 0;
  for (size_t begin = 0; !enciphered && begin < content.size();) {
    size_t end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    size_t colon = content.find(':', begin);
    enciphered = colon != std::string::npos && colon + 1 < end;
    begin = end + 1;
  }
  if (!enciphered) return true;
  syslog(LOG_ERR,
         "cipher: the key %s is missing while %s holds enciphered passwords; no new key is "
         "made, so they stay readable once the key file is restored",
         kKeyPath, kEncipheredFile);
  return false;
}

// The key in force, created on first use. Returns 0, or -1 with the last
// error set (KLIBC_ERR_NO_FILE for a key that is missing and may not be
// made, or not to be trusted; KLIBC_ERR_CRYPT for a key file of the wrong
// size).
int GetKey(Key* key) {
  if (sodium_init() < 0) return KLIBC_FAIL(KLIBC_ERR_CRYPT);
  int loaded = LoadExistingKey(key);
  if (loaded <= 0) return loaded;
  if (!MayCreateKey()) return KLIBC_FAIL(KLIBC_ERR_NO_FILE);
  int created = CreateKey(key);
  if (created <= 0) return created;
  loaded = LoadExistingKey(key);
  return loaded == 1 ? KLIBC_FAIL(KLIBC_ERR_NO_FILE) : loaded;
}

bool ValidBuffers(const void* input, int inputLength, const void* output,
                  const int* outputLength) {
  return (input || inputLength == 0) && inputLength >= 0 && output && outputLength &&
         *outputLength >= 0;
}

}  // namespace

extern "C" {

int KLIBCCryptBufEncrypt(const void* input, int inputLength, void* output, int* outputLength) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCCryptBufEncrypt", nullptr, &r)) return r;
  if (!ValidBuffers(input, inputLength, output, outputLength) ||
      inputLength > INT_MAX - KLIBC_CRYPT_OVERHEAD)
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  const int needed = inputLength + KLIBC_CRYPT_OVERHEAD;
  if (needed > *outputLength) return KLIBC_FAIL(KLIBC_ERR_BUFFER_SMALL);
  Key key;
  if (GetKey(&key) != 0) return -1;
  auto* out = static_cast<unsigned char*>(output);
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  static const unsigned char kEmpty = 0;
  const auto* plain = inputLength ? static_cast<const unsigned char*>(input) : &kEmpty;
  if (crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, plain,
                            static_cast<unsigned long long>(inputLength), out, key.bytes) != 0)
    return KLIBC_FAIL(KLIBC_ERR_CRYPT);
  *outputLength = needed;
  return 0;
}

int KLIBCCryptBufDecrypt(const void* input, int inputLength, void* output, int* outputLength) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCCryptBufDecrypt", nullptr, &r)) return r;
  if (!ValidBuffers(input, inputLength, output, outputLength))
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  if (inputLength < KLIBC_CRYPT_OVERHEAD) return KLIBC_FAIL(KLIBC_ERR_CRYPT);
  const int plain_length = inputLength - KLIBC_CRYPT_OVERHEAD;
  if (plain_length + 1 > *outputLength) return KLIBC_FAIL(KLIBC_ERR_BUFFER_SMALL);
  Key key;
  if (GetKey(&key) != 0) return -1;
  const auto* in = static_cast<const unsigned char*>(input);
  // Deciphered aside first, so a forged input leaves output untouched.
  std::vector<unsigned char> plain(static_cast<size_t>(plain_length) + 1);
  int opened = crypto_secretbox_open_easy(
      plain.data(), in + crypto_secretbox_NONCEBYTES,
      static_cast<unsigned long long>(inputLength - crypto_secretbox_NONCEBYTES), in, key.bytes);
  if (opened == 0) {
    std::memcpy(output, plain.data(), static_cast<size_t>(plain_length));
    static_cast<unsigned char*>(output)[plain_length] = '\0';
    *outputLength = plain_length;
  }
  sodium_memzero(plain.data(), plain.size());
  return opened == 0 ? 0 : KLIBC_FAIL(KLIBC_ERR_CRYPT);
}

}  // extern "C"
