// Captures what the code under test sends to syslog: the test program
// provides syslog, vsyslog and their fortified forms, so every message lands
// here, formatted, instead of in the machine's log.
#ifndef ORBA_TESTS_SUPPORT_SYSLOG_CAPTURE_H_
#define ORBA_TESTS_SUPPORT_SYSLOG_CAPTURE_H_

#include <functional>
#include <string>
#include <vector>

namespace orba_test {

struct LogLine {
  int priority;      // LOG_ERR, LOG_DEBUG, ...
  std::string text;  // the formatted message, %m expanded
};

std::vector<LogLine> LogLines();
void ClearLog();
// True when some captured line contains `fragment`; with priority >= 0 the
// line must also have that priority.
bool LogContains(const std::string& fragment, int priority = -1);
// Has observer called with each line as it is logged, in the logging
// thread, before the logging call returns: what holds at the moment of the
// line. An empty function ends that.
void ObserveLog(std::function<void(const LogLine&)> observer);

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_SYSLOG_CAPTURE_H_
