// The module's one logging helper. Every diagnostic goes to syslog as
// "<source file>:<line> <message>", where the source file is the basename of
// the unit that logs (for example "rsync_account.cpp:120 Bad Parameter.").
//
// MODULE_LOG_PLATFORM also appends "[0x%04X %s:%d]": the platform error code
// and the file and line where the platform set it, read from the system
// library's last-error record in that order. Write the space before the
// bracket into the format where the message has one.
//
// Both keep errno, so "%m" in a format names the error of the failed call.
#ifndef ORBA_COMMON_MODULE_LOG_H_
#define ORBA_COMMON_MODULE_LOG_H_

#include <syslog.h>

void ModuleLog(int priority, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ModuleLogPlatform(int priority, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define MODULE_LOG(priority, ...) ModuleLog((priority), __FILE__, __LINE__, __VA_ARGS__)
#define MODULE_LOG_PLATFORM(priority, ...) \
  ModuleLogPlatform((priority), __FILE__, __LINE__, __VA_ARGS__)

#endif  // ORBA_COMMON_MODULE_LOG_H_
