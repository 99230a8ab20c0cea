#include "common/module_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "klibc.h"

namespace {

const char* Basename(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Sends "<file>:<line> <message><suffix>" to syslog. The message is
// formatted with errno as the caller left it, so %m names the caller's error.
// The whole message is kept, however long its arguments (paths of up to 4095
// bytes among them).
void Send(int priority, const char* file, int line, const char* suffix, const char* format,
          va_list args) {
  const int saved_errno = errno;
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string body(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  errno = saved_errno;
  if (length > 0) std::vsnprintf(&body[0], body.size() + 1, format, args);
  syslog(priority, "%s:%d %s%s", Basename(file), line, body.c_str(), suffix);
  errno = saved_errno;
}

}  // namespace

void ModuleLog(int priority, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Send(priority, file, line, "", format, args);
  va_end(args);
}

void ModuleLogPlatform(int priority, const char* file, int line, const char* format, ...) {
  const int saved_errno = errno;
  // The record is read in this order: code, then the place that set it.
  const unsigned int code = KLIBCErrGet();
  const char* where = KLIBCErrorGetFile();
  const int where_line = KLIBCErrorGetLine();
  char suffix[512];
  std::snprintf(suffix, sizeof suffix, "[0x%04X %s:%d]", code, where, where_line);
  errno = saved_errno;
  va_list args;
  va_start(args, format);
  Send(priority, file, line, suffix, format, args);
  va_end(args);
}
