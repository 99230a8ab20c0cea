// Keyed line files: one record per line, found by the text it begins with.
//
// Reads go through a per-process cache of the parsed file, checked on every
// call against the file's identity and change times (file_stamp.h). Writers
// always rename a new inode into place, and a copy read during the tick of
// the file's last change is read again, so a change by any process, also one
// written in place, is seen by the next read.
// Threads read the cache side by side; none waits behind another's stat().
// Inside a call scope (call_scope.h) a file is checked once per call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "call_scope.h"
#include "file_stamp.h"
#include "file_util.h"
#include "klibc.h"
#include "klibc_error.h"
#include "platform_seam.h"
#include "sz_list.h"

namespace klibc_internal {
namespace {

constexpr mode_t kNewLineFileMode = 0600;
constexpr size_t kMaxCachedFiles = 32;

// A line of a file's text, without its line feed: a span, so a file's lines
// go into a string list as they are.
using Line = SzSpan;

// "text before the first ':'" + ":" of a line; 0 for a line without ':'.
size_t PrefixLength(const char* text, size_t length) {
  const void* colon = std::memchr(text, ':', length);
  return colon ? static_cast<size_t>(static_cast<const char*>(colon) - text) + 1 : 0;
}

size_t HashOf(const char* text, size_t length) {
  return std::hash<std::string_view>()(std::string_view(text, length));
}

struct ParsedFile : std::enable_shared_from_this<ParsedFile> {
  ParsedFile() = default;
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;
  ~ParsedFile() {
    if (pin_fd >= 0) ::close(pin_fd);
  }

  // Held open while cached: the inode cannot be freed, so its number cannot
  // come back as another file's while the cache compares against it.
  int pin_fd = -1;
  FileStamp identity;
  // False for a copy read during the tick of the file's last change: it is
  // read again on the next call (file_stamp.h).
  bool settled = false;
  std::string content;
  std::vector<Line> lines;
  // The prefix index: "text before the first ':'" + ":" -> the first line so
  // keyed, as an open-addressing table of line numbers plus one (0: empty),
  // at most half full. The keys are the file's own text: building the index
  // allocates once, however many lines the file has.
  std::vector<uint32_t> slots;

  const char* Text(size_t i) const { return content.data() + lines[i].begin; }

  bool Begins(size_t i, const std::string& key) const {
    return lines[i].length >= key.size() &&
           content.compare(lines[i].begin, key.size(), key) == 0;
  }

  void BuildIndex() {
    if (lines.size() >= UINT32_MAX / 2) throw std::bad_alloc();
    size_t capacity = 16;
    while (capacity < 2 * lines.size()) capacity *= 2;
    slots.assign(capacity, 0);
    const size_t mask = capacity - 1;
    for (size_t i = 0; i < lines.size(); ++i) {
      size_t prefix = PrefixLength(Text(i), lines[i].length);
      if (prefix == 0) continue;
      for (size_t at = HashOf(Text(i), prefix) & mask;; at = (at + 1) & mask) {
        if (slots[at] == 0) {
          slots[at] = static_cast<uint32_t>(i + 1);
          break;
        }
        size_t other = slots[at] - 1;
        if (lines[other].length >= prefix && std::memcmp(Text(other), Text(i), prefix) == 0)
          break;  // an earlier line has this prefix
      }
    }
  }

  // The first line whose prefix is key (a text ending in its only ':'), or -1.
  long Indexed(const std::string& key) const {
    const size_t mask = slots.size() - 1;
    for (size_t at = HashOf(key.data(), key.size()) & mask; slots[at] != 0;
         at = (at + 1) & mask) {
      size_t line = slots[at] - 1;
      if (Begins(line, key)) return static_cast<long>(line);
    }
    return -1;
  }
};

std::vector<Line> SplitLines(const std::string& content) {
  std::vector<Line> lines;
  size_t begin = 0;
  while (begin < content.size()) {
    const void* feed = std::memchr(content.data() + begin, '\n', content.size() - begin);
    size_t end = feed ? static_cast<size_t>(static_cast<const char*>(feed) - content.data())
                      : content.size();
    lines.push_back({begin, end - begin});
    begin = end + 1;
  }
  return lines;
}

std::shared_ptr<ParsedFile> Parse(std::string content, const struct stat& st,
                                  long long read_start_ns) {
  auto parsed = std::make_shared<ParsedFile>();
  parsed->identity = FileStamp::Of(st);
  parsed->settled = Settled(parsed->identity, read_start_ns);
  parsed->content = std::move(content);
  parsed->lines = SplitLines(parsed->content);
  parsed->BuildIndex();
  return parsed;
}

// The file read anew whose bytes are known's: known's lines and index.
std::shared_ptr<ParsedFile> Reuse(const ParsedFile& known, std::string content,
                                  const struct stat& st, long long read_start_ns) {
  auto parsed = std::make_shared<ParsedFile>();
  parsed->identity = FileStamp::Of(st);
  parsed->settled = Settled(parsed->identity, read_start_ns);
  parsed->content = std::move(content);
  parsed->lines = known.lines;
  parsed->slots = known.slots;
  return parsed;
}

// A key whose only ':' is its last character is answered by the index.
bool IndexAnswers(const std::string& key) {
  return !key.empty() && key.find(':') == key.size() - 1;
}

// The first line that begins with key, or -1.
long FindFirst(const ParsedFile& file, const std::string& key) {
  if (IndexAnswers(key)) return file.Indexed(key);
  for (size_t i = 0; i < file.lines.size(); ++i)
    if (file.Begins(i, key)) return static_cast<long>(i);
  return -1;
}

class LineFileCache {
 public:
  // Calls use(file) with the parsed file at path as it is now, and returns
  // 0; or returns the errno of the failed read without calling use. use runs
  // under a shared lock: many threads read at once, and the file's stat()
  // is made before any lock, so no thread waits behind another's system call.
  // In a call scope, the copy this call checked first answers it again.
  template <class Use>
  int With(const char* path, Use use) {
    if (const void* kept = orba_scope::Kept(this, path)) {
      use(*static_cast<const ParsedFile*>(kept));
      return 0;
    }
    struct stat st;
    if (::stat(path, &st) != 0) return errno;
    const FileStamp now = FileStamp::Of(st);
    const bool scoped = orba_scope::InCallScope();
    {
      std::shared_lock<std::shared_mutex> read(mutex_);
      auto it = files_.find(path);
      if (it != files_.end() && it->second->settled && it->second->identity == now) {
        if (scoped) orba_scope::Keep(this, path, it->second);
        use(*it->second);
        return 0;
      }
    }
    std::shared_ptr<ParsedFile> parsed;
    int err = ReadAndParse(path, Peek(path), &parsed);
    if (err != 0) return err;
    if (scoped) orba_scope::Keep(this, path, parsed);
    use(*parsed);
    Publish(path, std::move(parsed));
    return 0;
  }

  // The parsed file at path as it is now, kept alive by *out. Returns 0, or
  // the errno of the failed read.
  int Get(const char* path, std::shared_ptr<const ParsedFile>* out) {
    return With(path, [&](const ParsedFile& file) { *out = file.shared_from_this(); });
  }

  // The copy kept for path, whatever its state; null when none.
  std::shared_ptr<const ParsedFile> Peek(const char* path) {
    std::shared_lock<std::shared_mutex> read(mutex_);
    auto it = files_.find(path);
    return it != files_.end() ? it->second : nullptr;
  }

  // Keeps parsed as the copy of path: a writer's own new file, so that the
  // next read checks it against the file's bytes instead of parsing again.
  void Publish(const char* path, std::shared_ptr<const ParsedFile> parsed) {
    std::shared_ptr<const ParsedFile> old;
    std::unique_lock<std::shared_mutex> write(mutex_);
    if (files_.size() >= kMaxCachedFiles && !files_.count(path)) files_.clear();
    std::shared_ptr<const ParsedFile>& slot = files_[path];
    old = std::move(slot);
    slot = std::move(parsed);
    write.unlock();  // the old copy is freed outside the lock
  }

 private:
  // Reads the rest of fd into *content in one buffer of the size fstat()
  // gave, growing it only for a file that grew meanwhile. 0 or the errno.
  static int ReadSized(int fd, off_t size, std::string* content) {
    std::string data(static_cast<size_t>(size > 0 ? size : 0) + 1, '\0');
    size_t used = 0;
    for (;;) {
      if (used == data.size()) data.resize(data.size() * 2);
      ssize_t n = ::read(fd, &data[used], data.size() - used);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      used += static_cast<size_t>(n);
    }
    data.resize(used);
    content->swap(data);
    return 0;
  }

  // Reads the file and parses it; when its bytes are those of known (the
  // copy kept before), takes known's lines and index instead of parsing.
  static int ReadAndParse(const char* path, const std::shared_ptr<const ParsedFile>& known,
                          std::shared_ptr<ParsedFile>* parsed) {
    const long long read_start = ReadStartNs();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    std::string content;
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err == 0) err = ReadSized(fd, st.st_size, &content);
    if (err != 0) {
      ::close(fd);
      return err;
    }
    try {
      if (known && known->content == content)
        *parsed = Reuse(*known, std::move(content), st, read_start);
      else
        *parsed = Parse(std::move(content), st, read_start);
    } catch (...) {
      ::close(fd);
      throw;
    }
    (*parsed)->pin_fd = fd;
    return 0;
  }

  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ParsedFile>> files_;
};

LineFileCache& Cache() {
  static LineFileCache* cache = new LineFileCache;  // never destroyed: used during exit
  return *cache;
}

// The copy kept of path when it holds exactly content, else null.
std::shared_ptr<const ParsedFile> KeptCopyOf(const char* path, const std::string& content) {
  std::shared_ptr<const ParsedFile> known = Cache().Peek(path);
  return known && known->content == content ? known : nullptr;
}

// After a change of path from known's content to after that replaced the
// line at `changed` (or, with changed -1, appended one line), keeps after as
// the file's copy, its lines and index patched from known's rather than
// parsed again. The caller holds the file's lock, so the file is still the
// one it wrote. The copy counts as read during the change's tick: the next
// read compares its bytes with the file's (ReadAndParse) before trusting it.
void PublishChange(const char* path, const ParsedFile& known_file, std::string after,
                   long changed, const char* line) {
  const ParsedFile* known = &known_file;
  auto next = std::make_shared<ParsedFile>();
  next->content = std::move(after);
  next->lines = known->lines;
  const size_t length = std::strlen(line);
  bool same_index = true;
  if (changed >= 0) {
    Line& replaced = next->lines[static_cast<size_t>(changed)];
    const size_t old_prefix = PrefixLength(known->Text(changed), replaced.length);
    same_index = old_prefix == PrefixLength(line, length) &&
                 std::memcmp(known->Text(changed), line, old_prefix) == 0;
    const long long delta = static_cast<long long>(length) - static_cast<long long>(replaced.length);
    replaced.length = length;
    for (size_t i = static_cast<size_t>(changed) + 1; i < next->lines.size(); ++i)
      next->lines[i].begin = static_cast<size_t>(static_cast<long long>(next->lines[i].begin) + delta);
  } else {
    next->lines.push_back({next->content.size() - length - 1, length});
    same_index = false;
  }
  if (same_index) next->slots = known->slots;
  else next->BuildIndex();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != next->content.size()) {
    ::close(fd);
    return;
  }
  next->pin_fd = fd;
  next->identity = FileStamp::Of(st);
  next->settled = false;
  Cache().Publish(path, std::move(next));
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
  if (!path) return 0;
  // In a call scope, a file found once stays found for the call.
  static const char kExists = 0;
  if (orba_scope::Kept(&kExists, path)) return 1;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (orba_scope::InCallScope())
    orba_scope::Keep(&kExists, path, std::shared_ptr<const void>(&kExists, [](const void*) {}));
  return 1;
}

int KLIBCFileGetLine(const char* path, const char* key, char* buffer, int size, int mode) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCFileGetLine", key, &r)) return r;
  if (!path || !klibc_internal::IsValidKey(key) || !buffer || size <= 0 ||
      mode != KLIBC_LINE_MATCH_PREFIX)
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  // The line is copied out while the cache holds the file.
  long index = -1;
  size_t length = 0;
  try {
    int err = Cache().With(path, [&](const ParsedFile& file) {
      index = klibc_internal::FindFirst(file, key);
      if (index < 0) return;
      const auto& line = file.lines[static_cast<size_t>(index)];
      length = line.length;
      if (length + 1 > static_cast<size_t>(size)) return;
      std::memcpy(buffer, file.content.data() + line.begin, length);
      buffer[length] = '\0';
    });
    if (err != 0) return klibc_internal::FailFromErrno(err);
  } catch (const std::bad_alloc&) {
    return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  }
  if (index < 0) {
    KLIBC_FAIL(KLIBC_ERR_NO_LINE);
    return 0;
  }
  if (length + 1 > static_cast<size_t>(size)) return KLIBC_FAIL(KLIBC_ERR_BUFFER_SMALL);
  return static_cast<int>(length);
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
    orba_scope::DropKept();
    if (klibc_internal::ReplaceFile(path, changed, klibc_internal::kNewLineFileMode) != 0)
      return -1;
    if (count == 1 && line) {
      try {
        auto known = klibc_internal::KeptCopyOf(path, content);
        const long at = known ? klibc_internal::FindFirst(*known, key) : -1;
        if (at >= 0) klibc_internal::PublishChange(path, *known, std::move(changed), at, line);
      } catch (const std::bad_alloc&) {
        // The next read parses the file.
      }
    }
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
    auto known = klibc_internal::KeptCopyOf(path, content);
    content.append(line).push_back('\n');
    orba_scope::DropKept();
    if (klibc_internal::ReplaceFile(path, content, klibc_internal::kNewLineFileMode) != 0)
      return -1;
    if (known) {
      try {
        klibc_internal::PublishChange(path, *known, std::move(content), -1, line);
      } catch (const std::bad_alloc&) {
        // The next read parses the file.
      }
    }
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
  // All or nothing: on failure the list is left as the caller gave it.
  if (klibc_internal::SzListAppendAll(*listHandle, file->content.data(), file->lines.data(),
                                      file->lines.size()) != 0) {
    if (allocated) {
      klibc_internal::SzListDestroy(*listHandle);
      *listHandle = nullptr;
    }
    return -1;
  }
  return static_cast<int>(file->lines.size());
}

}  // extern "C"
