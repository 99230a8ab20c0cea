// How many password guesses one client address can make against the rsync
// daemon, with the real rsync client guessing one password after another
// from 127.0.0.2 as fast as it can:
//
// - before: a bare "rsync --daemon" with the service's configuration and a
//   static secrets file, nothing in front of it: every guess is checked;
// - after: orba-rsyncd with the default guard (10 failures in 10 minutes
//   block the address for 15 minutes, twice as long for each block after):
//   the guesses checked, and the refused tries a second the listener
//   answers with rsync's @ERROR line without running rsync.
//
//   bench_login_guessing [--seconds N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "appliance/rsyncd/rsyncd_config.h"
#include "bench/bench_files.h"
#include "rsync_account/rsync_account.h"
#include "tests/support/loopback.h"

extern char** environ;

namespace {

const char kRsync[] = "/usr/bin/rsync";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_login_guessing: %s\n", what.c_str());
  std::exit(1);
}

using orba_bench::ReadTextFile;

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  if (!orba_bench::WriteTextFile(path, text, mode)) Fail("cannot write " + path);
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& output,
            posix_spawn_file_actions_t* actions, const std::string& password = "") {
  const orba_bench::SpawnVectors vectors(args, password);
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, vectors.argv()[0], actions, nullptr, vectors.argv(), vectors.env()) != 0)
    Fail("cannot run " + args[0]);
  return pid;
}

// A tree with the user alice, her rsync account, accounts on, NetBackup and
// the daemon's configuration; beside it a static secrets file and
// configuration for the bare daemon.
class Tree {
 public:
  Tree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orba-bench-guess-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) Fail("cannot make a temporary folder");
    root_ = pattern;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd) || ::chdir(root_.c_str()) != 0) Fail("cannot enter " + root_);
    for (const char* dir : {"etc", "etc/orba", "usr", "usr/orba", "usr/orba/etc", "var",
                            "var/orba", "var/orba/rsyncd", "bare", "volume1", "volume1/NetBackup"})
      ::mkdir(dir, 0755);
    WriteText("etc/orba/users", "alice:1001:local:Alice\n", 0644);
    WriteText("etc/orbainfo.conf", "rsync_account=yes\n", 0644);
    RsyncAccount account;
    if (!account.create("alice", "the right one")) Fail("cannot create the account");
    WriteText("bare/rsyncd.secrets", "alice:the right one\n", 0600);
    for (const char* folder : {"var/orba/rsyncd", "bare"}) {
      orba_services::RsyncdSettings settings;
      settings.folder = root_ + "/" + folder;
      settings.as_root = ::geteuid() == 0;
      if (settings.as_root) orba_services::UnprivilegedUser(&settings.uid, &settings.gid);
      settings.modules.push_back(
          orba_services::RsyncdModule{"NetBackup", root_ + "/volume1/NetBackup", false});
      std::string text;
      if (!orba_services::BuildRsyncdConfig(settings, &text)) Fail("no configuration");
      WriteText(std::string(folder) + "/rsyncd.conf", text, 0644);
    }
    if (::chdir(cwd) != 0) Fail("cannot go back");
  }
  ~Tree() {
    const std::string command = "rm -rf '" + root_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root_.c_str());
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

class Daemon {
 public:
  Daemon(const Tree& tree, bool guarded) {
    port_ = orba_test::FreeLoopbackPort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (guarded) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) Fail("pipe");
      posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
      pid_ = Spawn({ORBA_RSYNCD_BINARY, "--root", tree.root(), "--port", std::to_string(port_)},
                   tree.root() + "/listener.out", &actions);
      ::close(ready[1]);
      pollfd wait{ready[0], POLLIN, 0};
      char byte;
      if (::poll(&wait, 1, 30000) != 1 || ::read(ready[0], &byte, 1) != 1)
        Fail("orba-rsyncd did not get ready: " + ReadTextFile(tree.root() + "/listener.out"));
      ::close(ready[0]);
    } else {
      pid_ = Spawn({kRsync, "--daemon", "--no-detach", "--address=127.0.0.1",
                    "--port=" + std::to_string(port_),
                    "--config=" + tree.root() + "/bare/rsyncd.conf"},
                   tree.root() + "/bare.out", &actions);
      for (int waited = 0; !orba_test::AcceptsConnections(port_); waited += 10) {
        if (waited > 30000) Fail("rsync --daemon did not listen");
        ::usleep(10 * 1000);
      }
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Tally {
  int checked = 0;   // the daemon compared the password
  int refused = 0;   // the listener refused the address
  double seconds = 0;
};

// Guesses from 127.0.0.2 for the given seconds, one after another.
Tally Guess(const Tree& tree, const Daemon& daemon, double seconds) {
  Tally tally;
  const std::string out = tree.root() + "/guess.out";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0;; ++i) {
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (spent >= seconds) {
      tally.seconds = spent;
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    pid_t pid = Spawn({kRsync, "--address=127.0.0.2", "--contimeout=10",
                       "rsync://alice@127.0.0.1:" + std::to_string(daemon.port()) + "/NetBackup/"},
                      out, &actions, "guess " + std::to_string(i));
    posix_spawn_file_actions_destroy(&actions);
    ::waitpid(pid, nullptr, 0);
    const std::string said = ReadTextFile(out);
    if (said.find("auth failed") != std::string::npos) ++tally.checked;
    else if (said.find("too many failed logins") != std::string::npos) ++tally.refused;
    else Fail("an unexpected answer: " + said);
  }
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    else Fail("usage: bench_login_guessing [--seconds N]");
  }
  Tree tree;
  {
    Daemon bare(tree, false);
    Tally before = Guess(tree, bare, seconds);
    std::printf("before (bare rsync --daemon): %d guesses checked in %.1f s: %.1f guesses/s\n",
                before.checked, before.seconds, before.checked / before.seconds);
  }
  Daemon guarded(tree, true);
  Tally after = Guess(tree, guarded, seconds);
  std::printf("after (orba-rsyncd, default guard): %d guesses checked in %.1f s: %.2f guesses/s; "
              "%d tries refused without rsync (%.1f/s)\n",
              after.checked, after.seconds, after.checked / after.seconds, after.refused,
              after.refused / after.seconds);
  std::printf("after, sustained: at most 10 guesses per block: 10 in the first 15 min, then 10 "
              "per 30, 60, 120 ... min (under 0.012 guesses/s, halving with each block)\n");
  return 0;
}
