#include "file_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

// Gives the temporary file the mode and owner that the file will keep.
bool TakeOverAttributes(int fd, const char* path, mode_t new_mode, bool force_mode) {
  struct stat old;
  if (force_mode || ::stat(path, &old) != 0) return ::fchmod(fd, new_mode) == 0;
  if (::fchmod(fd, old.st_mode & 07777) != 0) return false;
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
    (void)::fchown(fd, old.st_uid, old.st_gid);  // only root may; others keep theirs
  return true;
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

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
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

int ReplaceFile(const char* path, const std::string& content, mode_t new_mode, bool force_mode) {
  const std::string folder = FolderOf(path);
  std::string temp = folder + "/." + BaseOf(path) + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return KLIBC_FAIL_ERRNO(errno);
  bool ok = TakeOverAttributes(fd, path, new_mode, force_mode) &&
            WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(name.data(), path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    return KLIBC_FAIL_ERRNO(err);
  }
  SyncFolder(folder);
  return 0;
}

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace klibc_internal
