// Starting and ending the processes of services: a daemon that tells it is
// ready by writing a byte to file descriptor 3, and that ends with the
// thread that started it (so no daemon outlives its owner).
#ifndef ORBA_APPLIANCE_SERVICES_DAEMON_PROCESS_H_
#define ORBA_APPLIANCE_SERVICES_DAEMON_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace orba_services {

// Runs program with args (argv[1] on), stdin from /dev/null, stdout and
// stderr appended to log_path, all signals unblocked and at their defaults,
// and no other file descriptor of this process. Returns the process id once
// the program has written its ready byte, within timeout_ms. Otherwise
// returns -1 with *reason saying why (it exited, with its status; it did not
// get ready in time), and no process is left.
pid_t SpawnDaemon(const std::string& program, const std::vector<std::string>& args,
                  const std::string& log_path, int timeout_ms, std::string* reason);

// True while pid runs the program called name (the basename of its argv[0])
// with marker as one of its arguments, so that a stale process id never
// names some other process. An exited child of this process is reaped.
bool IsDaemonAlive(pid_t pid, const std::string& name, const std::string& marker);

// Ends pid: SIGTERM, then SIGKILL when it is still there after term_ms, and
// waits until it is gone (reaping it when it is a child of this process).
// Returns true once it is gone, false when it outlived SIGKILL by 2 s.
bool EndDaemon(pid_t pid, int term_ms);

// Ends pid when it is a child of this process that has not been reaped yet,
// as EndDaemon does. A pid that is no longer such a child is left alone: it
// may name another process by now. Returns false only when the child
// outlived SIGKILL by 2 s.
bool EndChild(pid_t pid, int term_ms);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_SERVICES_DAEMON_PROCESS_H_
