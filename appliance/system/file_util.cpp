#include "file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "call_scope.h"
#include "klibc.h"
#include "klibc_error.h"

namespace klibc_internal {
namespace {

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Flushes the folder so that the rename itself survives a power cut.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The stop signals and SIGXFSZ wait in the calling thread while it lives.
// Nested in another on the same thread, it leaves the mask to the outer one.
class StopSignalsWait {
 public:
  StopSignalsWait() {
    if (depth_++ > 0) return;
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ}) sigaddset(&stop, sig);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &stop, &previous_) == 0;
  }
  ~StopSignalsWait() {
    --depth_;
    if (blocked_) (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignalsWait(const StopSignalsWait&) = delete;
  StopSignalsWait& operator=(const StopSignalsWait&) = delete;

 private:
  static thread_local int depth_;
  sigset_t previous_;
  bool blocked_ = false;
};

thread_local int StopSignalsWait::depth_ = 0;

constexpr size_t kTempSuffixLength = 6;  // as mkstemp's "XXXXXX"
constexpr int kNoUnnamedFile = -1;       // not an errno: take the named way

// "<folder>/.<base>." followed by six random letters or digits.
std::string RandomTempName(const std::string& folder, const std::string& base) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kTempSuffixLength];
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) * 2654435761ULL ^
                             static_cast<unsigned long long>(::getpid()) << 20;
    for (unsigned char& byte : random) byte = static_cast<unsigned char>(mix >>= 5);
  }
  std::string name = folder + "/." + base + ".";
  for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
  return name;
}

// Gives the temporary file the mode and owner that the file will keep: a
// regular file's, never what a link at path points to. The file that takes
// a link's place is private (new_mode without group and other bits): what
// was read through the link may be another file's text.
bool TakeOverAttributes(int fd, const char* path, mode_t new_mode, bool force_mode) {
  struct stat old;
  if (force_mode || ::lstat(path, &old) != 0) return ::fchmod(fd, new_mode) == 0;
  if (!S_ISREG(old.st_mode))
    return ::fchmod(fd, S_ISLNK(old.st_mode) ? new_mode & 0700 : new_mode) == 0;
  if (::fchmod(fd, old.st_mode & 07777) != 0) return false;
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // only root may; others keep theirs
    }
  return true;
}

// Sets fd's modification time to the clock's time to the nanosecond, which
// *mark receives: a time that no later write can stamp the file with (see
// ReplacedFile). *mark is zero when the time cannot serve: one that a file
// system keeping only microseconds or coarser would store as it is, one
// that is the clock's tick itself, or one that could not be set.
void MarkModified(int fd, struct timespec* mark) {
  struct timespec fine, tick;
  *mark = {};
  if (::clock_gettime(CLOCK_REALTIME, &fine) != 0 ||
      ::clock_gettime(CLOCK_REALTIME_COARSE, &tick) != 0 || fine.tv_nsec % 1000 == 0 ||
      (fine.tv_sec == tick.tv_sec && fine.tv_nsec == tick.tv_nsec))
    return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, fine};
  if (::futimens(fd, times) == 0) *mark = fine;
}

// Fills fd with content, gives it the file's attributes (and, with mark
// non-null, its own modification time, MarkModified) and flushes it.
// Returns 0 or the errno of the failure.
int FillTemp(int fd, const std::string& content, const char* path, mode_t new_mode,
             bool force_mode, struct timespec* mark) {
  bool ok = TakeOverAttributes(fd, path, new_mode, force_mode) &&
            WriteAll(fd, content.data(), content.size());
  if (ok && mark) MarkModified(fd, mark);
  ok = ok && ::fsync(fd) == 0;
  return ok ? 0 : errno;
}

// Writes content to an unnamed file in folder and, once it is whole and on
// disk, links it to a fresh temporary name (*temp). Returns 0; the errno of
// a failed write; or kNoUnnamedFile, with nothing left behind, when the file
// system or /proc cannot do it. With kept non-null, the file stays open in
// *kept on success and gets its own modification time (*mark).
int WriteUnnamedTemp(const std::string& folder, const std::string& base,
                     const std::string& content, const char* path, mode_t new_mode,
                     bool force_mode, std::string* temp, int* kept, struct timespec* mark) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return kNoUnnamedFile;
  int err = FillTemp(fd, content, path, new_mode, force_mode, kept ? mark : nullptr);
  if (err == 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    err = kNoUnnamedFile;
    for (int attempt = 0; attempt < 100 && err == kNoUnnamedFile; ++attempt) {
      std::string name = RandomTempName(folder, base);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        *temp = name;
        err = 0;
      } else if (errno != EEXIST) {
        break;  // kNoUnnamedFile: the named way reports a real failure
      }
    }
  }
  if (err == 0 && kept) {
    *kept = fd;
    return 0;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// The classic way: a named temporary file from the start (kept and mark as
// for WriteUnnamedTemp).
int WriteNamedTemp(const std::string& folder, const std::string& base, const std::string& content,
                   const char* path, mode_t new_mode, bool force_mode, std::string* temp,
                   int* kept, struct timespec* mark) {
  std::string pattern = folder + "/." + base + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  *temp = name.data();
  int err = FillTemp(fd, content, path, new_mode, force_mode, kept ? mark : nullptr);
  if (err == 0 && kept) {
    *kept = fd;
    return 0;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

int ReadOpenFile(int fd, std::string* content) {
  std::string data;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.append(chunk, static_cast<size_t>(n));
  }
  content->swap(data);
  return 0;
}

int ReadWholeFile(const char* path, std::string* content, struct stat* st) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat own;
  int err = ::fstat(fd, &own) != 0 ? errno : S_ISDIR(own.st_mode) ? EISDIR : 0;
  if (err == 0) err = ReadOpenFile(fd, content);
  ::close(fd);
  if (err == 0 && st) *st = own;
  return err;
}

int OpenAppendFile(const char* path, mode_t mode) {
  // O_NONBLOCK: a fifo put there must not hang the writer in open().
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY |
                            O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st;
  int err = ::fstat(fd, &st) != 0        ? errno
            : !S_ISREG(st.st_mode)       ? EINVAL
            : st.st_uid != ::geteuid() || st.st_nlink != 1 ? EPERM
                                         : 0;
  if (err == 0 && ::fcntl(fd, F_SETFL, O_APPEND) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int ReadPlainFile(const char* path, std::string* content, struct stat* st) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat own;
  int err = ::fstat(fd, &own) != 0 ? errno : !S_ISREG(own.st_mode) ? EINVAL : 0;
  if (err == 0) err = ReadOpenFile(fd, content);
  ::close(fd);
  if (err == 0 && st) *st = own;
  return err;
}

std::string FileRefusal(int err) {
  switch (err) {
    case ELOOP: return "it is a symbolic link, which is never followed";
    case EPERM: return "it belongs to another user or has a second name (a hard link)";
    case EINVAL:
    case ENXIO: return "it is no regular file";
    default: return std::strerror(err);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

void FileLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int FileLock::Acquire(const char* path) {
  std::string lock_path = std::string(path) + ".lock";
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return KLIBC_FAIL(KLIBC_ERR_NO_FILE);
    if (err == ENOMEM) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
    return KLIBC_FAIL(KLIBC_ERR_LOCK);
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return KLIBC_FAIL(KLIBC_ERR_LOCK);
  }
  return 0;
}

ReplacedFile::~ReplacedFile() {
  if (fd >= 0) ::close(fd);
}

int ReplacedFile::Release() {
  const int released = fd;
  fd = -1;
  return released;
}

int ReplaceFile(const char* path, const std::string& content, mode_t new_mode, bool force_mode) {
  return ReplaceFile(path, content, new_mode, force_mode, nullptr);
}

int ReplaceFile(const char* path, const std::string& content, mode_t new_mode, bool force_mode,
                ReplacedFile* replaced) {
  StopSignalsWait wait;
  PreparedReplace replace;
  if (replace.Prepare(path, content, new_mode, force_mode, replaced != nullptr) != 0) return -1;
  return replace.Commit(replaced);
}

int PreparedReplace::Prepare(const char* path, const std::string& content, mode_t new_mode,
                             bool force_mode, bool keep_open) {
  StopSignalsWait wait;
  Abort();
  const std::string folder = FolderOf(path);
  (void)RemoveStaleTempFiles(path);
  std::string temp;
  int* kept = keep_open ? &fd_ : nullptr;
  int err = WriteUnnamedTemp(folder, BaseOf(path), content, path, new_mode, force_mode, &temp,
                             kept, &mark_);
  if (err == kNoUnnamedFile)
    err = WriteNamedTemp(folder, BaseOf(path), content, path, new_mode, force_mode, &temp, kept,
                         &mark_);
  if (err != 0) {
    if (!temp.empty()) ::unlink(temp.c_str());
    return KLIBC_FAIL_ERRNO(err);
  }
  path_ = path;
  temp_ = temp;
  return 0;
}

int PreparedReplace::Commit(ReplacedFile* replaced) {
  if (temp_.empty()) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  StopSignalsWait wait;
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    Abort();
    return KLIBC_FAIL_ERRNO(err);
  }
  temp_.clear();
  if (fd_ >= 0) {
    // The stamp as the rename left it; still the time Prepare set when
    // nobody has written the file since.
    struct stat st;
    if (replaced && ::fstat(fd_, &st) == 0) {
      replaced->st = st;
      replaced->own_stamp = (mark_.tv_sec != 0 || mark_.tv_nsec != 0) &&
                            st.st_mtim.tv_sec == mark_.tv_sec &&
                            st.st_mtim.tv_nsec == mark_.tv_nsec;
      if (replaced->fd >= 0) ::close(replaced->fd);
      replaced->fd = fd_;
    } else {
      ::close(fd_);
    }
    fd_ = -1;
  }
  const std::string folder = FolderOf(path_.c_str());
  if (!orba_scope::DeferFolderFlush(folder)) SyncFolder(folder);
  return 0;
}

void PreparedReplace::Abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (temp_.empty()) return;
  ::unlink(temp_.c_str());
  temp_.clear();
}

int RemoveStaleTempFiles(const char* path) {
  DIR* folder = ::opendir(FolderOf(path).c_str());
  if (!folder) return 0;
  int removed = 0;
  while (struct dirent* entry = ::readdir(folder)) {
    if (IsTempFileOf(entry->d_name, path) && ::unlinkat(::dirfd(folder), entry->d_name, 0) == 0)
      ++removed;
  }
  ::closedir(folder);
  return removed;
}

bool IsTempFileOf(const std::string& entry, const char* path) {
  const std::string prefix = "." + BaseOf(path) + ".";
  if (entry.size() != prefix.size() + kTempSuffixLength ||
      entry.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    char c = entry[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace klibc_internal
