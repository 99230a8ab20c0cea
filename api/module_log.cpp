/*
 * Turns a printf-style message into one syslog line that begins with the base name of the source
 * file and the line number. Both entry points save errno first, format into a 2048-byte buffer
 * that cuts longer text, and put errno back at the end, so logging leaves the caller's errno
 * unchanged. The platform variant also appends the klib error code, file and line.
 */
#include "api/module_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "klibc.h"

namespace {

const char* Basename(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Formats the message with errno as the caller left it, so %m is right.
void FormatBody(char* out, size_t size, int saved_errno, const char* format, va_list args) {
  errno = saved_errno;
  std::vsnprintf(out, size, format, args);
}

}  // namespace

void ModuleLog(int priority, const char* file, int line, const char* format, ...) {
  int saved_errno = errno;
  char body[2048];
  va_list args;
  va_start(args, format);
  FormatBody(body, sizeof body, saved_errno, format, args);
  va_end(args);
  // The body goes in as an argument, not as the format, so a percent sign inside it is printed as
  // it stands.
  syslog(priority, "%s:%d %s", Basename(file), line, body);
  errno = saved_errno;
}

void ModuleLogPlatform(int priority, const char* file, int line, const char* format, ...) {
  int saved_errno = errno;
  char body[2048];
  va_list args;
  va_start(args, format);
  FormatBody(body, sizeof body, saved_errno, format, args);
  va_end(args);
  unsigned int code = KLIBCErrGet();
  const char* where = KLIBCErrorGetFile();
  int where_line = KLIBCErrorGetLine();
  syslog(priority, "%s:%d %s[0x%04X %s:%d]", Basename(file), line, body, code, where, where_line);
  errno = saved_errno;
}
