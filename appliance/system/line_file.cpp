// Keyed line files: one record per line, found by the text it begins with.
//
// Reads go through a per-process cache of the parsed file, checked on every
// call against the file's identity and change times (file_stamp.h). Writers
// always rename a new inode into place, and a copy made during the tick of
// the file's last change has its bytes compared with the file's, so a
// change by any process, also one written in place, is seen by the next
// read. A writer's own copy needs no such comparison while the file keeps
// the modification time that the write set (ReplacedFile, file_util.h),
// which no later change leaves as it is. A change starts from the cached
// copy under the same check, and changes that copy itself when no reader
// holds it.
// Threads read the cache side by side; none waits behind another's stat().
// Inside a call scope (call_scope.h) a file is checked once per call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
  // False for a copy read during the tick of the file's last change (and
  // for a writer's own copy whose file lost the time the write set): the
  // next call compares its bytes with the file's (file_stamp.h), and a
  // comparison that began after that tick settles it.
  mutable std::atomic<bool> settled{false};
  std::string content;
  std::vector<Line> lines;
  // The prefix index: "text before the first ':'" + ":" -> the first line so
  // keyed, as an open-addressing table of line numbers plus one (0: empty),
  // at most half full. The keys are the file's own text: building the index
  // allocates once, however many lines the file has. Shared with the copies
  // made from this one whose keys stay where they are.
  struct Index {
    std::vector<uint32_t> slots;
    bool shared_keys = false;  // two lines or more have one prefix
  };
  std::shared_ptr<const Index> index;

  const char* Text(size_t i) const { return content.data() + lines[i].begin; }

  bool Begins(size_t i, const std::string& key) const {
    return lines[i].length >= key.size() &&
           content.compare(lines[i].begin, key.size(), key) == 0;
  }

  void BuildIndex() {
    if (lines.size() >= UINT32_MAX / 2) throw std::bad_alloc();
    size_t capacity = 16;
    while (capacity < 2 * lines.size()) capacity *= 2;
    auto table = std::make_shared<Index>();
    table->slots.assign(capacity, 0);
    std::vector<uint32_t>& slot = table->slots;
    const size_t mask = capacity - 1;
    for (size_t i = 0; i < lines.size(); ++i) {
      size_t prefix = PrefixLength(Text(i), lines[i].length);
      if (prefix == 0) continue;
      for (size_t at = HashOf(Text(i), prefix) & mask;; at = (at + 1) & mask) {
        if (slot[at] == 0) {
          slot[at] = static_cast<uint32_t>(i + 1);
          break;
        }
        size_t other = slot[at] - 1;
        if (lines[other].length >= prefix && std::memcmp(Text(other), Text(i), prefix) == 0) {
          table->shared_keys = true;  // an earlier line has this prefix
          break;
        }
      }
    }
    index = std::move(table);
  }

  // The first line whose prefix is key (a text ending in its only ':'), or -1.
  //
  // Keyed reads made in file order (a listing that reads each of its lines
  // again by key) find their line right after the one found last on this
  // thread, without a probe of the table: at tens of thousands of lines the
  // table's random slots, and the lines they point to, are each a cache miss
  // that reading on in order does not pay. The guess is only taken when it
  // holds the key and no two lines share a prefix, so it is the line the
  // table would give.
  long Indexed(const std::string& key) const {
    thread_local const ParsedFile* last_file = nullptr;
    thread_local size_t last_line = 0;
    if (last_file == this && !index->shared_keys) {
      const size_t next = last_line + 1;
      if (next < lines.size() && Begins(next, key)) {
        last_line = next;
        return static_cast<long>(next);
      }
    }
    const long found = Probe(key);
    if (found >= 0) {
      last_file = this;
      last_line = static_cast<size_t>(found);
    }
    return found;
  }

  long Probe(const std::string& key) const {
    const std::vector<uint32_t>& slot = index->slots;
    const size_t mask = slot.size() - 1;
    for (size_t at = HashOf(key.data(), key.size()) & mask; slot[at] != 0;
         at = (at + 1) & mask) {
      size_t line = slot[at] - 1;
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
  parsed->index = known.index;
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

// Reads the rest of fd into *content in one buffer of the size fstat()
// gave, growing it only for a file that grew meanwhile. 0 or the errno.
int ReadSized(int fd, off_t size, std::string* content) {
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

// Whether the rest of fd is exactly text: read in blocks and compared as
// they come, so that checking a copy allocates nothing.
bool RestIs(int fd, const std::string& text) {
  char block[65536];
  size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return at == text.size();
    const size_t got = static_cast<size_t>(n);
    if (got > text.size() - at || std::memcmp(block, text.data() + at, got) != 0) return false;
    at += got;
  }
}

// Whether the open file fd (its stat st, its read begun at read_start_ns)
// is the file that copy holds: the same stamp, and the same bytes unless
// the copy is settled. A comparison that began after the tick of the
// file's last change settles the copy: any later change alters the stamp.
bool CopyIsFile(const ParsedFile& copy, int fd, const struct stat& st, long long read_start_ns) {
  if (copy.identity != FileStamp::Of(st)) return false;
  if (copy.settled) return true;
  if (!RestIs(fd, copy.content)) return false;
  if (Settled(copy.identity, read_start_ns)) copy.settled = true;
  return true;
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
    std::shared_ptr<const ParsedFile> unsettled;
    {
      std::shared_lock<std::shared_mutex> read(mutex_);
      auto it = files_.find(path);
      if (it != files_.end() && it->second->identity == now) {
        if (it->second->settled) {
          if (scoped) orba_scope::Keep(this, path, it->second);
          use(*it->second);
          return 0;
        }
        unsettled = it->second;
      }
    }
    // A copy of the file's stamp whose bytes are not yet trusted (read in
    // the tick of a change, or a writer's own): compared with the file's.
    if (unsettled && IsFile(path, *unsettled)) {
      if (scoped) orba_scope::Keep(this, path, unsettled);
      use(*unsettled);
      return 0;
    }
    std::shared_ptr<ParsedFile> parsed;
    int err = ReadAndParse(path, unsettled ? unsettled : Peek(path), &parsed);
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

  // Takes copy out of the cache when copy is the one kept for path and the
  // caller's reference is its only other one: nobody else can then reach
  // it, and the caller may change it into its next version. False, with
  // the cache as it was, otherwise.
  bool TakeSole(const char* path, const std::shared_ptr<const ParsedFile>& copy) {
    std::unique_lock<std::shared_mutex> write(mutex_);
    auto it = files_.find(path);
    if (it == files_.end() || it->second != copy || copy.use_count() != 2) return false;
    // use_count() is a relaxed load: a reader that let go of the copy just
    // now (outside this lock, by a releasing decrement) has its reads of it
    // ordered before the caller's changes only through an acquiring step.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer models no fence; a copy of the pointer, whose count
    // the library raises by an acquiring and releasing step, tells it so.
    { const std::shared_ptr<const ParsedFile> seen = copy; }
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    files_.erase(it);
    return true;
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
  // Whether the file at path is still the one copy holds (CopyIsFile).
  static bool IsFile(const char* path, const ParsedFile& copy) {
    const long long read_start = ReadStartNs();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool same = ::fstat(fd, &st) == 0 && CopyIsFile(copy, fd, st, read_start);
    ::close(fd);
    return same;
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

// Whether line `at` of file and line have the same key (the text up to
// and with the first ':'), so that the index stays as it is.
bool SameKey(const ParsedFile& file, size_t at, const char* line, size_t length) {
  const size_t old_prefix = PrefixLength(file.Text(at), file.lines[at].length);
  return old_prefix == PrefixLength(line, length) &&
         std::memcmp(file.Text(at), line, old_prefix) == 0;
}

// Line `at` of lines now of length bytes: the lines after it move.
void Resize(std::vector<Line>* lines, size_t at, size_t length) {
  Line& replaced = (*lines)[at];
  const size_t old_length = replaced.length;
  replaced.length = length;
  for (size_t i = at + 1; i < lines->size(); ++i)
    (*lines)[i].begin = (*lines)[i].begin + length - old_length;
}

// Keeps file, whose text the caller has just written to path under the
// file's lock (replaced tells how it went), as path's copy, pinned to and
// stamped by the new inode. While the file keeps the modification time
// that the write gave it, no change can have left its stamp as it was, and
// the copy is trusted at once: the next read and the next change read
// nothing. Otherwise (a file system without nanoseconds, or a write by
// another in between) the copy counts as read during the change's tick:
// the next read compares its bytes with the file's before trusting it.
void KeepWritten(const char* path, ParsedFile* file, ReplacedFile* replaced) {
  if (replaced->fd < 0 || static_cast<size_t>(replaced->st.st_size) != file->content.size())
    return;
  if (file->pin_fd >= 0) ::close(file->pin_fd);
  file->pin_fd = replaced->Release();
  file->identity = FileStamp::Of(replaced->st);
  file->settled = replaced->own_stamp;
  Cache().Publish(path, file->shared_from_this());
}

// KeepWritten, or nothing kept when memory runs out (the next read reads
// the file): the change itself has been made.
void KeepWrittenIfMemory(const char* path, ParsedFile* file, ReplacedFile* replaced) {
  try {
    KeepWritten(path, file, replaced);
  } catch (const std::bad_alloc&) {
  }
}

// After a change of path from known's content to after that replaced the
// line at `changed` (or, with changed -1, appended one line), keeps after as
// the file's copy, its lines and index patched from known's rather than
// parsed again (KeepWritten).
void PublishChange(const char* path, const ParsedFile& known, std::string after, long changed,
                   const char* line, ReplacedFile* replaced) {
  auto next = std::make_shared<ParsedFile>();
  next->content = std::move(after);
  next->lines = known.lines;
  const size_t length = std::strlen(line);
  bool same_index = false;
  if (changed >= 0) {
    same_index = SameKey(known, static_cast<size_t>(changed), line, length);
    Resize(&next->lines, static_cast<size_t>(changed), length);
  } else {
    next->lines.push_back({next->content.size() - length - 1, length});
  }
  if (same_index) next->index = known.index;
  else next->BuildIndex();
  KeepWritten(path, next.get(), replaced);
}

bool IsValidKey(const char* key) { return key && *key && !HasLineBreak(key); }

// The file's text as a change under its lock finds it: the process's copy
// when that is still the file (CopyIsFile), so that a change reads nothing
// it wrote itself; otherwise the file as read now.
class ChangeSource {
 public:
  // Returns 0, or records the failure and returns -1. A missing file is
  // empty when missing_is_empty.
  int Take(const char* path, bool missing_is_empty) {
    const long long read_start = ReadStartNs();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return err == ENOENT && missing_is_empty ? 0 : KLIBC_FAIL_ERRNO(err);
    }
    struct stat st;
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err == 0) {
      std::shared_ptr<const ParsedFile> kept = Cache().Peek(path);
      if (kept && CopyIsFile(*kept, fd, st, read_start)) {
        copy_ = std::move(kept);
      } else if (::lseek(fd, 0, SEEK_SET) != 0) {
        err = errno;
      } else {
        err = ReadSized(fd, st.st_size, &read_);
      }
    }
    ::close(fd);
    return err == 0 ? 0 : KLIBC_FAIL_ERRNO(err);
  }

  const std::string& text() const { return copy_ ? copy_->content : read_; }
  // The process's copy that text() is, or null when the file was read.
  const std::shared_ptr<const ParsedFile>& copy() const { return copy_; }

 private:
  std::shared_ptr<const ParsedFile> copy_;
  std::string read_;
};

// Calls visit(begin, end) for each line of content: the offset of its first
// byte and that of its line feed (or of the end).
// Stops when visit returns false.
template <class Visit>
void EachLine(const std::string& content, Visit visit) {
  const char* text = content.data();
  size_t begin = 0;
  while (begin < content.size()) {
    const void* feed = std::memchr(text + begin, '\n', content.size() - begin);
    const size_t end = feed ? static_cast<size_t>(static_cast<const char*>(feed) - text)
                            : content.size();
    if (!visit(begin, end)) return;
    begin = end + 1;
  }
}

// content with every line that begins with key replaced by line (or dropped
// when line is null), every line ending in a line feed; *count receives the
// number of such lines. The lines in between are copied a run at a time.
std::string WithLinesSet(const std::string& content, const std::string& key, const char* line,
                         int* count) {
  std::string result;
  result.reserve(content.size() + (line ? std::strlen(line) : 0) + 1);
  *count = 0;
  size_t run = 0;  // the first byte not yet copied
  EachLine(content, [&](size_t begin, size_t end) {
    if (end - begin >= key.size() && content.compare(begin, key.size(), key) == 0) {
      result.append(content, run, begin - run);
      if (line) result.append(line).push_back('\n');
      run = end + 1;
      ++*count;
    }
    return true;
  });
  if (run < content.size()) {
    result.append(content, run, std::string::npos);
    if (result.back() != '\n') result.push_back('\n');
  }
  return result;
}

// Whether at most one line of file begins with key. The index tells for a
// key that it answers, when no two lines have one prefix; otherwise the
// lines are counted.
bool OnlyLineOfKey(const ParsedFile& file, const std::string& key) {
  if (IndexAnswers(key) && !file.index->shared_keys) return true;
  int count = 0;
  EachLine(file.content, [&](size_t begin, size_t end) {
    if (end - begin >= key.size() && file.content.compare(begin, key.size(), key) == 0) ++count;
    return count < 2;
  });
  return count < 2;
}

// The copy that source is, for the caller alone to change into the file's
// next version (LineFileCache::TakeSole); null when another holds it, or
// when the file's last line has no line feed (a change adds one). Drops
// the scope's copies, which hold it too.
ParsedFile* SoleCopy(const char* path, const ChangeSource& source) {
  const std::shared_ptr<const ParsedFile>& copy = source.copy();
  if (!copy || copy->content.empty() || copy->content.back() != '\n') return nullptr;
  orba_scope::DropKept();
  if (!Cache().TakeSole(path, copy)) return nullptr;
  // Made by make_shared<ParsedFile>: changing it is defined.
  return const_cast<ParsedFile*>(copy.get());
}

// Whether content has a line that begins with key.
bool HasLineOfKey(const std::string& content, const std::string& key) {
  bool found = false;
  EachLine(content, [&](size_t begin, size_t end) {
    found = end - begin >= key.size() && content.compare(begin, key.size(), key) == 0;
    return !found;
  });
  return found;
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
    klibc_internal::ChangeSource source;
    if (source.Take(path, /*missing_is_empty=*/false) != 0) return -1;
    // One line replaced in the process's copy itself: the change allocates
    // no buffer of the file's size, and its copy is the file it wrote. A
    // copy that fails (no memory, no write) is not kept: the next read
    // reads the file.
    const long at = line && source.copy() ? klibc_internal::FindFirst(*source.copy(), key) : -1;
    if (at >= 0 && klibc_internal::OnlyLineOfKey(*source.copy(), key)) {
      if (klibc_internal::ParsedFile* own = klibc_internal::SoleCopy(path, source)) {
        const size_t index = static_cast<size_t>(at);
        const size_t length = std::strlen(line);
        const bool same_key = klibc_internal::SameKey(*own, index, line, length);
        own->content.replace(own->lines[index].begin, own->lines[index].length, line, length);
        klibc_internal::Resize(&own->lines, index, length);
        if (!same_key) own->BuildIndex();
        klibc_internal::ReplacedFile replaced;
        if (klibc_internal::ReplaceFile(path, own->content, klibc_internal::kNewLineFileMode,
                                        /*force_mode=*/false, &replaced) != 0)
          return -1;
        klibc_internal::KeepWrittenIfMemory(path, own, &replaced);
        return 1;
      }
    }
    int count = 0;
    std::string changed = klibc_internal::WithLinesSet(source.text(), key, line, &count);
    if (count == 0) {
      KLIBC_FAIL(KLIBC_ERR_NO_LINE);
      return 0;
    }
    orba_scope::DropKept();
    klibc_internal::ReplacedFile replaced;
    if (klibc_internal::ReplaceFile(path, changed, klibc_internal::kNewLineFileMode,
                                    /*force_mode=*/false, &replaced) != 0)
      return -1;
    if (count == 1 && at >= 0) {
      try {
        klibc_internal::PublishChange(path, *source.copy(), std::move(changed), at, line,
                                      &replaced);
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
    klibc_internal::ChangeSource source;
    if (source.Take(path, /*missing_is_empty=*/true) != 0) return -1;
    const std::string& before = source.text();
    if (key && klibc_internal::HasLineOfKey(before, key)) {
      KLIBC_FAIL(KLIBC_ERR_LINE_EXISTS);
      return 0;
    }
    // The line appended to the process's copy itself, as a change does.
    if (klibc_internal::ParsedFile* own = klibc_internal::SoleCopy(path, source)) {
      const size_t length = std::strlen(line);
      const size_t begin = own->content.size();
      own->content.append(line, length).push_back('\n');
      own->lines.push_back({begin, length});
      own->BuildIndex();
      klibc_internal::ReplacedFile replaced;
      if (klibc_internal::ReplaceFile(path, own->content, klibc_internal::kNewLineFileMode,
                                      /*force_mode=*/false, &replaced) != 0)
        return -1;
      klibc_internal::KeepWrittenIfMemory(path, own, &replaced);
      return 1;
    }
    const bool ends_whole = before.empty() || before.back() == '\n';
    // The copy's lines and index serve the new file when its text is the
    // copy's with the one line after it.
    const std::shared_ptr<const ParsedFile> known = ends_whole ? source.copy() : nullptr;
    std::string content;
    content.reserve(before.size() + std::strlen(line) + 2);
    content.append(before);
    if (!ends_whole) content.push_back('\n');
    content.append(line).push_back('\n');
    orba_scope::DropKept();
    klibc_internal::ReplacedFile replaced;
    if (klibc_internal::ReplaceFile(path, content, klibc_internal::kNewLineFileMode,
                                    /*force_mode=*/false, &replaced) != 0)
      return -1;
    if (known) {
      try {
        klibc_internal::PublishChange(path, *known, std::move(content), -1, line, &replaced);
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
