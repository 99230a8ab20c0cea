// Starting and ending the processes of services. A daemon runs in a session
// of its own, out of its owner's terminal and process group, so that
// terminal signals (Ctrl-C, a hangup) reach only the owner, which then ends
// the daemons; and so that everything the daemon ever forked can be found
// and ended as a whole, even after the daemon itself was killed. It tells
// that it is ready by writing a byte to file descriptor 3. File descriptor 4
// is the owner's lifeline: a pipe that reads end-of-file once the owner
// process is gone, however it ended, so that a daemon that watches it never
// outlives its owner.
#ifndef ORBA_APPLIANCE_SERVICES_DAEMON_PROCESS_H_
#define ORBA_APPLIANCE_SERVICES_DAEMON_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orba_services {

// Runs program with args (argv[1] on) as the leader of a new session, stdin
// from /dev/null, stdout and stderr appended to log_path, all signals
// unblocked and at their defaults, the lifeline on fd 4 and no other file
// descriptor of this process. Returns the process id once the program has
// written its ready byte, within timeout_ms. Otherwise returns -1 with
// *reason saying why (it exited, with its status; it did not get ready in
// time), and no process of it is left. meanwhile, when given, runs once the
// program runs, with its process id, while it gets ready (work of the caller
// that the start's wait then hides).
pid_t SpawnDaemon(const std::string& program, const std::vector<std::string>& args,
                  const std::string& log_path, int timeout_ms, std::string* reason,
                  const std::function<void(pid_t)>& meanwhile = {});

// True while pid runs the program called name (the basename of its argv[0])
// with marker as one of its arguments, so that a stale process id never
// names some other process. Reaps nothing: an exited child stays for its
// owner to reap.
bool IsDaemonAlive(pid_t pid, const std::string& name, const std::string& marker);

// True once the unreaped child pid has exited (it is not reaped).
bool ChildHasExited(pid_t pid);

// Waits up to timeout_ms for the unreaped child pid to exit, without reaping
// it and without a polling sleep where the kernel offers process handles.
// Returns true once it has exited.
bool AwaitChildExit(pid_t pid, int timeout_ms);

// Ends every process of session sid except its leader: SIGTERM, then
// SIGKILL to what is still there after term_ms. Returns true when none is
// left (zombies count as gone). Call it while the leader, a child of this
// process, is still unreaped, so that no new session can take its id.
bool EndSession(pid_t sid, int term_ms);

// Reaps the exited child pid and tells how it ended ("exited with status
// 0", "was killed by signal Killed").
std::string ReapChild(pid_t pid);

// Ends pid, a daemon that is not a child of this process: SIGTERM, then
// SIGKILL when it is still there after term_ms, then the rest of its
// session. Returns true once it is gone, false when it outlived SIGKILL by
// 2 s.
bool EndDaemon(pid_t pid, int term_ms);

// Ends pid, an unreaped child of this process started by SpawnDaemon, and
// everything left in its session, as EndDaemon does, then reaps it; *how
// tells how it ended. A pid that is no longer such a child is left alone: it
// may name another process by now. Returns false only when the child
// outlived SIGKILL by 2 s.
bool EndChild(pid_t pid, int term_ms, std::string* how = nullptr);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_SERVICES_DAEMON_PROCESS_H_
