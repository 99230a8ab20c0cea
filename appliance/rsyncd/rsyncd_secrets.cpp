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
#include <vector>

#include "appliance/system/call_scope.h"
#include "appliance/system/file_util.h"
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
// With changes non-null, the file's change time is added to it: the time
// the kernel set at its last change, whatever its modification time says
// (utimensat can set that to any time, and sets the change time to now).
std::string Describe(const char* label, const char* path, std::vector<long long>* changes) {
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
  if (changes != nullptr) changes->push_back(changed);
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

long long NowNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

// The stamp of the sources as they are now. With until non-null, also the
// time until which it can be trusted to change with their next change
// (StampTrustedUntil of each source, the earliest); that touches path's lock
// file, so only a rebuild asks. Call it with the lock of path held.
std::string SourcesStamp(const std::string& path, long long* until) {
  const long long now = NowNs();
  const long long file_system_now = until != nullptr ? FileSystemNow(path) : -1;
  std::vector<long long> changes;
  std::vector<long long>* seen = until != nullptr ? &changes : nullptr;
  std::string stamp = Describe("accounts", kAccountFile, seen) +
                      Describe("users", orba_users::kUserDatabasePath, seen) +
                      Describe("key", kCipherKey, seen) + Describe("info", kSystemInfo, seen);
  if (until != nullptr) {
    *until = LLONG_MAX;
    for (long long changed : changes) {
      long long trusted = StampTrustedUntil(changed, file_system_now, now);
      if (trusted < *until) *until = trusted;
    }
  }
  return stamp;
}

// The stamp file: the sources' stamp, the secrets file's, and when the
// trust ends, "until <ns>".
std::string StampText(const std::string& sources, const std::string& secrets, long long until) {
  std::string text = sources + secrets;
  if (until != LLONG_MAX) text += "until " + std::to_string(until) + "\n";
  return text;
}

// True when recorded (a stamp file) is the stamp of the sources and the
// secrets file as they are, and its trust has not run out.
bool StampHolds(const std::string& recorded, const std::string& current, long long now) {
  if (recorded.compare(0, current.size(), current) != 0) return false;
  const std::string rest = recorded.substr(current.size());
  if (rest.empty()) return true;
  long long until = 0;
  char end = 0;
  return std::sscanf(rest.c_str(), "until %lld%c", &until, &end) == 2 && end == '\n' &&
         rest == "until " + std::to_string(until) + "\n" && now < until;
}

std::string SecretsStamp(const std::string& path) {
  return Describe("secrets", path.c_str(), nullptr);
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

// The rule the account store's create applies: a name the daemon can log
// in with (no ':', blank or control character, no leading '#' or '@') and
// a password without a line break.
bool FitsSecretsLine(const std::string& name, const std::string& password) {
  bool fits = !name.empty() && name[0] != '#' && name[0] != '@' &&
              password.find_first_of("\r\n") == std::string::npos;
  for (unsigned char c : name) fits = fits && c != ':' && c != ' ' && c >= 0x20 && c != 0x7F;
  return fits;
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
  // One snapshot of the account file and the user database for the whole
  // file, each checked once rather than at every account's lookups.
  orba_scope::CallScope scope;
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
  std::string recorded;
  if (klibc_internal::ReadWholeFile(stamp_path.c_str(), &recorded) == 0 &&
      StampHolds(recorded, SourcesStamp(path, nullptr) + SecretsStamp(path), NowNs()))
    return true;

  // The stamp goes first: a refresh that fails or dies from here on leaves
  // none, so the next one rebuilds.
  (void)::unlink(stamp_path.c_str());
  long long until = LLONG_MIN;
  const std::string sources = SourcesStamp(path, &until);
  std::string text;
  if (!BuildSecrets(&text, &result->skipped)) {
    *error = "cannot list the rsync accounts";
    return false;
  }
  bool written = ReplaceSecrets(path, text, error);
  Wipe(&text);
  if (!written) return false;
  result->rewritten = true;
  if (until != LLONG_MIN)
    (void)klibc_internal::ReplaceFile(stamp_path.c_str(),
                                      StampText(sources, SecretsStamp(path), until),
                                      /*new_mode=*/0600, /*force_mode=*/true);
  return true;
}

long long StampTrustedUntil(long long changed_ns, long long file_system_now_ns, long long now_ns) {
  if (file_system_now_ns < 0) return LLONG_MIN;
  // Its tick is over: every later change is stamped later.
  if (changed_ns < file_system_now_ns && changed_ns + kRacyWindowNs <= now_ns) return LLONG_MAX;
  // Ahead of the clock (it was stepped back since): a change from now on is
  // stamped earlier, until the clock comes near it again.
  if (changed_ns > now_ns + kRacyWindowNs && changed_ns > file_system_now_ns + kRacyWindowNs)
    return changed_ns - kRacyWindowNs;
  return LLONG_MIN;
}

int RemoveStaleSecretCopies(const std::string& path) {
  klibc_internal::FileLock lock;
  if (lock.Acquire(path.c_str()) != 0) return 0;
  return klibc_internal::RemoveStaleTempFiles(path.c_str()) +
         klibc_internal::RemoveStaleTempFiles((path + ".stamp").c_str());
}

}  // namespace orba_services
