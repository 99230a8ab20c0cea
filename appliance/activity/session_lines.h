// What a session's own log lines tell about it. The listener gives each
// connection's rsync daemon (--log-file) or sshd (-E) a pipe as its log,
// and feeds every line here as it comes; the lines worth keeping are handed
// back for the service's log file, each file line of a transfer is only
// counted.
#ifndef ORBA_APPLIANCE_ACTIVITY_SESSION_LINES_H_
#define ORBA_APPLIANCE_ACTIVITY_SESSION_LINES_H_

#include <cstdint>
#include <string>

namespace orba_activity {

// The log format the listener gives the daemon for each transferred file
// (rsync's --log-file-format): a mark, the operation and the file's length.
extern const char kDaemonFileLineFormat[];  // "orba-file %o %l"

struct SessionLines {
  std::string account;
  std::string direction;      // "backup", "restore" or ""
  int64_t files = 0;          // file lines of the session's direction
  int64_t bytes = -1;         // the daemon's own byte count; -1: none yet
  bool logged_in = false;
  bool login_failed = false;  // a wrong password or key, or an unknown user
  std::string failure;        // the login failure or rsync's error, in words

  // One line of rsync's daemon log ("YYYY/MM/DD HH:MM:SS [pid] text"). True
  // when it belongs in the service's log file (file lines do not).
  bool DaemonLine(const std::string& line);
  // One line of sshd's log (no time on it). True when it belongs in the
  // service's log file.
  bool SshLine(const std::string& line);
};

}  // namespace orba_activity

#endif  // ORBA_APPLIANCE_ACTIVITY_SESSION_LINES_H_
