// The real rsync client as the crash and secrets tests run it against the
// sandbox's daemon on loopback, and the small process helpers they share.
#ifndef ORBA_TESTS_SUPPORT_RSYNC_CLIENT_H_
#define ORBA_TESTS_SUPPORT_RSYNC_CLIENT_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace orba_test {

// A free loopback TCP port (bound, read back and released).
int FreeLoopbackPort();

// True while pid names a live process (a zombie counts as gone).
bool ProcessAlive(pid_t pid);

// Waits up to `seconds` for pid to be gone; true when it is.
bool AwaitProcessGone(pid_t pid, int seconds);

// Runs /usr/bin/rsync against rsync://[user@]127.0.0.1:port/<path> with
// RSYNC_PASSWORD=password and the extra arguments before the URL; its output
// is appended to `output`. Returns its exit status (-1 when it did not exit).
int RunRsync(int port, const std::string& user, const std::string& password,
             const std::string& path, const std::vector<std::string>& args,
             const std::string& output);

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_RSYNC_CLIENT_H_
