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
  // Gives the lock up before the destructor would.
  void Release();

 private:
  int fd_ = -1;
};

// Replaces the file at path by content atomically: a temporary file in the
// same folder, written, flushed to disk, given the old file's mode and owner
// (new_mode when the file is new, or always with force_mode, for a file that
// must stay private; new_mode without group and other bits in place of a
// symbolic link, whose target is never written), then renamed over path.
// Readers see the old file or the new one, never a part. The folder is
// flushed too, so that the rename survives a power cut: at once, or inside
// a call scope once per folder when the call ends (call_scope.h). Returns 0 on
// success; on failure records the last error, removes the temporary file
// and returns -1 with the file unchanged.
//
// The caller holds the file's FileLock (or the one lock that every writer of
// the file takes), which lets the call first remove the temporary files of
// writers that died (RemoveStaleTempFiles). What a crash can leave behind:
// the temporary file is unnamed while it is written and flushed (O_TMPFILE,
// where the file system has it), so a writer killed then leaves nothing; it
// gets its temporary name only once whole, just before the rename. The stop
// signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM) and SIGXFSZ wait in the calling
// thread until the file is in place or the call has failed, so such a signal
// never cuts the write short; only SIGKILL or a crash of the machine can,
// and the next write of the file removes what they left.
int ReplaceFile(const char* path, const std::string& content, mode_t new_mode,
                bool force_mode = false);

// The file that a replacement put in place, for a caller that keeps a copy
// of what it wrote: the new file held open (the caller closes fd), and its
// stat() right after the rename. Before the rename the write sets the
// file's modification time to the clock's time to the nanosecond, which no
// later change of the file can leave as it is: the kernel stamps a write
// with its tick's time, which is another nanosecond, or with a finer time
// taken later. own_stamp says that st still holds that time, on a file
// system that keeps nanoseconds: nobody has written the file since, and any
// later change, in place or by a rename, alters its stamp (file_stamp.h).
// Only a writer that puts that very time back on the file by hand, in the
// tick of the change, and on a kernel without the finer stamps, could hide
// a rewrite from the stamp.
struct ReplacedFile {
  ReplacedFile() = default;
  ~ReplacedFile();
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;

  // Hands fd over to the caller: the destructor no longer closes it.
  int Release();

  int fd = -1;
  struct stat st {};
  bool own_stamp = false;
};

// ReplaceFile that also fills *replaced (nothing on failure).
int ReplaceFile(const char* path, const std::string& content, mode_t new_mode, bool force_mode,
                ReplacedFile* replaced);

// ReplaceFile in two steps, for a caller that has other work to do between
// them: Prepare writes the new content to a temporary file beside path and
// flushes it (the slow part); Commit renames it over path and has the folder
// flushed, as ReplaceFile does. A prepared file that is not committed is
// removed by Abort or the destructor, leaving path as it was. The caller
// holds the file's lock from Prepare to Commit. Each step returns 0, or -1
// with the last error recorded (and nothing left behind).
class PreparedReplace {
 public:
  PreparedReplace() = default;
  ~PreparedReplace() { Abort(); }
  PreparedReplace(const PreparedReplace&) = delete;
  PreparedReplace& operator=(const PreparedReplace&) = delete;

  // With keep_open, the prepared file stays open and gets the stamp that
  // Commit reports in a ReplacedFile.
  int Prepare(const char* path, const std::string& content, mode_t new_mode,
              bool force_mode = false, bool keep_open = false);
  int Commit(ReplacedFile* replaced = nullptr);
  void Abort();
  bool prepared() const { return !temp_.empty(); }

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;                 // the prepared file, when kept open
  struct timespec mark_ {};     // the modification time Prepare set on it
};

// Removes the temporary files that ReplaceFile left beside path when its
// writer died before the rename: ".<name>.XXXXXX" in path's folder, where
// <name> is path's last component and XXXXXX six letters or digits. The
// caller holds the lock that every writer of path takes, so no writer still
// running owns one of them. Returns how many were removed (0 also when the
// folder cannot be read).
int RemoveStaleTempFiles(const char* path);

// True when entry, a name in path's folder, has the form of one of path's
// temporary files.
bool IsTempFileOf(const std::string& entry, const char* path);

// Opens the file at path for appending (O_APPEND, O_CLOEXEC), creating it
// with mode when missing, for the logs. A symbolic link at path is never
// followed, and what is there must be a regular file of this process's own
// user with no second name (hard link), so that nobody can point a writer
// that runs as root at another file. Returns the descriptor, or -1 with
// errno: ELOOP for a link, EPERM for another's file or a second name,
// EINVAL (ENXIO for a fifo) for no regular file (FileRefusal says so in
// words).
int OpenAppendFile(const char* path, mode_t mode);

// Reads the file at path like ReadWholeFile, but never through a symbolic
// link at path (ELOOP), only a regular file (EINVAL), and without waiting
// on a fifo.
int ReadPlainFile(const char* path, std::string* content, struct stat* st = nullptr);

// In words, why OpenAppendFile or ReadPlainFile refused path with err
// ("it is a symbolic link", ...); strerror for the other errors.
std::string FileRefusal(int err);

// True when text holds a line feed or a carriage return.
bool HasLineBreak(const char* text);

}  // namespace klibc_internal

#endif  // ORBA_APPLIANCE_SYSTEM_FILE_UTIL_H_
