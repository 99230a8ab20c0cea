#include "appliance/services/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orba_services {
namespace {

const int kReadyFd = 3;
const int kFirstFreeFd = 4;

long long NowMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&pause, nullptr);
}

// A descriptor at kFirstFreeFd or above with close-on-exec, so that the
// child's dup2 onto 0 to 3 never overwrites one it still needs.
int HighFd(int fd) {
  if (fd < 0) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

void CloseFrom(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0u, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) ::close(fd);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(pid_t parent, const char* program, char* const* argv, int null_fd,
                            int log_fd, int ready_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(126);  // the owner is already gone
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults;
  std::memset(&defaults, 0, sizeof defaults);
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  if (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0 ||
      ::dup2(ready_fd, kReadyFd) < 0)
    ::_exit(126);
  CloseFrom(kFirstFreeFd);
  ::execv(program, argv);
  ::_exit(127);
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

// True when pid is gone; reaps it when it is an exited child.
bool IsGone(pid_t pid) {
  int status;
  pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == pid) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  if (reaped < 0) {  // not our child: a zombie of another parent is gone too
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
      return true;
  }
  return false;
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
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

pid_t SpawnDaemon(const std::string& program, const std::vector<std::string>& args,
                  const std::string& log_path, int timeout_ms, std::string* reason) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  int null_fd = HighFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int log_fd = HighFd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  int pipe_fds[2] = {-1, -1};
  bool ready_pipe = ::pipe2(pipe_fds, O_CLOEXEC) == 0;
  int ready_read = ready_pipe ? HighFd(pipe_fds[0]) : -1;
  int ready_write = ready_pipe ? HighFd(pipe_fds[1]) : -1;
  auto close_all = [&] {
    for (int fd : {null_fd, log_fd, ready_read, ready_write})
      if (fd >= 0) ::close(fd);
  };
  if (null_fd < 0 || log_fd < 0 || ready_read < 0 || ready_write < 0) {
    *reason = std::string("cannot prepare its files: ") + std::strerror(errno);
    close_all();
    return -1;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) ExecChild(parent, program.c_str(), argv.data(), null_fd, log_fd, ready_write);
  if (pid < 0) {
    *reason = std::string("cannot fork: ") + std::strerror(errno);
    close_all();
    return -1;
  }
  ::close(ready_write);
  ready_write = -1;
  int ready = AwaitReady(ready_read, timeout_ms);
  close_all();
  if (ready == 1) return pid;
  if (ready == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    *reason = DescribeStatus(status) + " before it was ready";
  } else {
    ::kill(pid, SIGKILL);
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

bool EndDaemon(pid_t pid, int term_ms) {
  if (pid <= 0) return true;
  if (::kill(pid, SIGTERM) != 0 && errno == ESRCH) {
    (void)IsGone(pid);  // reaps an exited child
    return true;
  }
  if (WaitGone(pid, term_ms)) return true;
  ::kill(pid, SIGKILL);
  return WaitGone(pid, 2000);
}

bool EndChild(pid_t pid, int term_ms) {
  if (pid <= 0) return true;
  int status;
  if (::waitpid(pid, &status, WNOHANG) != 0) return true;  // reaped now, or not ours
  return EndDaemon(pid, term_ms);
}

}  // namespace orba_services
