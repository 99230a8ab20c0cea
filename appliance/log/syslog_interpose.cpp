// syslog(3) and its kin for a program of the appliance: linked into the
// executable and exported from it, so that every call of the process (the
// module's, the platform libraries') reaches the program's log sink
// (orba_log.h) instead of a system logger that may not run. The sink itself
// forwards to the system logger where one listens.
//
// openlog and closelog are kept from the C library's logger: the sink names
// the program on every line, whatever ident a library asks for.
#include <stdarg.h>
#include <syslog.h>

#include "appliance/log/orba_log.h"

extern "C" {

void openlog(const char*, int, int) {}

void closelog(void) {}

void vsyslog(int priority, const char* format, va_list args) {
  orba_log::WriteFormat(priority, format, args);
}

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  orba_log::WriteFormat(priority, format, args);
  va_end(args);
}

void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  orba_log::WriteFormat(priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int, const char* format, va_list args) {
  orba_log::WriteFormat(priority, format, args);
}

}  // extern "C"
