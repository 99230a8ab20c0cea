/*
 * Turns each call to the replaced syslog functions into a LogLine, appends it to a list kept for
 * the whole process and passes it to the observer, if there is one. The four C entry points at the
 * end all lead to Capture. One mutex guards the list and the observer, so threads may log while a
 * test reads. Lines stay until ClearLog, also across tests in one process.
 */
#include "support/syslog_capture.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace orba_test {
namespace {

// The function-local statics here are built on first use, so a message logged while other files'
// globals are still being set up finds them ready.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<LogLine>& Captured() {
  static std::vector<LogLine> lines;
  return lines;
}

std::function<void(const LogLine&)>& Observer() {
  static std::function<void(const LogLine&)> observer;
  return observer;
}

}  // namespace

void Capture(int priority, const char* format, va_list args) {
  // A longer message is cut to 8191 characters and its closing NUL. Nothing before the formatting
  // may change errno, since %m reads it.
  char text[8192];
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(text, sizeof text, format, copy);  // glibc expands %m itself
  va_end(copy);
  // LOG_PRI drops the facility: LOG_DAEMON | LOG_ERR is kept as LOG_ERR, which is what LogContains
  // compares with.
  LogLine line{LOG_PRI(priority), text};
  std::function<void(const LogLine&)> observer;
  {
    std::lock_guard<std::mutex> lock(LogMutex());
    Captured().push_back(line);
    observer = Observer();
  }
  // Called on a copy and after the lock is released, so an observer may log or call LogLines
  // itself without a deadlock.
  if (observer) observer(line);
}

std::vector<LogLine> LogLines() {
  std::lock_guard<std::mutex> lock(LogMutex());
  return Captured();
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(LogMutex());
  Captured().clear();
}

void ObserveLog(std::function<void(const LogLine&)> observer) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Observer() = std::move(observer);
}

bool LogContains(const std::string& fragment, int priority) {
  for (const LogLine& line : LogLines()) {
    if (line.text.find(fragment) != std::string::npos &&
        (priority < 0 || line.priority == priority))
      return true;
  }
  return false;
}

}  // namespace orba_test

// The C library's entry points, replaced for the whole test program.
extern "C" {

void vsyslog(int priority, const char* format, va_list args) {
  orba_test::Capture(priority, format, args);
}

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  orba_test::Capture(priority, format, args);
  va_end(args);
}

void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  orba_test::Capture(priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int, const char* format, va_list args) {
  orba_test::Capture(priority, format, args);
}

}  // extern "C"
