// Capability flags: "name=yes" or "name=no" lines of the flag file.
//
// The process keeps the flags of the file's last version it read and checks
// that copy on every call against the file's stamp (file_stamp.h), so a
// change by another process is seen by the next call and a call costs one
// stat() instead of reading the file. The copy holds the file open, so its
// inode number cannot come back as a new file's.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "file_stamp.h"
#include "file_util.h"
#include "klibc.h"
#include "platform_seam.h"

namespace klibc_internal {
namespace {

const char kSupportPath[] = ORBA_ROOT "/etc/orba/support.conf";

// One version of the file: each name's answer, the first line of a name
// deciding, as for a key/value read.
struct Flags {
  Flags() = default;
  Flags(const Flags&) = delete;
  Flags& operator=(const Flags&) = delete;
  ~Flags() {
    if (pin_fd >= 0) ::close(pin_fd);
  }

  int pin_fd = -1;
  FileStamp stamp;
  bool settled = false;  // see file_stamp.h
  std::unordered_map<std::string, bool> on;
};

void ParseFlags(const std::string& content, Flags* flags) {
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    size_t equals = content.find('=', begin);
    if (begin < end && content[begin] != '#' && equals < end) {
      std::string value(content, equals + 1, end - equals - 1);
      flags->on.emplace(std::string(content, begin, equals - begin),
                        ::strcasecmp(value.c_str(), "yes") == 0);
    }
    begin = end + 1;
  }
}

// The flags of the file as it is now, or null when it cannot be read.
std::shared_ptr<const Flags> ReadFlags() {
  const long long read_start = ReadStartNs();
  int fd = ::open(kSupportPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto flags = std::make_shared<Flags>();
  flags->pin_fd = fd;
  struct stat st;
  std::string content;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ReadOpenFile(fd, &content) != 0)
    return nullptr;
  flags->stamp = FileStamp::Of(st);
  flags->settled = Settled(flags->stamp, read_start);
  ParseFlags(content, flags.get());
  return flags;
}

class SupportCache {
 public:
  // The answer for name, read from the file as it is now; 0 when the file
  // is missing or unreadable or does not say "yes".
  int Get(const char* name) {
    struct stat st;
    if (::stat(kSupportPath, &st) != 0) return 0;
    const FileStamp now = FileStamp::Of(st);
    {
      std::shared_lock<std::shared_mutex> read(mutex_);
      if (flags_ && flags_->settled && flags_->stamp == now) return Answer(*flags_, name);
    }
    std::shared_ptr<const Flags> fresh = ReadFlags();
    if (!fresh) return 0;
    int answer = Answer(*fresh, name);
    std::shared_ptr<const Flags> old;
    std::unique_lock<std::shared_mutex> write(mutex_);
    old = std::move(flags_);
    flags_ = std::move(fresh);
    write.unlock();  // the old copy is freed outside the lock
    return answer;
  }

 private:
  static int Answer(const Flags& flags, const char* name) {
    auto it = flags.on.find(name);
    return it != flags.on.end() && it->second ? 1 : 0;
  }

  std::shared_mutex mutex_;
  std::shared_ptr<const Flags> flags_;
};

SupportCache& Cache() {
  static SupportCache* cache = new SupportCache;  // never destroyed: used during exit
  return *cache;
}

}  // namespace
}  // namespace klibc_internal

extern "C" int KLIBCSupportGet(const char* name) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCSupportGet", name, &r)) return r;
  if (!name || !*name) return 0;
  try {
    return klibc_internal::Cache().Get(name);
  } catch (const std::bad_alloc&) {
    return 0;  // sets no error: the capability cannot be told, so it is off
  }
}
