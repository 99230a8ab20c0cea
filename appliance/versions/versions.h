// Versions of a backup folder: read-only trees of hard links, one per
// backup session that changed something, named by their UTC time
// ("2026-12-25T150405Z", sortable as text), thinned by age.
//
// A store keeps one folder's versions:
//   <versions>/<name>/...    the folder as it was (only whole versions)
//   <info>/<name>            "files=N" and "bytes_added=N" of each version
//   <work>/                  versions being taken or removed: never listed,
//                            emptied by RecoverStore at the next start
// A version is built in <work> and renamed into <versions> once whole, and
// a removal renames it into <work> before it deletes anything, so a kill at
// any moment leaves only whole versions listed. All three folders lie on the
// file system of the backup folder (hard links cannot cross one).
//
// Files are hard links: a version costs the space of its folders and of
// what changed. The content of a file in a version never changes as long as
// nobody writes into the file in place (the daemon and the SSH command
// refuse --inplace and --append while versions are on); its mode, times and
// extended attributes are those of the inode, which a later session that
// only changes them (rsync -a of an unchanged file with another mode)
// changes in the versions that share it too. Folders are copied: their
// mode (without write bits), times, owner (when run as root) and user
// extended attributes (fake super's record of the client's metadata).
#ifndef ORBA_APPLIANCE_VERSIONS_VERSIONS_H_
#define ORBA_APPLIANCE_VERSIONS_VERSIONS_H_

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace orba_versions {

struct Store {
  std::string versions;
  std::string info;
  std::string work;
};

// The store of key ("accounts/alice", "share") under root:
// root/key, root/.info/key, root/.work.
Store StoreFor(const std::string& root, const std::string& key);

// "2026-12-25T150405Z" for t (UTC).
std::string VersionName(time_t t);
// True when name is a version name, with *t set.
bool ParseVersionName(const std::string& name, time_t* t);

struct Version {
  std::string name;
  time_t time = 0;
  long long files = -1;        // -1: not recorded
  long long bytes_added = -1;  // bytes of files new in it
};

// The versions of store, oldest first. Returns false with *error when the
// folder exists but cannot be read (a missing folder has none).
bool ListVersions(const Store& store, std::vector<Version>* versions, std::string* error);

struct TakeResult {
  enum Outcome { kTaken, kUnchanged, kFailed } outcome = kFailed;
  std::string name;
  long long files = 0;
  long long bytes_added = 0;
  int error_number = 0;  // kFailed: errno of the failing call (ENOSPC, ...)
  std::string error;     // kFailed: what failed, in words
};

// Takes a version of source at time now, unless source is exactly as the
// newest version has it (same entries, the same inodes for files, folders
// with the same mode and times). A failure (a full disk, say) removes what
// was built; source is only read.
TakeResult TakeVersion(const std::string& source, const Store& store, time_t now);

struct RetentionPolicy {
  int keep_all_hours = 48;
  int keep_daily_days = 30;
  int keep_monthly_months = 12;
};

// The versions (names, any order) that policy drops at now: every version
// of the last keep_all_hours hours stays, then the newest of each UTC day
// for keep_daily_days days, then the newest of each UTC month for
// keep_monthly_months months; the newest version of all always stays.
std::vector<std::string> PlanThinning(const std::vector<Version>& versions,
                                      const RetentionPolicy& policy, time_t now);

// Removes version name from store: renamed out of the listing at once,
// then deleted without following any symlink or leaving the store.
bool RemoveVersion(const Store& store, const std::string& name, std::string* error);

// Thins store by policy; the names removed in *removed. False with *error
// when a removal failed (the others are done).
bool ThinVersions(const Store& store, const RetentionPolicy& policy, time_t now,
                  std::vector<std::string>* removed, std::string* error);

// What a kill left: removes everything in the work folder (half-built and
// half-removed versions) and info records without their version. Returns
// the number of entries removed from the work folder.
int RecoverStore(const Store& store);

// Deletes the folder `name` in the folder open at parent_fd with all in
// it, never following a symlink or crossing into another file system;
// write-protected folders are opened up first. False with errno set.
bool RemoveTreeAt(int parent_fd, const std::string& name);

}  // namespace orba_versions

#endif  // ORBA_APPLIANCE_VERSIONS_VERSIONS_H_
