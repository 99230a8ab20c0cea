// Keyed line files: one record per line, found by the text it begins with.
//
// Reads go through a per-process cache of the parsed file, checked on every
// call against the file's identity and change times. Writers always rename a
// new inode into place, so a change by any process is seen by the next read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_util.h"
#include "klibc.h"
#include "klibc_error.h"
#include "platform_seam.h"
#include "sz_list.h"

namespace klibc_internal {
namespace {

constexpr mode_t kNewLineFileMode = 0600;
constexpr size_t kMaxCachedFiles = 32;

struct Line {
  size_t begin;
  size_t length;  // without the line feed
};

// What must be unchanged for a cached parse to still describe the file.
struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  struct timespec ctime;

  static FileIdentity Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct ParsedFile {
  ParsedFile() = default;
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;
  ~ParsedFile() {
    if (pin_fd >= 0) ::close(pin_fd);
  }

  // Held open while cached: the inode cannot be freed, so its number cannot
  // come back as another file's while the cache compares against it.
  int pin_fd = -1;
  FileIdentity identity;
  std::string content;
  std::vector<Line> lines;
  // "text before the first ':'" + ":" -> index of the first line so keyed.
  std::unordered_map<std::string, size_t> prefix_index;

  bool Begins(size_t i, const std::string& key) const {
    return lines[i].length >= key.size() &&
           content.compare(lines[i].begin, key.size(), key) == 0;
  }
};

std::vector<Line> SplitLines(const std::string& content) {
  std::vector<Line> lines;
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    lines.push_back({begin, end - begin});
    begin = end + 1;
  }
  return lines;
}

std::shared_ptr<ParsedFile> Parse(std::string content, const struct stat& st) {
  auto parsed = std::make_shared<ParsedFile>();
  parsed->identity = FileIdentity::Of(st);
  parsed->content = std::move(content);
  parsed->lines = SplitLines(parsed->content);
  for (size_t i = 0; i < parsed->lines.size(); ++i) {
    const Line& line = parsed->lines[i];
    const char* text = parsed->content.data() + line.begin;
    const void* colon = std::memchr(text, ':', line.length);
    if (!colon) continue;
    size_t prefix = static_cast<size_t>(static_cast<const char*>(colon) - text) + 1;
    parsed->prefix_index.emplace(std::string(text, prefix), i);
  }
  return parsed;
}

// A key whose only ':' is its last character is answered by the index.
bool IndexAnswers(const std::string& key) {
  return !key.empty() && key.find(':') == key.size() - 1;
}

// The first line that begins with key, or -1.
long FindFirst(const ParsedFile& file, const std::string& key) {
  if (IndexAnswers(key)) {
    auto it = file.prefix_index.find(key);
    return it == file.prefix_index.end() ? -1 : static_cast<long>(it->second);
  }
  for (size_t i = 0; i < file.lines.size(); ++i)
    if (file.Begins(i, key)) return static_cast<long>(i);
  return -1;
}

class LineFileCache {
 public:
  // The parsed file at path as it is now. Returns 0, or the errno of the
  // failed read.
  int Get(const char* path, std::shared_ptr<const ParsedFile>* out) {
    struct stat st;
    if (::stat(path, &st) != 0) return errno;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = files_.find(path);
      if (it != files_.end() && it->second->identity == FileIdentity::Of(st)) {
        *out = it->second;
        return 0;
      }
    }
    std::shared_ptr<ParsedFile> parsed;
    int err = ReadAndParse(path, &parsed);
    if (err != 0) return err;
    std::lock_guard<std::mutex> lock(mutex_);
    if (files_.size() >= kMaxCachedFiles && !files_.count(path)) files_.clear();
    files_[path] = parsed;
    *out = parsed;
    return 0;
  }

 private:
  static int ReadAndParse(const char* path, std::shared_ptr<ParsedFile>* parsed) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    std::string content;
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err == 0) err = ReadOpenFile(fd, &content);
    if (err != 0) {
      ::close(fd);
      return err;
    }
    try {
      *parsed = Parse(std::move(content), st);
    } catch (...) {
      ::close(fd);
      throw;
    }
    (*parsed)->pin_fd = fd;
    return 0;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ParsedFile>> files_;
};

LineFileCache& Cache() {
  static LineFileCache* cache = new LineFileCache;  // never destroyed: used during exit
  return *cache;
}

bool IsValidKey(const char* key) { return key && *key && !HasLineBreak(key); }

// Reads the file under the caller's lock, for a change.
int ReadForChange(const char* path, std::string* content, bool missing_is_empty) {
  int err = ReadWholeFile(path, content);
  if (err == ENOENT && missing_is_empty) return 0;
  if (err != 0) return KLIBC_FAIL_ERRNO(err);
  return 0;
}

// content with every line that begins with key replaced by line (or dropped
// when line is null); *count receives the number of such lines.
std::string WithLinesSet(const std::string& content, const std::string& key, const char* line,
                         int* count) {
  std::string result;
  result.reserve(content.size() + (line ? std::strlen(line) : 0));
  *count = 0;
  for (const Line& l : SplitLines(content)) {
    bool match = l.length >= key.size() && content.compare(l.begin, key.size(), key) == 0;
    if (!match) {
      result.append(content, l.begin, l.length).push_back('\n');
      continue;
    }
    ++*count;
    if (line) result.append(line).push_back('\n');
  }
  return result;
}

// Whether content has a line that begins with key.
bool HasLineOfKey(const std::string& content, const std::string& key) {
  for (const Line& l : SplitLines(content))
    if (l.length >= key.size() && content.compare(l.begin, key.size(), key) == 0) return true;
  return false;
}

int FailFromErrno(int err) {
  return KLIBC_FAIL(err == ENOENT || err == ENOTDIR ? KLIBC_ERR_NO_FILE
                                                    : klibc_code_from_errno(err));
}

}  // namespace
}  // namespace klibc_internal

using klibc_internal::Cache;
using klibc_internal::ParsedFile;

extern "C" {

int KLIBCFileExist(const char* path) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCFileExist", nullptr, &r)) return r;
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int KLIBCFileGetLine(const char* path, const char* key, char* buffer, int size, int mode) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCFileGetLine", key, &r)) return r;
  if (!path || !klibc_internal::IsValidKey(key) || !buffer || size <= 0 ||
      mode != KLIBC_LINE_MATCH_PREFIX)
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::shared_ptr<const ParsedFile> file;
  try {
    int err = Cache().Get(path, &file);
    if (err != 0) return klibc_internal::FailFromErrno(err);
  } catch (const std::bad_alloc&) {
    return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  }
  long index = klibc_internal::FindFirst(*file, key);
  if (index < 0) {
    KLIBC_FAIL(KLIBC_ERR_NO_LINE);
    return 0;
  }
  const auto& line = file->lines[static_cast<size_t>(index)];
  if (line.length + 1 > static_cast<size_t>(size)) return KLIBC_FAIL(KLIBC_ERR_BUFFER_SMALL);
  std::memcpy(buffer, file->content.data() + line.begin, line.length);
  buffer[line.length] = '\0';
  return static_cast<int>(line.length);
}

int KLIBCFileSetLine(const char* path, const char* key, const char* line, int mode) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCFileSetLine", key, &r)) return r;
  if (!path || !klibc_internal::IsValidKey(key) || (line && klibc_internal::HasLineBreak(line)) ||
      mode != KLIBC_LINE_MATCH_PREFIX)
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  try {
    klibc_internal::FileLock lock;
    if (lock.Acquire(path) != 0) return -1;
    std::string content;
    if (klibc_internal::ReadForChange(path, &content, /*missing_is_empty=*/false) != 0) return -1;
    int count = 0;
    std::string changed = klibc_internal::WithLinesSet(content, key, line, &count);
    if (count == 0) {
      KLIBC_FAIL(KLIBC_ERR_NO_LINE);
      return 0;
    }
    if (klibc_internal::ReplaceFile(path, changed, klibc_internal::kNewLineFileMode) != 0)
      return -1;
    return count;
  } catch (const std::bad_alloc&) {
    return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  }
}

int KLIBCFileAddLine(const char* path, const char* key, const char* line, int flags) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCFileAddLine", key, &r)) return r;
  if (!path || !line || klibc_internal::HasLineBreak(line) || flags != KLIBC_LINE_APPEND ||
      (key && (!klibc_internal::IsValidKey(key) ||
               std::strncmp(line, key, std::strlen(key)) != 0)))
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  try {
    klibc_internal::FileLock lock;
    if (lock.Acquire(path) != 0) return -1;
    std::string content;
    if (klibc_internal::ReadForChange(path, &content, /*missing_is_empty=*/true) != 0) return -1;
    if (key && klibc_internal::HasLineOfKey(content, key)) {
      KLIBC_FAIL(KLIBC_ERR_LINE_EXISTS);
      return 0;
    }
    if (!content.empty() && content.back() != '\n') content.push_back('\n');
    content.append(line).push_back('\n');
    if (klibc_internal::ReplaceFile(path, content, klibc_internal::kNewLineFileMode) != 0)
      return -1;
    return 1;
  } catch (const std::bad_alloc&) {
    return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  }
}

int KLIBCFileReadLines(const char* path, PSZLIST* listHandle) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCFileReadLines", nullptr, &r)) return r;
  if (!path || !listHandle) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::shared_ptr<const ParsedFile> file;
  try {
    int err = Cache().Get(path, &file);
    if (err != 0) return klibc_internal::FailFromErrno(err);
  } catch (const std::bad_alloc&) {
    return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  }
  bool allocated = false;
  if (!*listHandle) {
    *listHandle = klibc_internal::SzListCreate(static_cast<int>(file->lines.size()));
    if (!*listHandle) return -1;
    allocated = true;
  }
  PSZLIST list = *listHandle;
  const int first = list->nItem;
  for (const auto& line : file->lines) {
    if (klibc_internal::SzListAppend(list, file->content.data() + line.begin, line.length) != 0) {
      // All or nothing: the list is left as the caller gave it.
      klibc_internal::SzListTruncate(list, first);
      if (allocated) {
        klibc_internal::SzListDestroy(list);
        *listHandle = nullptr;
      }
      return -1;
    }
  }
  return static_cast<int>(file->lines.size());
}

}  // extern "C"
