#include "appliance/services/daemon_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "appliance/system/file_util.h"

extern char** environ;

namespace orba_services {
namespace {

const int kReadyFd = 3;
const int kLifelineFd = 4;
const int kFirstFreeFd = 5;
const int kSessionTermMs = 1000;  // for what a daemon left behind after it ended

long long NowMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&pause, nullptr);
}

// A descriptor at 10 or above with close-on-exec, so that the child's dup2
// onto 0 to 4 never overwrites one it still needs.
int HighFd(int fd) {
  if (fd < 0) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// The read end of this process's lifeline. The write end stays open (and
// close-on-exec) for as long as the process lives, so daemons read
// end-of-file on it exactly when the process is gone.
int LifelineReadEnd() {
  static int read_end = -1;
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end = HighFd(fds[0]);
    (void)HighFd(fds[1]);  // kept open on purpose until the process ends
  });
  return read_end;
}

// Starts program as the leader of a new session with the given descriptors
// on 0 to 4, nothing else open, all signals unblocked and at their
// defaults. posix_spawn (a vfork-style clone) costs the same however large
// this process has grown, unlike a fork that copies its page tables.
// Returns the pid, or -1 with errno set.
pid_t SpawnSession(const char* program, char* const* argv, int null_fd, int log_fd,
                   int ready_fd, int lifeline_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawn_file_actions_adddup2(&actions, ready_fd, kReadyFd);
  posix_spawn_file_actions_adddup2(&actions, lifeline_fd, kLifelineFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kFirstFreeFd);
  // Started in "/", so that nothing of the tree this process works in is
  // the daemon's until it enters the tree its --root names.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  return pid;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  return "stopped";
}

// Waits for the ready byte. Returns 1 when it came, 0 when the pipe closed
// without it (the program exited), -1 on time-out.
int AwaitReady(int ready_read, int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    long long left = deadline - NowMs();
    if (left <= 0) return -1;
    struct pollfd wait = {ready_read, POLLIN, 0};
    int n = ::poll(&wait, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    char byte;
    ssize_t got = ::read(ready_read, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 ? 1 : 0;
  }
}

// The whole of a /proc file, "" when it cannot be read (a stream would
// throw when the process ends while it is read).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  (void)klibc_internal::ReadWholeFile(path.c_str(), &text);
  return text;
}

// What /proc says of a process: its state and session; false once it is
// gone.
bool ReadStat(pid_t pid, char* state, pid_t* session) {
  std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  std::istringstream fields(text.substr(close + 2));
  long parent = 0, group = 0, sid = 0;
  fields >> *state >> parent >> group >> sid;
  if (!fields) return false;
  *session = static_cast<pid_t>(sid);
  return true;
}

// 1: an unreaped child of this process that has exited; 0: a child still
// running; -1: not a child of this process (or reaped already).
int ChildState(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return -1;
  return info.si_pid == pid ? 1 : 0;
}

// True when pid is gone or a zombie. Reaps nothing.
bool IsGone(pid_t pid) {
  int child = ChildState(pid);
  if (child >= 0) return child == 1;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char state = '?';
  pid_t session = 0;
  return !ReadStat(pid, &state, &session) || state == 'Z';
}

bool WaitGone(pid_t pid, int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    if (IsGone(pid)) return true;
    if (NowMs() >= deadline) return false;
    SleepMs(20);
  }
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::istringstream in(ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline"));
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The live processes of session sid, its leader left out.
std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == sid) continue;
    char state = '?';
    pid_t session = 0;
    if (ReadStat(static_cast<pid_t>(pid), &state, &session) && session == sid && state != 'Z')
      members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return members;
}

}  // namespace

pid_t SpawnDaemon(const std::string& program, const std::vector<std::string>& args,
                  const std::string& log_path, int timeout_ms, std::string* reason,
                  const std::function<void(pid_t)>& meanwhile) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  int lifeline = LifelineReadEnd();
  int null_fd = HighFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int log_fd = HighFd(klibc_internal::OpenAppendFile(log_path.c_str(), 0600));
  const int log_error = errno;
  int pipe_fds[2] = {-1, -1};
  bool ready_pipe = ::pipe2(pipe_fds, O_CLOEXEC) == 0;
  int ready_read = ready_pipe ? HighFd(pipe_fds[0]) : -1;
  int ready_write = ready_pipe ? HighFd(pipe_fds[1]) : -1;
  auto close_all = [&] {
    for (int fd : {null_fd, log_fd, ready_read, ready_write})
      if (fd >= 0) ::close(fd);
  };
  if (log_fd < 0) {
    *reason = "cannot open its log " + log_path + ": " + klibc_internal::FileRefusal(log_error);
    close_all();
    return -1;
  }
  if (lifeline < 0 || null_fd < 0 || ready_read < 0 || ready_write < 0) {
    *reason = std::string("cannot prepare its files: ") + std::strerror(errno);
    close_all();
    return -1;
  }
  pid_t pid = SpawnSession(program.c_str(), argv.data(), null_fd, log_fd, ready_write, lifeline);
  if (pid < 0) {
    *reason = std::string("cannot be run: ") + std::strerror(errno);
    close_all();
    return -1;
  }
  ::close(ready_write);
  ready_write = -1;
  if (meanwhile) meanwhile(pid);
  int ready = AwaitReady(ready_read, timeout_ms);
  close_all();
  if (ready == 1) return pid;
  if (ready == 0) {
    (void)AwaitChildExit(pid, timeout_ms);
    if (!ChildHasExited(pid)) ::kill(pid, SIGKILL);
    (void)EndSession(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    *reason = DescribeStatus(status) + " before it was ready";
  } else {
    ::kill(pid, SIGKILL);
    (void)AwaitChildExit(pid, 2000);
    (void)EndSession(pid, 0);
    ::waitpid(pid, nullptr, 0);
    *reason = "was not ready within " + std::to_string(timeout_ms) + " ms";
  }
  return -1;
}

bool IsDaemonAlive(pid_t pid, const std::string& name, const std::string& marker) {
  if (pid <= 0 || IsGone(pid)) return false;
  std::vector<std::string> args = CommandLine(pid);
  if (args.empty()) return false;
  std::string program = args[0].substr(args[0].rfind('/') + 1);
  if (program != name) return false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == marker) return true;
  }
  return false;
}

bool ChildHasExited(pid_t pid) { return ChildState(pid) != 0; }

bool AwaitChildExit(pid_t pid, int timeout_ms) {
#ifdef SYS_pidfd_open
  int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle >= 0) {
    long long deadline = NowMs() + timeout_ms;
    bool exited = false;
    for (;;) {
      if ((exited = ChildHasExited(pid))) break;
      long long left = deadline - NowMs();
      if (left <= 0) break;
      struct pollfd wait = {handle, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    }
    ::close(handle);
    return exited;
  }
#endif
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    if (ChildHasExited(pid)) return true;
    if (NowMs() >= deadline) return false;
    SleepMs(10);
  }
}

bool EndSession(pid_t sid, int term_ms) {
  std::vector<pid_t> members = SessionMembers(sid);
  if (members.empty()) return true;
  for (pid_t member : members) ::kill(member, SIGTERM);
  long long deadline = NowMs() + term_ms;
  while (!(members = SessionMembers(sid)).empty() && NowMs() < deadline) SleepMs(20);
  // A member may fork while it is being ended: repeat until none is left.
  deadline = NowMs() + 2000;
  while (!members.empty()) {
    for (pid_t member : members) ::kill(member, SIGKILL);
    if (NowMs() >= deadline) return false;
    SleepMs(10);
    members = SessionMembers(sid);
  }
  return true;
}

std::string ReapChild(pid_t pid) {
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  return reaped == pid ? DescribeStatus(status) : "was reaped elsewhere";
}

bool EndDaemon(pid_t pid, int term_ms) {
  if (pid <= 0) return true;
  bool gone = (::kill(pid, SIGTERM) != 0 && errno == ESRCH) || WaitGone(pid, term_ms);
  if (!gone) {
    ::kill(pid, SIGKILL);
    gone = WaitGone(pid, 2000);
  }
  if (gone) (void)EndSession(pid, std::min(term_ms, kSessionTermMs));
  return gone;
}

bool EndChild(pid_t pid, int term_ms, std::string* how) {
  if (pid <= 0 || ChildState(pid) < 0) return true;  // not ours (any more)
  if (!ChildHasExited(pid)) {
    ::kill(pid, SIGTERM);
    if (!AwaitChildExit(pid, term_ms)) {
      ::kill(pid, SIGKILL);
      if (!AwaitChildExit(pid, 2000)) return false;
    }
  }
  (void)EndSession(pid, std::min(term_ms, kSessionTermMs));
  std::string ended = ReapChild(pid);
  if (how != nullptr) *how = ended;
  return true;
}

}  // namespace orba_services
