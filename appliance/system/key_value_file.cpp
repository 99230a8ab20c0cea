// Key/value configuration files: one "key=value" per line, the first '='
// ending the key and the value running to the end of the line. Blank lines,
// '#' lines and any line without '=' are kept byte for byte. A read reads
// the file; inside a call scope (call_scope.h) once per call.
#include "key_value_file.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "call_scope.h"
#include "file_util.h"
#include "klibc.h"
#include "klibc_error.h"
#include "platform_seam.h"

namespace klibc_internal {
namespace {

constexpr mode_t kNewKeyValueFileMode = 0644;

// A key starting with '#' would be written as a comment line: never read
// back, and added again by every write.
bool IsValidKey(const char* key) {
  return key && *key && *key != '#' && !HasLineBreak(key) && !std::strchr(key, '=');
}

// The key of one line, or false for a line that holds none.
bool KeyOfLine(const std::string& content, size_t begin, size_t end, std::string* key) {
  if (begin == end || content[begin] == '#') return false;
  size_t equals = content.find('=', begin);
  if (equals == std::string::npos || equals >= end) return false;
  key->assign(content, begin, equals - begin);
  return true;
}

// Walks the lines of content: visit(begin, end, next) with end the position
// of the line's '\n' (or of the end of content) and next the next line's start.
template <typename Visit>
void ForEachLine(const std::string& content, Visit visit) {
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    size_t next = end == std::string::npos ? content.size() : end + 1;
    if (end == std::string::npos) end = content.size();
    if (!visit(begin, end, next)) return;
    begin = next;
  }
}

// The file with key set to value: the first line of key rewritten, later
// lines of the same key dropped (so a read sees the new value), the key
// appended when absent.
std::string WithKeySet(const std::string& content, const std::string& key,
                       const std::string& value) {
  std::string result;
  result.reserve(content.size() + key.size() + value.size() + 2);
  bool written = false;
  std::string line_key;
  ForEachLine(content, [&](size_t begin, size_t end, size_t next) {
    if (KeyOfLine(content, begin, end, &line_key) && line_key == key) {
      if (!written) result.append(key).append("=").append(value).append("\n");
      written = true;
    } else {
      result.append(content, begin, next - begin);
    }
    return true;
  });
  if (!written) {
    if (!result.empty() && result.back() != '\n') result.push_back('\n');
    result.append(key).append("=").append(value).append("\n");
  }
  return result;
}

}  // namespace

LookupResult LookUpKeyValue(const char* path, const std::string& key, std::string* value,
                            int* err) {
  static const char kKeyValueCopy = 0;
  const std::string* kept = static_cast<const std::string*>(orba_scope::Kept(&kKeyValueCopy, path));
  std::shared_ptr<std::string> read;
  if (kept == nullptr) {
    read = std::make_shared<std::string>();
    int read_err = ReadWholeFile(path, read.get());
    if (read_err == ENOENT || read_err == ENOTDIR) return LookupResult::kAbsent;
    if (read_err != 0) {
      *err = read_err;
      return LookupResult::kFailed;
    }
    kept = read.get();
    orba_scope::Keep(&kKeyValueCopy, path, read);
  }
  const std::string& content = *kept;
  bool found = false;
  std::string line_key;
  ForEachLine(content, [&](size_t begin, size_t end, size_t) {
    if (KeyOfLine(content, begin, end, &line_key) && line_key == key) {
      size_t start = begin + key.size() + 1;
      value->assign(content, start, end - start);
      found = true;
    }
    return !found;
  });
  return found ? LookupResult::kFound : LookupResult::kAbsent;
}

int StoreKeyValue(const char* path, const char* key, const char* value) {
  if (!path || !*path || !IsValidKey(key) || !value || HasLineBreak(value))
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  FileLock lock;
  if (lock.Acquire(path) != 0) return -1;
  std::string content;
  int err = ReadWholeFile(path, &content);
  if (err != 0 && err != ENOENT) return KLIBC_FAIL_ERRNO(err);
  orba_scope::DropKept();
  return ReplaceFile(path, WithKeySet(content, key, value), kNewKeyValueFileMode);
}

}  // namespace klibc_internal

using klibc_internal::LookupResult;

extern "C" {

int KLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCFileGetKeyValue", key, &r)) return r;
  (void)flags;  // no read flags are defined; callers pass 0
  if (!path || !*path || !key || !*key || !buffer || size <= 0)
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::string value;
  int err = 0;
  switch (klibc_internal::LookUpKeyValue(path, key, &value, &err)) {
    case LookupResult::kAbsent:
      return 0;
    case LookupResult::kFailed:
      return KLIBC_FAIL_ERRNO(err);
    case LookupResult::kFound:
      break;
  }
  if (value.size() + 1 > static_cast<size_t>(size)) return KLIBC_FAIL(KLIBC_ERR_BUFFER_SMALL);
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<int>(value.size() + 1);
}

int KLIBCFileSetKeyValue(const char* path, const char* key, const char* value, int flags) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCFileSetKeyValue", key, &r)) return r;
  if (flags != 0) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  return klibc_internal::StoreKeyValue(path, key, value);
}

int KLIBCINFOSetKeyValue(const char* key, const char* value) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCINFOSetKeyValue", key, &r)) return r;
  return klibc_internal::StoreKeyValue(ORBA_ROOT "/etc/orbainfo.conf", key, value);
}

}  // extern "C"
