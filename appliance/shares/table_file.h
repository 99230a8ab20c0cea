// Table files of the sandbox appliance: lines "key=value", with blank lines
// and lines starting with '#' kept as they are. Spaces around key and value
// are not part of them. Reads see a whole file; every change is atomic and
// serialised with the other writers of the file (the system library's
// sidecar lock and atomic replacement).
//
// These functions make no platform call of their own, so the calls that the
// seam records are only those that a caller made.
#ifndef ORBA_APPLIANCE_SHARES_TABLE_FILE_H_
#define ORBA_APPLIANCE_SHARES_TABLE_FILE_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "appliance/system/file_util.h"

namespace orba_tables {

struct Entry {
  std::string key;
  std::string value;
};

// Reads every entry in file order. A missing file is an empty table.
// Returns 0, or -1 with the last error recorded and *entries untouched.
int ReadTable(const std::string& path, std::vector<Entry>* entries);

// Finds the first entry of key. Returns 1 with *value set, 0 when the key or
// the file is absent, -1 with the last error recorded.
int LookUp(const std::string& path, const std::string& key, std::string* value);

// Sets key to value: replaces the first entry of key and drops any later
// one, or adds the entry at the end; a missing file is created with mode.
// A key that is empty, holds '=' or a line break, or starts with '#', and a
// value with a line break, are refused (KLIBC_ERR_BAD_PARAMETER). Returns 0,
// or -1 with the last error recorded and the file unchanged.
int Set(const std::string& path, const std::string& key, const std::string& value,
        mode_t mode = 0644);

// Sets every entry of set as Set does and removes every entry of each key
// of drop, in one change: a reader sees all of it or none. A file that the
// change leaves as it is is not written (a missing one stays missing).
// Returns 0, or -1 with the last error recorded and the file unchanged.
int Change(const std::string& path, const std::vector<Entry>& set,
           const std::vector<std::string>& drop, mode_t mode = 0644);

// Set in two steps, for a caller with other work to do meanwhile (the
// service manager writes the enable state while the daemon starts): Prepare
// takes the file's lock, reads it and writes the new file beside it, flushed
// (nothing at all when the file says so already); Commit puts it in place as
// Set does and releases the lock. A change not committed is dropped by the
// destructor, with the file unchanged. Each returns 0, or -1 with the last
// error recorded.
class PreparedSet {
 public:
  PreparedSet() = default;
  PreparedSet(const PreparedSet&) = delete;
  PreparedSet& operator=(const PreparedSet&) = delete;

  int Prepare(const std::string& path, const std::string& key, const std::string& value,
              mode_t mode = 0644);
  int Commit();

 private:
  klibc_internal::FileLock lock_;
  klibc_internal::PreparedReplace replace_;
  bool ready_ = false;  // prepared, with or without a file to put in place
};

// Removes every entry of key. Returns the number removed (0 when none or
// the file is missing), or -1 with the last error recorded.
int Remove(const std::string& path, const std::string& key);

// True when key may be stored (see Set).
bool IsValidKey(const std::string& key);

}  // namespace orba_tables

#endif  // ORBA_APPLIANCE_SHARES_TABLE_FILE_H_
