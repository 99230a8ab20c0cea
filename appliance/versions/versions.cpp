/*
 * Takes, lists, thins and deletes snapshots of a folder, each a tree of new folders whose files
 * are hard links to the source's. TakeVersion lists the store, opens the newest version and has
 * the recursive CopyFolder build the copy and compare it in one pass; the shared Walk carries the
 * verdict back, and the finished tree is then renamed into the listing or deleted. ThinVersions
 * passes the listing to PlanThinning, which just picks names, and gives each to RemoveVersion.
 * Failures travel as errno, so cleanup must not run before it is saved. No lock is taken here:
 * callers must keep RecoverStore from overlapping a take or removal in the same store.
 */
#include "appliance/versions/versions.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "appliance/system/file_util.h"

namespace orba_versions {

namespace {

// O_DIRECTORY and O_NOFOLLOW make the open fail when the last part of the path is a symlink or not
// a folder, which RemoveTreeAt relies on to tell folders from other entries.
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The inode number serves as a file's identity when CopyFolder compares two trees; of the type,
// callers here ask just whether it is DT_DIR.
struct Entry {
  std::string name;
  ino_t ino;
  unsigned char type;
};

// The entries of the folder open at fd (without "." and ".."); false with
// errno set.
bool ReadEntries(int fd, std::vector<Entry>* entries) {
  // Opened anew instead of duplicated: a duplicate would share fd's read position, and closedir
  // closes the descriptor it was given, while the caller still needs fd.
  int copy = ::openat(fd, ".", kDirFlags);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int err = errno;
    ::close(copy);
    errno = err;
    return false;
  }
  // readdir returns null both at the end and on an error, and errno alone tells them apart, so it
  // has to be cleared first.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // DT_REG stands here for anything that is not a folder, symlinks and devices included.
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    entries->push_back(Entry{entry->d_name, entry->d_ino, type});
  }
  int err = errno;
  ::closedir(dir);
  errno = err;
  return err == 0;
}

// Creates path and its missing parents.
bool MakeFolders(const std::string& path, mode_t mode) {
  // The search starts at 1 to step over a leading slash: "/a/b" makes "/a", then "/a/b". EEXIST
  // also comes back when a plain file has the name; that shows up later, when the caller opens the
  // path as a folder.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = path.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) return true;
  }
}

// Owns one descriptor and closes it on each way out of a scope; a negative number means none.
// Copying is forbidden because two owners would close the same number twice, perhaps after it was
// reused for another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Copies a folder's user extended attributes (fake super keeps the client's
// owner, mode and type of the folder there).
void CopyAttributes(int from, int to) {
  char names[4096];
  ssize_t length = ::flistxattr(from, names, sizeof names);
  // The list is a run of null-terminated names: "user.a" and "user.b" give length 14, and at goes
  // 0, 7, 14. A negative length, as from a file system without attributes, skips the loop. Copying
  // is best effort, with no failure reported to the caller.
  for (ssize_t at = 0; length > 0 && at < length; at += std::strlen(names + at) + 1) {
    const char* name = names + at;
    if (std::strncmp(name, "user.", 5) != 0) continue;
    char value[4096];
    ssize_t size = ::fgetxattr(from, name, value, sizeof value);
    if (size >= 0) (void)::fsetxattr(to, name, value, static_cast<size_t>(size), 0);
  }
}

// What one CopyFolder recursion shares across its levels. TakeVersion sets as_root and device
// beforehand; the rest are results. Once changed is true nothing sets it back, so a single
// difference anywhere decides.
struct Walk {
  long long files = 0;
  long long entries = 0;
  long long bytes_added = 0;
  bool changed = false;
  bool as_root = false;
  dev_t device = 0;
  int error_number = 0;
  std::string error;

  // Call it directly after the failing call, while errno is still that call's. It returns false so
  // that callers can return its result.
  bool Fail(const std::string& what) {
    error_number = errno;
    error = what + ": " + std::strerror(errno);
    return false;
  }
};

// Builds in the folder open at dst a copy of the folder open at src: each
// folder made anew, everything else hard-linked. prev (or -1) is the same
// folder in the newest version, to tell whether anything changed.
bool CopyFolder(int src, int dst, int prev, const std::string& where, Walk* walk) {
  std::vector<Entry> entries;
  if (!ReadEntries(src, &entries)) return walk->Fail("cannot read " + where);
  std::unordered_map<std::string, Entry> before;
  if (prev >= 0) {
    std::vector<Entry> old;
    if (!ReadEntries(prev, &old)) return walk->Fail("cannot read the newest version of " + where);
    // Keyed by name because the two folders may list their entries in different orders.
    for (Entry& entry : old) before.emplace(entry.name, entry);
  }
  size_t matched = 0;
  for (const Entry& entry : entries) {
    ++walk->entries;
    const std::string path = where + "/" + entry.name;
    auto old = before.find(entry.name);
    if (old != before.end()) ++matched;
    if (entry.type != DT_DIR) {
      // With flags 0 a symlink is itself linked, not what it points to.
      if (::linkat(src, entry.name.c_str(), dst, entry.name.c_str(), 0) != 0)
        return walk->Fail("cannot link " + path);
      ++walk->files;
      // Comparing inode numbers is enough: the newest version's own link keeps its inode in use,
      // so the number cannot pass to another file while that version exists. A file replaced by a
      // new one of 5000 bytes adds all 5000, however little of it differs.
      if (old == before.end() || old->second.ino != entry.ino || old->second.type == DT_DIR) {
        walk->changed = true;
        struct stat st;
        if (::fstatat(src, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          walk->bytes_added += st.st_size;
      }
      continue;
    }
    struct stat st;
    // Read before the folder's content is copied. If the source folder changes during the copy,
    // the version keeps the earlier time, and the next take sees a different one.
    if (::fstatat(src, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return walk->Fail("cannot read " + path);
    if (!S_ISDIR(st.st_mode) || st.st_dev != walk->device) continue;  // no other file system
    // Writable for the owner while it is being filled; the final mode follows once the content is
    // in.
    if (::mkdirat(dst, entry.name.c_str(), 0700) != 0) return walk->Fail("cannot create " + path);
    Fd from(::openat(src, entry.name.c_str(), kDirFlags));
    Fd to(::openat(dst, entry.name.c_str(), kDirFlags));
    if (from.get() < 0 || to.get() < 0) return walk->Fail("cannot open " + path);
    // Stays -1 for a folder that is new or was a file before; the recursion then has nothing to
    // compare with and counts each file below as added.
    Fd earlier(old != before.end() && old->second.type == DT_DIR && prev >= 0
                   ? ::openat(prev, entry.name.c_str(), kDirFlags)
                   : -1);
    if (earlier.get() < 0) {
      walk->changed = true;
    } else {
      struct stat was;
      // The write bits are masked out because the version was stored without them: a source of
      // 0755 is kept as 0555, and both give 0777 here. Without this each such folder would look
      // changed at every take.
      if (::fstat(earlier.get(), &was) != 0 || (was.st_mode | 0222) != (st.st_mode | 0222) ||
          was.st_mtim.tv_sec != st.st_mtim.tv_sec || was.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
        walk->changed = true;
    }
    if (!CopyFolder(from.get(), to.get(), earlier.get(), path, walk)) return false;
    // Attributes come before the mode, since setting a user attribute needs write permission on
    // the folder, which fchmod takes away from a user other than root.
    CopyAttributes(from.get(), to.get());
    if (walk->as_root && ::fchown(to.get(), st.st_uid, st.st_gid) != 0)
      return walk->Fail("cannot set the owner of " + path);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Done after the recursion: creating entries needs the write bit and moves the folder's
    // modification time. 07555 drops all write bits, and 0500 lets the owner still open and list
    // the folder for a later comparison or removal.
    if (::fchmod(to.get(), (st.st_mode & 07555) | 0500) != 0 || ::futimens(to.get(), times) != 0)
      return walk->Fail("cannot set the times and mode of " + path);
  }
  // Catches names that just the newest version has: with a, b and c there and a and b in the
  // source, matched is 2 against 3.
  if (matched != before.size()) walk->changed = true;  // something was removed
  return true;
}

// Called after the version is in place, and its failure is ignored there: a version without a
// record is still valid.
bool WriteInfo(const Store& store, const std::string& name, long long files, long long added) {
  if (!MakeFolders(store.info, 0755)) return false;
  // The one taker that runs at a time is the file's only writer.
  const std::string path = store.info + "/" + name;
  return klibc_internal::ReplaceFile(path.c_str(),
                                     "files=" + std::to_string(files) + "\nbytes_added=" +
                                         std::to_string(added) + "\n",
                                     /*new_mode=*/0644) == 0;
}

// Leaves the counts at -1 when the record is missing or lacks a line; lines it does not know are
// skipped, and their order does not matter.
void ReadInfo(const Store& store, Version* version) {
  std::string text;
  if (klibc_internal::ReadPlainFile((store.info + "/" + version->name).c_str(), &text) != 0)
    return;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    long long value = 0;
    if (std::sscanf(line.c_str(), "files=%lld", &value) == 1) version->files = value;
    if (std::sscanf(line.c_str(), "bytes_added=%lld", &value) == 1) version->bytes_added = value;
  }
}

}  // namespace

// With root "/v" and key "accounts/alice" the work folder is "/v/.work/accounts/alice", so
// emptying it leaves the unfinished work of a sibling account alone.
Store StoreFor(const std::string& root, const std::string& key) {
  return Store{root + "/" + key, root + "/.info/" + key, root + "/.work/" + key};
}

std::string VersionName(time_t t) {
  struct tm parts;
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H%M%SZ", &parts);
  return text;
}

bool ParseVersionName(const std::string& name, time_t* t) {
  if (name.size() != 18 || name[4] != '-' || name[7] != '-' || name[10] != 'T' || name[17] != 'Z')
    return false;
  // Checking the digits first also means that std::stoi below cannot throw.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 13, 14, 15, 16}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  struct tm parts;
  std::memset(&parts, 0, sizeof parts);
  parts.tm_year = std::stoi(name.substr(0, 4)) - 1900;
  parts.tm_mon = std::stoi(name.substr(5, 2)) - 1;
  parts.tm_mday = std::stoi(name.substr(8, 2));
  parts.tm_hour = std::stoi(name.substr(11, 2));
  parts.tm_min = std::stoi(name.substr(13, 2));
  parts.tm_sec = std::stoi(name.substr(15, 2));
  // timegm carries impossible dates over instead of refusing them: "2026-02-30T000000Z" becomes 2
  // March, which is written back as "2026-03-02T000000Z" and so differs from the name.
  time_t value = ::timegm(&parts);
  if (VersionName(value) != name) return false;  // no 13th month, no 25th hour
  *t = value;
  return true;
}

bool ListVersions(const Store& store, std::vector<Version>* versions, std::string* error) {
  versions->clear();
  Fd folder(::open(store.versions.c_str(), kDirFlags));
  if (folder.get() < 0) {
    if (errno == ENOENT) return true;
    *error = "cannot open " + store.versions + ": " + std::strerror(errno);
    return false;
  }
  std::vector<Entry> entries;
  if (!ReadEntries(folder.get(), &entries)) {
    *error = "cannot read " + store.versions + ": " + std::strerror(errno);
    return false;
  }
  // Anything that is not a folder with a valid version name is passed over without an error.
  for (const Entry& entry : entries) {
    Version version;
    if (entry.type != DT_DIR || !ParseVersionName(entry.name, &version.time)) continue;
    version.name = entry.name;
    ReadInfo(store, &version);
    versions->push_back(version);
  }
  // Names have a fixed width with the largest unit first, so text order is time order. TakeVersion
  // depends on this when it treats the last element as the newest.
  std::sort(versions->begin(), versions->end(),
            [](const Version& a, const Version& b) { return a.name < b.name; });
  return true;
}

// Whether anything changed is known just after the whole tree is built, so an unchanged source
// also costs a full pass of links, which are then deleted.
TakeResult TakeVersion(const std::string& source, const Store& store, time_t now) {
  TakeResult result;
  auto fail = [&result](const std::string& what, int err) {
    result.outcome = TakeResult::kFailed;
    result.error_number = err;
    result.error = what + ": " + std::strerror(err);
    return result;
  };
  Fd from(::open(source.c_str(), kDirFlags));
  if (from.get() < 0) return fail("cannot open " + source, errno);
  struct stat top;
  if (::fstat(from.get(), &top) != 0) return fail("cannot read " + source, errno);
  if (!MakeFolders(store.versions, 0755)) return fail("cannot create " + store.versions, errno);
  if (!MakeFolders(store.work, 0700)) return fail("cannot create " + store.work, errno);
  std::vector<Version> existing;
  std::string error;
  if (!ListVersions(store, &existing, &error)) return fail(error, errno ? errno : EIO);
  Fd versions(::open(store.versions.c_str(), kDirFlags));
  Fd work(::open(store.work.c_str(), kDirFlags));
  if (versions.get() < 0 || work.get() < 0) return fail("cannot open " + store.versions, errno);
  // Also -1 when the newest version cannot be opened; the source then counts as changed, and an
  // extra version is taken instead of a change being missed.
  Fd newest(existing.empty() ? -1
                             : ::openat(versions.get(), existing.back().name.c_str(), kDirFlags));

  // The process number after the dot keeps this from being a valid version name.
  const std::string building = VersionName(now) + "." + std::to_string(::getpid());
  if (::mkdirat(work.get(), building.c_str(), 0700) != 0)
    return fail("cannot create " + store.work + "/" + building, errno);
  Walk walk;
  walk.as_root = ::geteuid() == 0;
  walk.device = top.st_dev;
  bool built = false;
  {
    Fd to(::openat(work.get(), building.c_str(), kDirFlags));
    built = to.get() >= 0 && CopyFolder(from.get(), to.get(), newest.get(), source, &walk);
    if (to.get() < 0) walk.Fail("cannot open " + store.work + "/" + building);
    if (built) {
      CopyAttributes(from.get(), to.get());
      // Set after the copy, because adding entries changed the folder's times. The top folder
      // keeps mode 0700 for now, as the rename below needs it writable.
      const struct timespec times[2] = {top.st_atim, top.st_mtim};
      if (::futimens(to.get(), times) != 0)
        built = walk.Fail("cannot set the times of the version");
      // Whole on disk before it is listed: a crash of the machine never
      // lists a version whose links were not written.
      else if (::syncfs(to.get()) != 0)
        built = walk.Fail("cannot write the version to disk");
    }
  }
  if (!built) {
    // Uses the number saved in walk, since RemoveTreeAt may overwrite errno.
    const int err = walk.error_number ? walk.error_number : EIO;
    (void)RemoveTreeAt(work.get(), building);
    return fail(walk.error.empty() ? "cannot build the version" : walk.error, err);
  }
  // Without an earlier version, an empty source yields none. With one, a source that was emptied
  // counts as changed through the removed names, and an empty version is taken.
  if (!walk.changed && (newest.get() >= 0 || walk.entries == 0)) {
    (void)RemoveTreeAt(work.get(), building);
    result.outcome = TakeResult::kUnchanged;
    return result;
  }
  // Named by the time; a second version within the same second takes the
  // next free second, so names stay unique and in order.
  if (!existing.empty()) {
    time_t last = 0;
    // This also covers a clock that was set back: with the newest at 15:04:05 and now at 14:00:00,
    // the new name says 15:04:06.
    if (ParseVersionName(existing.back().name, &last) && last >= now) now = last + 1;
  }
  std::string name;
  for (;; ++now) {
    name = VersionName(now);
    // RENAME_NOREPLACE turns a name in use into EEXIST, which moves on to the next second; a plain
    // rename would replace an empty folder of that name.
    if (::renameat2(work.get(), building.c_str(), versions.get(), name.c_str(),
                    RENAME_NOREPLACE) == 0)
      break;
    if (errno != EEXIST) {
      const int err = errno;
      (void)RemoveTreeAt(work.get(), building);
      return fail("cannot put the version in place", err);
    }
  }
  // Read-only once in place (a folder moved to another parent must be
  // writable by a user other than root).
  if (::fchmodat(versions.get(), name.c_str(), 0555, 0) != 0) {
    // Listed and whole; only its top folder stays writable (to the taker's
    // user alone, whom no login is).
  }
  (void)WriteInfo(store, name, walk.files, walk.bytes_added);
  result.outcome = TakeResult::kTaken;
  result.name = name;
  result.files = walk.files;
  result.bytes_added = walk.bytes_added;
  return result;
}

// Works on the list alone and touches no file. The listing comes oldest first, so a copy is sorted
// the other way to make the first version met in a day or month its newest.
std::vector<std::string> PlanThinning(const std::vector<Version>& versions,
                                      const RetentionPolicy& policy, time_t now) {
  std::vector<Version> sorted = versions;
  std::sort(sorted.begin(), sorted.end(),
            [](const Version& a, const Version& b) { return a.time > b.time; });
  struct tm today;
  ::gmtime_r(&now, &today);
  // Counts months across years: January 2026 is 126 * 12 + 0 = 1512 and December 2025 is 125 * 12
  // + 11 = 1511, one apart.
  const long now_month = today.tm_year * 12L + today.tm_mon;
  const long long now_day = static_cast<long long>(now) / 86400;
  std::set<long long> days_seen;
  std::set<long> months_seen;
  std::vector<std::string> drop;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Version& version = sorted[i];
    struct tm parts;
    ::gmtime_r(&version.time, &parts);
    const long month = parts.tm_year * 12L + parts.tm_mon;
    const long long day = static_cast<long long>(version.time) / 86400;
    // The newest of its day and of its month (sorted newest first).
    const bool first_of_day = days_seen.insert(day).second;
    // Both inserts run for each version, before any rule is applied. Inside the conditions below
    // they could be skipped for a version already kept, and an older one would then pass as the
    // newest of its day or month.
    const bool first_of_month = months_seen.insert(month).second;
    // The limit is inclusive: at 48 hours a version 172800 seconds old stays. One dated after now
    // gives a negative age and stays too.
    bool keep = i == 0 || now - version.time <= policy.keep_all_hours * 3600LL;
    // Today counts as the first day, so 30 keeps differences of 0 to 29 days. Likewise 12 months
    // in January 2026 reach back to February 2025 (1512 - 1501 = 11), while January 2025 is out.
    keep = keep || (first_of_day && now_day - day < policy.keep_daily_days);
    keep = keep || (first_of_month && now_month - month < policy.keep_monthly_months);
    if (!keep) drop.push_back(version.name);
  }
  return drop;
}

// Something already gone counts as success, so a removal cut short can be repeated.
bool RemoveTreeAt(int parent_fd, const std::string& name) {
  Fd folder(::openat(parent_fd, name.c_str(), kDirFlags));
  if (folder.get() < 0) {
    if (errno == ENOENT) return true;
    // These two errors mean that the name is a symlink or not a folder, so the entry itself is
    // unlinked.
    if (errno != ENOTDIR && errno != ELOOP) return false;
    return ::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  struct stat parent, self;
  if (::fstat(parent_fd, &parent) != 0 || ::fstat(folder.get(), &self) != 0) return false;
  if (parent.st_dev != self.st_dev) {
    errno = EXDEV;  // a mount point: nothing of another file system is touched
    return false;
  }
  // Version folders are stored without write bits, and their entries could not be unlinked by a
  // user other than root. Just folders are opened up: a file's mode belongs to the inode it shares
  // with the source and other versions.
  if ((self.st_mode & 0700) != 0700) (void)::fchmod(folder.get(), self.st_mode | 0700);
  std::vector<Entry> entries;
  if (!ReadEntries(folder.get(), &entries)) return false;
  for (const Entry& entry : entries) {
    if (entry.type == DT_DIR) {
      if (!RemoveTreeAt(folder.get(), entry.name)) return false;
    } else if (::unlinkat(folder.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      return false;
    }
  }
  return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool RemoveVersion(const Store& store, const std::string& name, std::string* error) {
  // The strict check also keeps a name with a slash or ".." from reaching the rename below.
  time_t t;
  if (!ParseVersionName(name, &t)) {
    *error = "'" + name + "' is no version name (such as 2026-12-25T150405Z)";
    return false;
  }
  if (!MakeFolders(store.work, 0700)) {
    *error = "cannot create " + store.work + ": " + std::strerror(errno);
    return false;
  }
  Fd versions(::open(store.versions.c_str(), kDirFlags));
  Fd work(::open(store.work.c_str(), kDirFlags));
  if (versions.get() < 0 || work.get() < 0) {
    *error = "cannot open " + store.versions + ": " + std::strerror(errno);
    return false;
  }
  const std::string trash = "removing." + name + "." + std::to_string(::getpid());
  // Moving a folder to another parent needs it writable (but for root).
  struct stat st;
  if (::fstatat(versions.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode) &&
      ::fchmodat(versions.get(), name.c_str(), (st.st_mode & 07777) | 0700, 0) != 0) {
    // The rename below says what is wrong.
  }
  // The order matters: the rename takes the version out of the listing in one step, then its
  // record goes, then the files. A stop in between leaves a stale record or a tree in the work
  // folder, both of which RecoverStore clears.
  if (::renameat(versions.get(), name.c_str(), work.get(), trash.c_str()) != 0) {
    *error = errno == ENOENT ? "there is no version " + name
                             : "cannot remove " + name + ": " + std::strerror(errno);
    return false;
  }
  (void)::unlink((store.info + "/" + name).c_str());
  if (!RemoveTreeAt(work.get(), trash)) {
    *error = "version " + name + " is no longer listed, but deleting its files failed (" +
             std::strerror(errno) + "); the next start of the service deletes them";
    return false;
  }
  return true;
}

bool ThinVersions(const Store& store, const RetentionPolicy& policy, time_t now,
                  std::vector<std::string>* removed, std::string* error) {
  removed->clear();
  std::vector<Version> versions;
  if (!ListVersions(store, &versions, error)) return false;
  bool all = true;
  // One failure does not stop the others; the error kept is the last one. A version that left the
  // listing but was not fully deleted is a failure and is missing from removed.
  for (const std::string& name : PlanThinning(versions, policy, now)) {
    std::string failed;
    if (RemoveVersion(store, name, &failed)) {
      removed->push_back(name);
    } else {
      all = false;
      *error = failed;
    }
  }
  return all;
}

// Must not run while a version of this store is being taken or removed, since it deletes whatever
// is in the work folder. A missing folder is simply skipped.
int RecoverStore(const Store& store) {
  int removed = 0;
  Fd work(::open(store.work.c_str(), kDirFlags));
  std::vector<Entry> entries;
  if (work.get() >= 0 && ReadEntries(work.get(), &entries)) {
    for (const Entry& entry : entries) {
      if (RemoveTreeAt(work.get(), entry.name)) ++removed;
    }
  }
  Fd info(::open(store.info.c_str(), kDirFlags));
  // ReadEntries appends, so names from the work folder would otherwise be treated as records.
  entries.clear();
  if (info.get() >= 0 && ReadEntries(info.get(), &entries)) {
    for (const Entry& entry : entries) {
      struct stat st;
      if (::stat((store.versions + "/" + entry.name).c_str(), &st) != 0)
        (void)::unlinkat(info.get(), entry.name.c_str(), 0);
    }
  }
  return removed;
}

}  // namespace orba_versions
