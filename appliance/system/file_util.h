// For the appliance libraries (not the module): whole-file reads, the sidecar
// lock that serialises the writers of one file, and the atomic replacement
// of a file. Every appliance file is changed through these.
#ifndef ORBA_APPLIANCE_SYSTEM_FILE_UTIL_H_
#define ORBA_APPLIANCE_SYSTEM_FILE_UTIL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace klibc_internal {

// Reads the whole file at path into *content. Returns 0 on success, or the
// errno of the failure (ENOENT for a missing file) with *content unchanged.
// With st non-null, *st receives the identity of the file that was read.
int ReadWholeFile(const char* path, std::string* content, struct stat* st = nullptr);

// Reads the rest of the open file fd into *content. Returns 0 on success, or
// the errno of the failure with *content unchanged.
int ReadOpenFile(int fd, std::string* content);

// An exclusive advisory lock (flock) on "<path>.lock", the sidecar lock file
// in the same folder. A sidecar survives the rename that replaces the file,
// so every writer of path locks the same inode. Blocks until the lock is
// held; released by the destructor.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock. Returns 0 on success; on failure records the last error
  // (KLIBC_ERR_NO_FILE when the folder is missing, KLIBC_ERR_LOCK otherwise)
  // and returns -1.
  int Acquire(const char* path);

 private:
  int fd_ = -1;
};

// Replaces the file at path by content atomically: a temporary file in the
// same folder, written, flushed to disk, given the old file's mode and owner
// (new_mode when the file is new, or always with force_mode, for a file that
// must stay private), then renamed over path. Readers see the old file or
// the new one, never a part. Returns 0 on success; on failure records the
// last error, removes the temporary file and returns -1 with the file
// unchanged. The caller holds the file's FileLock.
int ReplaceFile(const char* path, const std::string& content, mode_t new_mode,
                bool force_mode = false);

// True when text holds a line feed or a carriage return.
bool HasLineBreak(const char* text);

}  // namespace klibc_internal

#endif  // ORBA_APPLIANCE_SYSTEM_FILE_UTIL_H_
