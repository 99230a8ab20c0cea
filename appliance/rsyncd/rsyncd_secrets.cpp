#include "appliance/rsyncd/rsyncd_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>

#include "appliance/system/file_util.h"
#include "appliance/system/safe_name.h"
#include "klibc.h"
#include "rsync_account/rsync_account.h"
#include "user_db.h"

namespace orba_services {
namespace {

// The files the secrets are made of, besides the user database.
const char kAccountFile[] = ORBA_ROOT "/usr/orba/etc/rsyncd.account";
const char kCipherKey[] = ORBA_ROOT "/etc/orba/cipher.key";
const char kSystemInfo[] = ORBA_ROOT "/etc/orbainfo.conf";

// How long after its last change a file is trusted to show its next change
// in its times: more than the coarsest kernel clock tick (as the user
// database's cache does).
constexpr long long kRacyWindowNs = 20LL * 1000 * 1000;

long long Nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// One line of a stamp: what stat() tells of path (device, inode, size,
// modification and change times), or that it cannot be seen and why.
// *last_change becomes the latest time of a change seen so far.
std::string Describe(const char* label, const char* path, long long* last_change) {
  struct stat st;
  char line[256];
  if (::stat(path, &st) != 0) {
    std::snprintf(line, sizeof line, "%s missing %d\n", label, errno);
    return line;
  }
  long long modified = Nanoseconds(st.st_mtim);
  long long changed = Nanoseconds(st.st_ctim);
  std::snprintf(line, sizeof line, "%s %llu %llu %lld %lld %lld\n", label,
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                modified, changed);
  if (modified > *last_change) *last_change = modified;
  if (changed > *last_change) *last_change = changed;
  return line;
}

// The file system's clock now, in the folder of path, as a change there
// would be stamped (at the file system's own granularity): the time that
// touching path's lock file gives it. -1 when it cannot be read.
long long FileSystemNow(const std::string& path) {
  int fd = ::open((path + ".lock").c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  bool ok = fd >= 0 && ::futimens(fd, nullptr) == 0 && ::fstat(fd, &st) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? Nanoseconds(st.st_mtim) : -1;
}

// The stamp of the sources as they are now. With judge, returns whether it
// can be trusted to change with their next change: only when each source's
// last change is older than the file system's clock now (so that a change
// from here on is stamped later, however coarse its timestamps) and than the
// racy window of the system clock; that touches path's lock file, so only a
// rebuild asks. Call it with the lock of path held.
bool SourcesStamp(const std::string& path, bool judge, std::string* stamp) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long file_system_now = judge ? FileSystemNow(path) : -1;
  long long last_change = LLONG_MIN;
  *stamp = Describe("accounts", kAccountFile, &last_change) +
           Describe("users", orba_users::kUserDatabasePath, &last_change) +
           Describe("key", kCipherKey, &last_change) +
           Describe("info", kSystemInfo, &last_change);
  return last_change < file_system_now && last_change + kRacyWindowNs <= Nanoseconds(now);
}

std::string SecretsStamp(const std::string& path) {
  long long ignored = LLONG_MIN;
  return Describe("secrets", path.c_str(), &ignored);
}

std::string PlatformFailure(const std::string& path) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", KLIBCErrGet());
  return "cannot write " + path + " (platform error " + code + ")";
}

// Replaces the secrets file; the caller holds its lock.
bool ReplaceSecrets(const std::string& path, const std::string& text, std::string* error) {
  if (klibc_internal::ReplaceFile(path.c_str(), text, /*new_mode=*/0600, /*force_mode=*/true) == 0)
    return true;
  *error = PlatformFailure(path);
  return false;
}

bool AccountsEnabled() {
  char value[16] = {0};
  return KLIBCFileGetKeyValue(ORBA_ROOT "/etc/orbainfo.conf", "rsync_account", value,
                              sizeof value, 0) > 0 &&
         std::strcmp(value, "yes") == 0;
}

// The name by the one rule of names in generated files (never a comment,
// a group or a second field there), the password on its line.
bool FitsSecretsLine(const std::string& name, const std::string& password) {
  return orba_names::IsSafeName(name) && password.find_first_of("\r\n") == std::string::npos;
}

// A NUL would end the text where the daemon reads it: "\0secret" would let
// in an empty password. Such an account is left out.
bool HoldsNul(const std::string& name, const std::string& password) {
  return name.find('\0') != std::string::npos || password.find('\0') != std::string::npos;
}

void Wipe(std::string* text) {
  volatile char* bytes = &(*text)[0];
  for (size_t i = 0; i < text->size(); ++i) bytes[i] = 0;
  text->clear();
}

}  // namespace

bool BuildSecrets(std::string* text, int* skipped) {
  std::string out;
  *skipped = 0;
  if (AccountsEnabled()) {
    std::list<RsyncAccount> accounts;
    if (!RsyncAccount::listAll(accounts)) return false;
    for (RsyncAccount& account : accounts) {
      std::string password;
      if (!account.getPassword(password) || !FitsSecretsLine(account.getName(), password) ||
          HoldsNul(account.getName(), password)) {
        ++*skipped;
        Wipe(&password);
        continue;
      }
      out += account.getName() + ":" + password + "\n";
      Wipe(&password);
    }
  }
  text->swap(out);
  Wipe(&out);
  return true;
}

bool WriteSecretsFile(const std::string& path, const std::string& text, std::string* error) {
  klibc_internal::FileLock lock;
  if (lock.Acquire(path.c_str()) != 0) {
    *error = PlatformFailure(path);
    return false;
  }
  return ReplaceSecrets(path, text, error);
}

bool RefreshSecretsFile(const std::string& path, SecretsRefresh* result, std::string* error) {
  *result = SecretsRefresh();
  klibc_internal::FileLock lock;
  if (lock.Acquire(path.c_str()) != 0) {
    *error = PlatformFailure(path);
    return false;
  }
  (void)klibc_internal::RemoveStaleTempFiles(path.c_str());
  const std::string stamp_path = path + ".stamp";
  std::string sources;
  (void)SourcesStamp(path, /*judge=*/false, &sources);
  std::string recorded;
  if (klibc_internal::ReadWholeFile(stamp_path.c_str(), &recorded) == 0 &&
      recorded == sources + SecretsStamp(path))
    return true;

  // The stamp goes first: a refresh that fails or dies from here on leaves
  // none, so the next one rebuilds.
  (void)::unlink(stamp_path.c_str());
  const bool trusted = SourcesStamp(path, /*judge=*/true, &sources);
  std::string text;
  if (!BuildSecrets(&text, &result->skipped)) {
    *error = "cannot list the rsync accounts";
    return false;
  }
  bool written = ReplaceSecrets(path, text, error);
  Wipe(&text);
  if (!written) return false;
  result->rewritten = true;
  if (trusted)
    (void)klibc_internal::ReplaceFile(stamp_path.c_str(), sources + SecretsStamp(path),
                                      /*new_mode=*/0600, /*force_mode=*/true);
  return true;
}

int RemoveStaleSecretCopies(const std::string& path) {
  klibc_internal::FileLock lock;
  if (lock.Acquire(path.c_str()) != 0) return 0;
  return klibc_internal::RemoveStaleTempFiles(path.c_str()) +
         klibc_internal::RemoveStaleTempFiles((path + ".stamp").c_str());
}

}  // namespace orba_services
