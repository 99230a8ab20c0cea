// The real rsync client as the crash and secrets tests run it against the
// sandbox's daemon on loopback, and the small process helpers they share.
#ifndef ORBA_TESTS_SUPPORT_RSYNC_CLIENT_H_
#define ORBA_TESTS_SUPPORT_RSYNC_CLIENT_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/loopback.h"

namespace orba_test {

// The whole of a /proc file ("" once the process is gone), safe against a
// process that ends while it is read.
std::string ReadProcFile(const std::string& path);

// True when pid is gone or a zombie.
bool ProcessGone(pid_t pid);

// Waits up to `seconds` for pid to be gone (or a zombie); true when it is.
bool AwaitProcessGone(pid_t pid, int seconds);

// Starts args[0] (a full path) with args and no other environment than env,
// its input /dev/null, its output and errors appended to the file `output`.
// Its pid, or -1.
pid_t SpawnLogged(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& output);

// Starts /usr/bin/rsync with args (options and paths as given) and
// RSYNC_PASSWORD=password in a UTF-8 locale, its output appended to
// `output`. Its pid, or -1.
pid_t StartRsyncClient(const std::vector<std::string>& args, const std::string& password,
                       const std::string& output);

// Runs /usr/bin/rsync against rsync://[user@]127.0.0.1:port/<path> with
// RSYNC_PASSWORD=password and the extra arguments before the URL; its output
// is appended to `output`. Returns its exit status (-1 when it did not exit).
int RunRsync(int port, const std::string& user, const std::string& password,
             const std::string& path, const std::vector<std::string>& args,
             const std::string& output);

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_RSYNC_CLIENT_H_
