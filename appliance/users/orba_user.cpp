// The user database lookups of platform/orba_user.h over the sandbox file
// (format in user_db.h).
//
// The process keeps one parsed copy of the file with its name and uid
// indexes, so a lookup is a stat() and a hash probe, made by many threads at
// once without waiting for each other. The copy is checked on every call
// against the file's stamp (device, inode, size, modification and change
// times), so a change by another process is seen by the next call; a copy
// read during the clock tick of the file's last change is read again on the
// next call (appliance/system/file_stamp.h). Inside a call scope
// (appliance/system/call_scope.h) the file is checked once per call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <string>

#include "klibc.h"
#include "appliance/system/call_scope.h"
#include "appliance/system/file_stamp.h"
#include "appliance/system/klibc_error.h"
#include "orba_user.h"
#include "appliance/system/platform_seam.h"
#include "user_db.h"
#include "user_file.h"

namespace orba_users {
namespace {

using klibc_internal::FileStamp;

// Reads the whole file into *text and its stamp into *stamp. False on any
// failure of the operating system.
bool ReadWholeFile(const char* path, std::string* text, FileStamp* stamp) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string content;
  char chunk[65536];
  while (ok) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  *text = std::move(content);
  *stamp = FileStamp::Of(st);
  return true;
}

// One parsed version of the file, never changed once published: lookups
// read it under a shared lock, so they run side by side on every thread.
struct Snapshot {
  FileStamp stamp;
  // False for a copy read during the tick of the file's last change
  // (file_stamp.h): it is read again on the next call.
  bool trusted = false;
  UserTable table;
};

class UserDatabaseCache {
 public:
  // Calls use(table) with a table that matches the file as it is now and
  // returns its result. Returns -1 with KLIBC_ERR_USER_DB when the file is
  // missing, unreadable or malformed.
  //
  // The file's stamp is taken before any lock, so no thread waits behind
  // another's system call; a reload takes a lock of its own, and holds the
  // readers' lock only to publish the new table.
  //
  // In a call scope, the table this call checked first answers it again.
  template <class Use>
  int WithCurrentTable(Use use) {
    if (const void* kept = orba_scope::Kept(this, kUserDatabasePath))
      return use(static_cast<const Snapshot*>(kept)->table);
    struct stat st;
    if (::stat(kUserDatabasePath, &st) != 0) return KLIBC_FAIL(KLIBC_ERR_USER_DB);
    const FileStamp now = FileStamp::Of(st);
    const bool scoped = orba_scope::InCallScope();
    {
      std::shared_lock<std::shared_mutex> read(snapshot_mutex_);
      if (Matches(now)) {
        if (scoped) orba_scope::Keep(this, kUserDatabasePath, snapshot_);
        return use(snapshot_->table);
      }
    }
    std::lock_guard<std::mutex> reloading(reload_mutex_);
    {
      // Another thread may have read this version meanwhile.
      std::shared_lock<std::shared_mutex> read(snapshot_mutex_);
      if (Matches(now)) {
        if (scoped) orba_scope::Keep(this, kUserDatabasePath, snapshot_);
        return use(snapshot_->table);
      }
    }
    std::shared_ptr<const Snapshot> fresh = Load();
    if (!fresh) return KLIBC_FAIL(KLIBC_ERR_USER_DB);
    if (scoped) orba_scope::Keep(this, kUserDatabasePath, fresh);
    std::shared_ptr<const Snapshot> old;
    {
      std::unique_lock<std::shared_mutex> write(snapshot_mutex_);
      old = std::move(snapshot_);
      snapshot_ = fresh;
    }
    // The table read is the file as it is now (read after the stamp above),
    // so it answers this call even when it is not trusted for the next one.
    return use(fresh->table);
  }

 private:
  // Under snapshot_mutex_.
  bool Matches(const FileStamp& now) const {
    return snapshot_ && snapshot_->trusted && snapshot_->stamp == now;
  }

  static std::shared_ptr<const Snapshot> Load() {
    const long long read_start = klibc_internal::ReadStartNs();
    auto fresh = std::make_shared<Snapshot>();
    std::string text;
    if (!ReadWholeFile(kUserDatabasePath, &text, &fresh->stamp)) return nullptr;
    if (!ParseUserTable(text, &fresh->table)) return nullptr;
    fresh->trusted = klibc_internal::Settled(fresh->stamp, read_start);
    return fresh;
  }

  std::shared_mutex snapshot_mutex_;
  std::shared_ptr<const Snapshot> snapshot_;  // null until a read succeeds
  std::mutex reload_mutex_;                   // one reader of the file at a time
};

UserDatabaseCache& Cache() {
  static UserDatabaseCache* cache = new UserDatabaseCache;  // never destroyed
  return *cache;
}

// A record and its texts are one block: a lookup allocates once, and
// ORBAUserFree releases the block whole.
void FreeRecord(PORBA_USER record) { std::free(record); }

// A new record for user, or null when memory runs out.
PORBA_USER NewRecord(const User& user) {
  const size_t name = user.name.size() + 1;
  const size_t description = user.description.size() + 1;
  // malloc rather than calloc: the allocator's per-thread cache serves it,
  // and every byte of the record is set below.
  char* block = static_cast<char*>(std::malloc(sizeof(ORBA_USER) + name + description + 1));
  if (block == nullptr) return nullptr;
  PORBA_USER record = reinterpret_cast<PORBA_USER>(block);
  std::memset(record, 0, sizeof(ORBA_USER));
  char* texts = block + sizeof(ORBA_USER);
  record->szName = static_cast<char*>(std::memcpy(texts, user.name.c_str(), name));
  record->szDesc =
      static_cast<char*>(std::memcpy(texts + name, user.description.c_str(), description));
  record->szHome = texts + name + description;
  record->szHome[0] = '\0';
  record->szShell = record->szHome;
  record->uid = user.uid;
  record->authType = user.kind;
  return record;
}

void ReleaseSlot(PORBA_USER* slot) {
  if (slot == nullptr) return;
  FreeRecord(*slot);
  *slot = nullptr;
}

// Fills *slot with a new record of the user that find picks from the current
// table; KLIBC_ERR_NO_USER when it picks none.
template <class Find>
int LookUp(PORBA_USER* slot, Find find) {
  try {
    return Cache().WithCurrentTable([&](const UserTable& table) {
      const User* user = find(table);
      if (user == nullptr) return KLIBC_FAIL(KLIBC_ERR_NO_USER);
      *slot = NewRecord(*user);
      return *slot != nullptr ? 0 : KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
    });
  } catch (const std::bad_alloc&) {
    return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  }
}

}  // namespace
}  // namespace orba_users

using orba_users::LookUp;
using orba_users::ReleaseSlot;
using orba_users::User;
using orba_users::UserTable;

extern "C" int ORBAUserGet(const char* name, PORBA_USER* recordSlot) {
  int r;
  if (ORBA_PLATFORM_ENTRY("ORBAUserGet", name, &r)) {
    ReleaseSlot(recordSlot);
    return r;
  }
  if (recordSlot == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  ReleaseSlot(recordSlot);
  if (name == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  return LookUp(recordSlot, [name](const UserTable& table) -> const User* {
    return table.FindName(name);
  });
}

extern "C" int ORBAUserGetByUID(unsigned int uid, PORBA_USER* recordSlot) {
  char uid_text[16] = "";
  if (orba_seam_active()) std::snprintf(uid_text, sizeof uid_text, "%u", uid);
  int r;
  if (ORBA_PLATFORM_ENTRY("ORBAUserGetByUID", uid_text, &r)) {
    ReleaseSlot(recordSlot);
    return r;
  }
  if (recordSlot == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  ReleaseSlot(recordSlot);
  return LookUp(recordSlot, [uid](const UserTable& table) -> const User* {
    return table.FindUid(uid);
  });
}

extern "C" void ORBAUserFree(PORBA_USER record) {
  int r;
  (void)ORBA_PLATFORM_ENTRY("ORBAUserFree", nullptr, &r);
  orba_users::FreeRecord(record);
}
