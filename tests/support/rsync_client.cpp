/*
 * Starts programs with a given environment and a log file, and tells from /proc whether a process
 * still runs. RunRsync builds on StartRsyncClient, which builds on SpawnLogged, and of these three
 * only RunRsync reaps its child. A caller of the other two has to wait for the pid itself, or the
 * ended child stays a zombie, which ProcessGone already counts as gone.
 */
#include "support/rsync_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "appliance/system/file_util.h"

namespace orba_test {

std::string ReadProcFile(const std::string& path) {
  std::string text;
  (void)klibc_internal::ReadWholeFile(path.c_str(), &text);
  return text;
}

bool ProcessGone(pid_t pid) {
  std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold blanks and parentheses, so the last ')' is the one
  // that counts: in "7 (a) b) Z 1" it is at index 7 and the state letter at 9. An empty text, from
  // a process already gone, has none and counts as gone.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

bool AwaitProcessGone(pid_t pid, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t SpawnLogged(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& output) {
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  // posix_spawn takes pointers to non-const char, hence the copy of args; it must not change after
  // this, as argv points into it.
  for (std::string& arg : argv_text) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (std::string& item : env_text) envp.push_back(&item[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Comes after the open of 1, so that both streams share one appending file description.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

pid_t StartRsyncClient(const std::vector<std::string>& args, const std::string& password,
                       const std::string& output) {
  std::vector<std::string> argv = {"/usr/bin/rsync"};
  argv.insert(argv.end(), args.begin(), args.end());
  return SpawnLogged(argv, {"RSYNC_PASSWORD=" + password, "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"},
                     output);
}

int RunRsync(int port, const std::string& user, const std::string& password,
             const std::string& path, const std::vector<std::string>& args,
             const std::string& output) {
  std::vector<std::string> argv = {"--contimeout=10", "--timeout=60"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("rsync://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" +
                 std::to_string(port) + "/" + path);
  pid_t pid = StartRsyncClient(argv, password, output);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orba_test
