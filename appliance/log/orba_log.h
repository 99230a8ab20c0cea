// The log sink of the appliance's programs (orba-host, orba-rsyncd,
// orba-sandbox). Every line goes
//  - to standard error as "<program>: <priority>: <text>",
//  - to the program's log file in the tree as
//    "<UTC time> <program>[<pid>]: <priority>: <text>", and
//  - to the system logger when one listens on /dev/log (or on the socket
//    that ORBA_SYSLOG_SOCKET names), unless standard error already is the
//    journal.
// A line is written whole with one write() to each place; control
// characters in it are written as \xNN, so no text can add a line.
//
// The programs link syslog_interpose.cpp (see orba_log_to_sink in
// CMakeLists.txt): syslog(3) and its kin, called by the module or by any
// platform library in the process, then land here with their priority.
//
// The file: created with mode 0600 (its folder 0700) when the first line
// comes, or at Open when not lazy. Reopen() opens it anew by its name, as
// logrotate expects after moving it (the programs call it on SIGHUP). Past
// max_file_bytes the sink itself moves it to "<file>.1" (replacing the one
// before) and starts a new one. Safe for concurrent use.
#ifndef ORBA_APPLIANCE_LOG_ORBA_LOG_H_
#define ORBA_APPLIANCE_LOG_ORBA_LOG_H_

#include <stdarg.h>
#include <stddef.h>

#include <string>

namespace orba_log {

struct Options {
  std::string program;  // the name on every line, e.g. "orba-host"
  std::string file;     // the log file; "" for none
  bool lazy = false;    // open the file only when the first line comes
  bool to_stderr = true;  // also on standard error (a command that speaks in
                          // words of its own keeps the details to the file)
  size_t max_file_bytes = 10u << 20;
  int facility = 0;     // for the system logger; 0: LOG_DAEMON
};

// Sets where the lines go from now on. Before the first Open, lines go to
// standard error only, named "orba". Returns false with *error set when the
// file cannot be opened (the other places still get every line).
bool Open(const Options& options, std::string* error);

// Opens the file again by its name and looks for the system logger again.
// Safe to call from any thread, not from a signal handler.
void Reopen();

// Sends one line. priority is a syslog priority (LOG_ERR, ...); a facility
// in it is kept for the system logger.
void Write(int priority, const char* text);
void WriteFormat(int priority, const char* format, va_list args);
void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sends one line of another program that this one runs and whose output it
// collects (the listener's rsync and sshd), under that program's name and
// process id, in the same format as this program's own lines.
void WriteAs(int priority, const std::string& program, long pid, const std::string& text);

// Holds the lines this thread sends from now on, until ReleaseHeld, for a
// caller that learns only afterwards how ordinary their cause was (the
// host, once a call's answer is known). At most 256 lines are held; more go
// out at once.
void HoldLines();

// Sends the held lines, each at priority `as` when it is 0 or more (else at
// its own), and stops holding.
void ReleaseHeld(int as = -1);

// "error", "warning", "info", "debug", ... for a syslog priority.
const char* PriorityName(int priority);

// The text as one line: control characters written as \xNN.
std::string OneLine(const std::string& text);

}  // namespace orba_log

#endif  // ORBA_APPLIANCE_LOG_ORBA_LOG_H_
