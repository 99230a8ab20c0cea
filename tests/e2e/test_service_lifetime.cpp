// The lifetime of the daemon's processes, during a real transfer: the host
// runs as make run starts it (a shell leading a process group of its own,
// the host its child), and whatever ends the host or the listener (Ctrl-C
// to that group, SIGTERM or SIGKILL of the host, SIGKILL of the listener)
// leaves no process of the tree, checked by process id, and the client sees
// its connection end. A hangup orphans nothing either.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/rsyncd_test.h"

namespace {

using orba_test::Eventually;
using orba_test::ProcessGone;
using orba_test::ReadFile;
using orba_test::TreeProcesses;
using orba_test::WriteFile;

const int kEndSeconds = 20;  // generous: the machine may be loaded

// A live child of parent, or -1.
pid_t ChildOf(pid_t parent) {
  pid_t found = -1;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || ProcessGone(pid)) continue;
    std::string text = orba_test::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 4 < text.size() &&
        std::atoi(text.c_str() + close + 4) == parent)
      found = pid;
  }
  if (proc) ::closedir(proc);
  return found;
}

bool AllGone(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids)
    if (!ProcessGone(pid)) return false;
  return true;
}

std::string Describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) text += std::to_string(pid) + (ProcessGone(pid) ? " (gone) " : " (left) ");
  return text;
}

enum class Ending { kCtrlC, kTermHost, kKillHost, kKillListener, kHangup };

struct Case {
  const char* name;
  Ending ending;
};

class ServiceLifetimeTest : public orba_test::RsyncdTest,
                            public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    RsyncdTest::SetUp();
    StopServing();
    StartAsMakeRunDoes();
  }
  void TearDown() override {
    if (host_.pid > 0 && !ProcessGone(host_.pid)) ::kill(host_.pid, SIGTERM);
    if (shell_ > 0) {
      if (orba_test::WaitChild(shell_, orba_test::kStopSeconds) == -1) {
        ::kill(-shell_, SIGKILL);
        ::waitpid(shell_, nullptr, 0);
      }
    }
    EXPECT_TRUE(Eventually([&] { return ProcessGone(host_.pid); }, kEndSeconds));
    host_.pid = -1;
    if (host_.stdout_fd >= 0) ::close(host_.stdout_fd);
    host_.stdout_fd = -1;
    RsyncdTest::TearDown();
  }

  // A shell leading a new process group runs the host, as make does.
  void StartAsMakeRunDoes() {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {"/bin/sh", "-c", "\"$0\" \"$@\"; status=$?; exit $status",
                                     orba_test::kHostBinary, "--root", root(), "--listen",
                                     "127.0.0.1:0", "--module", orba_test::kModulePath};
    shell_ = ::fork();
    if (shell_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(shell_, shell_);
    ::close(out[1]);
    host_ = orba_test::HostProcess();
    host_.stdout_fd = out[0];
    ASSERT_TRUE(orba_test::AwaitListening(&host_)) << host_.output;
    host_.pid = ChildOf(shell_);
    ASSERT_GT(host_.pid, 0) << "the shell runs no host";
    token_ = ReadFile("etc/orba/host.token");
    if (!token_.empty() && token_.back() == '\n') token_.pop_back();
  }

  // Starts a slow backup and waits until the daemon writes it.
  pid_t StartTransfer() {
    WriteFile("source/large.bin", std::string(32 * 1024 * 1024, 'x'));
    pid_t client = StartRsync({"-a", "--bwlimit=512", "source/large.bin", Url("backup/")});
    EXPECT_GT(client, 0);
    bool receiving = Eventually([] { return orba_test::ReceivingIntoBackup("large.bin"); }, 30);
    EXPECT_TRUE(receiving) << ReadFile("rsync.out");
    return client;
  }

  pid_t shell_ = -1;
};

TEST_P(ServiceLifetimeTest, LeavesNoProcessOfTheTree) {
  const Case& c = GetParam();
  SwitchOnWithAlice();
  const pid_t listener = DaemonPid();
  pid_t client = StartTransfer();
  std::vector<pid_t> tree = TreeProcesses(root());
  ASSERT_GE(tree.size(), 2u) << "the listener and the connection's rsync";
  std::vector<pid_t> connections;
  for (pid_t pid : tree)
    if (pid != listener) connections.push_back(pid);

  switch (c.ending) {
    case Ending::kCtrlC: ::kill(-shell_, SIGINT); break;
    case Ending::kTermHost: ::kill(host_.pid, SIGTERM); break;
    case Ending::kKillHost: ::kill(host_.pid, SIGKILL); break;
    case Ending::kKillListener: ::kill(listener, SIGKILL); break;
    case Ending::kHangup: ::kill(-shell_, SIGHUP); break;
  }

  if (c.ending == Ending::kHangup) {
    // The hangup ends the shell; the host and its daemons stay one unit:
    // all running (then a SIGTERM ends them) or all gone.
    if (orba_test::WaitChild(shell_, kEndSeconds) != -1) shell_ = -1;
    if (!ProcessGone(host_.pid)) {
      EXPECT_FALSE(ProcessGone(listener)) << "the host runs on without its daemon";
      ::kill(host_.pid, SIGTERM);
    }
  }
  EXPECT_TRUE(Eventually([&] { return AllGone(connections); }, kEndSeconds))
      << c.name << ": " << Describe(connections) << "\nthe daemon's log:\n"
      << ReadFile("var/orba/rsyncd/rsyncd.log");
  int status = orba_test::WaitChild(client, kEndSeconds);
  EXPECT_NE(status, -1) << c.name << ": the client still waits on its connection";
  if (status == -1) ::kill(client, SIGKILL);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;

  if (c.ending == Ending::kKillListener) {
    // The service manager ended the rest and serves again.
    EXPECT_FALSE(ProcessGone(host_.pid));
    ASSERT_TRUE(Eventually([&] { return DaemonPid() != listener && !ProcessGone(DaemonPid()); },
                           kEndSeconds));
    EXPECT_NE(ReadFile("var/orba/rsyncd/rsyncd.log").find("was killed by signal"),
              std::string::npos);
    WriteFile("source/large.bin", "small now\n");
    EXPECT_EQ(Rsync({"-a", "source/large.bin", Url("backup/")}), 0) << ReadFile("rsync.out");
    EXPECT_EQ(ReadFile("volume1/NetBackup/backup/large.bin"), "small now\n");
    return;
  }
  EXPECT_TRUE(Eventually([&] { return AllGone(tree) && ProcessGone(host_.pid); }, kEndSeconds))
      << c.name << ": " << Describe(tree);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ServiceLifetimeTest,
    ::testing::Values(Case{"CtrlC", Ending::kCtrlC}, Case{"TermHost", Ending::kTermHost},
                      Case{"KillHost", Ending::kKillHost},
                      Case{"KillListener", Ending::kKillListener},
                      Case{"Hangup", Ending::kHangup}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Only the read end of a pipe on descriptor 4, there when the listener
// starts, is the owner's lifeline: a write end that a starter let slip
// through (the other end of its ready pipe, say) must not stop the listener
// once its reader closes, and a listener started with no descriptor 4 must
// not take a pipe of its own that lands there for one.
struct LifelineCase {
  const char* name;
  bool stray_write_end;  // else descriptor 4 is closed
};
void PrintTo(const LifelineCase& c, std::ostream* out) { *out << c.name; }

class ListenerLifelineTest : public orba_test::SandboxTest,
                             public ::testing::WithParamInterface<LifelineCase> {};

TEST_P(ListenerLifelineTest, OnlyTheOwnersReadEndIsALifeline) {
  const std::string folder = root();
  const int port = orba_test::FreeLoopbackPort();
  int stray[2];
  ASSERT_EQ(::pipe2(stray, O_CLOEXEC), 0);
  const int log = ::open((folder + "/listener.out").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(log, STDERR_FILENO);
    // The listener gets descriptors 0-2 and, in the first case, the write
    // end on 4 (dup2 onto itself would keep its close-on-exec flag); nothing
    // else, whatever this test inherited.
    if (GetParam().stray_write_end) {
      if (stray[1] == 4) ::fcntl(4, F_SETFD, 0);
      else ::dup2(stray[1], 4);
      ::close(3);
      ::close_range(5, ~0U, 0);
    } else {
      ::close_range(3, ~0U, 0);
    }
    ::execl(ORBA_RSYNCD_BINARY, "orba-rsyncd", "--root", folder.c_str(), "--port",
            std::to_string(port).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(log);
  ::close(stray[1]);
  auto serves = [&] {
    int fd = orba_test::ConnectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  ASSERT_TRUE(Eventually(serves, 20)) << ReadFile(folder + "/listener.out");
  ::close(stray[0]);  // the write end's reader is gone
  // The listener wakes at least every second, and each connection's end
  // wakes it too: two seconds after a served connection show it went on.
  ASSERT_TRUE(serves());
  ::sleep(2);
  EXPECT_FALSE(ProcessGone(pid)) << ReadFile(folder + "/listener.out");
  EXPECT_TRUE(serves()) << "the listener stopped serving";
  ::kill(pid, SIGTERM);
  EXPECT_NE(orba_test::WaitChild(pid, 20), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptor4, ListenerLifelineTest,
    ::testing::Values(LifelineCase{"AStrayWriteEnd", true}, LifelineCase{"NoDescriptor", false}),
    [](const ::testing::TestParamInfo<LifelineCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
