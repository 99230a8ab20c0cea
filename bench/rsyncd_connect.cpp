// The cost of one connection to the rsync daemon as orba-rsyncd serves it
// (a fork, the secrets file brought up to date, rsync --daemon on the
// connection), at 10 and at 10,000 rsync accounts, against the floor: a bare
// "rsync --daemon" of its own with a static secrets file of the same
// accounts. Two measures of a connection:
//
// - greeting: from connect() until the daemon's "@RSYNCD:" greeting line,
//   which rsync sends once it runs on the connection. This is the daemon
//   side's own cost, all that the listener adds is in it.
// - login: the real rsync client logging in as the last account of the
//   secrets file and listing the module, as a user's backup starts. Most of
//   it is the client's own start and end.
//
// Both trees (10 and 10,000 accounts) are made and both their daemons
// started and warmed (a first login each) before anything is timed; then
// every round times one connection to each of the four daemons, in an
// order that turns from round to round, so that the machine's load, its
// caches and what ran just before fall on all four alike. Each figure is
// the median of its rounds. Timed one size after the other, the two sizes
// had the machine in different states: the floor's own greeting moved by
// half between them, and with it the comparison of the two sizes.
//
//   bench_rsyncd_connect [--connections N] [--logins N] [--listener PROGRAM] [--dated-ahead]
//
// --dated-ahead dates the account file a day ahead before the first
// connection (a file copied from a machine whose clock runs ahead): the
// connections after the first must cost what they cost without it.
//
// Also prints the first connection after an account change (a password set
// through the account store), which rebuilds the secrets file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/xattr.h>

#include "appliance/rsyncd/rsyncd_config.h"
#include "bench/bench_files.h"
#include "tests/support/loopback.h"
#include "rsync_account/rsync_account.h"

extern char** environ;

namespace {

const char kRsync[] = "/usr/bin/rsync";
const char kPassword[] = "benchmark password";
constexpr unsigned int kFirstUid = 10000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_rsyncd_connect: %s\n", what.c_str());
  std::exit(1);
}

std::string UserName(int i) { return "user" + std::to_string(i); }

using orba_bench::ReadTextFile;

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  if (!orba_bench::WriteTextFile(path, text, mode)) Fail("cannot write " + path);
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& password, const char* output,
            posix_spawn_file_actions_t* extra = nullptr) {
  const orba_bench::SpawnVectors vectors(args, password);
  posix_spawn_file_actions_t own;
  posix_spawn_file_actions_t* actions = extra;
  if (!actions) {
    posix_spawn_file_actions_init(&own);
    actions = &own;
  }
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions, 1, output, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(actions, 1, 2);
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, vectors.argv()[0], actions, nullptr, vectors.argv(), vectors.env());
  if (!extra) posix_spawn_file_actions_destroy(&own);
  if (spawned != 0) Fail("cannot run " + args[0]);
  return pid;
}

// One tree: `size` users with an rsync account each (all with the same
// password), accounts on, a NetBackup folder, the daemon's configuration,
// and the floor's static secrets file and configuration beside it.
class Tree {
 public:
  explicit Tree(int size) : size_(size) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orba-bench-rsyncd-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) Fail("cannot make a temporary folder");
    root_ = pattern;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd) || ::chdir(root_.c_str()) != 0) Fail("cannot enter " + root_);
    for (const char* dir : {"etc", "etc/orba", "usr", "usr/orba", "usr/orba/etc", "var", "var/orba",
                            "var/orba/rsyncd", "floor", "volume1", "volume1/NetBackup"})
      ::mkdir(dir, 0755);
    std::string users;
    for (int i = 0; i < size_; ++i)
      users += UserName(i) + ":" + std::to_string(kFirstUid + i) + ":local:User " +
               std::to_string(i) + "\n";
    WriteText("etc/orba/users", users, 0644);
    WriteText("etc/orbainfo.conf", "rsync_account=yes\n", 0644);
    RsyncAccount first;
    if (!first.create(UserName(0), kPassword)) Fail("cannot create an account");
    std::string line = ReadTextFile("usr/orba/etc/rsyncd.account");
    std::string stored = line.substr(line.find(':') + 1);
    std::string accounts, secrets;
    for (int i = 0; i < size_; ++i) {
      accounts += std::to_string(kFirstUid + i) + ":" + stored;
      secrets += UserName(i) + ":" + kPassword + "\n";
    }
    WriteText("usr/orba/etc/rsyncd.account", accounts, 0600);
    WriteText("floor/rsyncd.secrets", secrets, 0600);
    WriteText("var/orba/rsyncd/rsyncd.conf", Config("var/orba/rsyncd"), 0644);
    WriteText("floor/rsyncd.conf", Config("floor"), 0644);
    ::mkdir("timeout", 0755);
    WriteText("timeout/rsyncd.secrets", secrets, 0600);
    WriteText("timeout/rsyncd.conf", Config("timeout", /*rsync_timeout=*/true), 0644);
    if (::chdir(cwd) != 0) Fail("cannot go back to " + std::string(cwd));
  }

  ~Tree() {
    std::string command = "rm -rf '" + root_ + "'";
    if (std::system(command.c_str()) != 0)
      std::fprintf(stderr, "cannot remove %s\n", root_.c_str());
  }

  const std::string& root() const { return root_; }
  std::string LastUser() const { return UserName(size_ - 1); }

  // A password change of one account, as the API makes it: the next
  // connection rebuilds the secrets file.
  void ChangeAnAccount() {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd) || ::chdir(root_.c_str()) != 0) Fail("cannot enter " + root_);
    RsyncAccount account;
    if (!account.load(UserName(0)) || !account.setPassword(kPassword)) Fail("cannot change");
    if (::chdir(cwd) != 0) Fail("cannot go back");
  }

 private:
  // The service's own configuration (BuildRsyncdConfig, as the service
  // manager writes it: chroot and an unprivileged user when run as root,
  // munged symlinks, fake super where the folder keeps extended attributes)
  // with its files in folder; with rsync_timeout, also rsync's module
  // timeout, which the service does not set.
  std::string Config(const std::string& folder, bool rsync_timeout = false) const {
    orba_services::RsyncdSettings settings;
    settings.folder = root_ + "/" + folder;
    settings.as_root = ::geteuid() == 0;
    const std::string share = root_ + "/volume1/NetBackup";
    if (settings.as_root) {
      orba_services::UnprivilegedUser(&settings.uid, &settings.gid);
      if (::chown(share.c_str(), settings.uid, settings.gid) != 0) Fail("cannot chown " + share);
    }
    const bool keeps = ::setxattr(share.c_str(), "user.orba-bench", "1", 1, 0) == 0;
    settings.modules.push_back(orba_services::RsyncdModule{"NetBackup", share, keeps});
    std::string text;
    if (!orba_services::BuildRsyncdConfig(settings, &text)) Fail("no configuration");
    if (rsync_timeout) text += "timeout = 600\n";  // in the module, its last section
    return text;
  }

  int size_;
  std::string root_;
};

// A daemon on a free loopback port, ended by its pid.
class Daemon {
 public:
  // orba-rsyncd on the tree; it tells it is ready on file descriptor 3.
  static Daemon Listener(const std::string& program, const Tree& tree) {
    Daemon daemon;
    daemon.port_ = orba_test::FreeLoopbackPort();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) Fail("pipe");  // only fd 3 reaches the listener
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    daemon.pid_ = Spawn({program, "--root", tree.root(), "--port", std::to_string(daemon.port_)},
                        "", (tree.root() + "/listener.out").c_str(), &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char byte;
    if (::poll(&wait, 1, 30000) != 1 || ::read(ready[0], &byte, 1) != 1)
      Fail("orba-rsyncd did not get ready: " + ReadTextFile(tree.root() + "/listener.out"));
    ::close(ready[0]);
    return daemon;
  }

  // A bare rsync daemon with the configuration in folder ("floor": the
  // service's own, "timeout": the same with rsync's module timeout).
  static Daemon Bare(const Tree& tree, const std::string& folder = "floor") {
    Daemon daemon;
    daemon.port_ = orba_test::FreeLoopbackPort();
    daemon.pid_ = Spawn({kRsync, "--daemon", "--no-detach", "--address=127.0.0.1",
                         "--port=" + std::to_string(daemon.port_),
                         "--config=" + tree.root() + "/" + folder + "/rsyncd.conf"},
                        "", (tree.root() + "/" + folder + ".out").c_str());
    for (int waited = 0; !orba_test::AcceptsConnections(daemon.port_); waited += 10) {
      if (waited > 30000) Fail("rsync --daemon did not listen");
      ::usleep(10 * 1000);
    }
    return daemon;
  }

  Daemon() = default;
  Daemon(Daemon&& other) noexcept : pid_(other.pid_), port_(other.port_) { other.pid_ = -1; }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  Daemon& operator=(Daemon&& other) noexcept {
    if (this != &other) {
      End();
      pid_ = other.pid_;
      port_ = other.port_;
      other.pid_ = -1;
    }
    return *this;
  }
  ~Daemon() { End(); }

  // From connect() until the greeting line; its wall time in milliseconds.
  double Greeting() const {
    auto start = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      Fail("cannot connect");
    std::string line;
    char chunk[256];
    while (line.find('\n') == std::string::npos) {
      pollfd wait{fd, POLLIN, 0};
      ssize_t n = ::poll(&wait, 1, 20000) == 1 ? ::read(fd, chunk, sizeof chunk) : -1;
      if (n <= 0) Fail("no greeting from the daemon");
      line.append(chunk, static_cast<size_t>(n));
    }
    auto end = std::chrono::steady_clock::now();
    ::close(fd);
    if (line.compare(0, 8, "@RSYNCD:") != 0) Fail("not a greeting: " + line);
    return std::chrono::duration<double, std::milli>(end - start).count();
  }

  // One login and listing of the module; its wall time in milliseconds.
  double Connect(const std::string& user, const std::string& output) const {
    auto start = std::chrono::steady_clock::now();
    pid_t client =
        Spawn({kRsync, "--list-only", "--contimeout=20",
               "rsync://" + user + "@127.0.0.1:" + std::to_string(port_) + "/NetBackup/"},
              kPassword, output.c_str());
    int status = 0;
    ::waitpid(client, &status, 0);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Fail("a login failed: " + ReadTextFile(output));
    return std::chrono::duration<double, std::milli>(end - start).count();
  }

 private:
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// One size of tree with its two daemons, each started and warmed: the
// secrets file written by a first login, and a moment's wait past the
// window in which a fresh change is read again.
struct Setup {
  explicit Setup(int size, const std::string& listener_program, bool dated_ahead)
      : tree(size) {
    if (dated_ahead) {
      struct timespec ahead[2];
      ::clock_gettime(CLOCK_REALTIME, &ahead[0]);
      ahead[0].tv_sec += 24 * 3600;
      ahead[1] = ahead[0];
      const std::string accounts = tree.root() + "/usr/orba/etc/rsyncd.account";
      if (::utimensat(AT_FDCWD, accounts.c_str(), ahead, 0) != 0) Fail("cannot date " + accounts);
    }
    listener = Daemon::Listener(listener_program, tree);
    floor = Daemon::Bare(tree);
    output = tree.root() + "/client.out";
    user = tree.LastUser();
    listener.Connect(user, output);  // writes the secrets file
    floor.Connect(user, output);
  }

  Tree tree;
  Daemon listener, floor;
  std::string output, user;
};

// One figure of each size: ours and the floor's, medians.
struct Pair {
  double ours = 0, floor = 0;
};

// measure(daemon, setup) taken n times on each of the four daemons (ours
// and the floor at each size), one after the other in a round whose order
// turns with each round, so that the machine's load, its caches and what
// ran just before fall on all four alike; the medians, by size.
template <class Measure>
std::vector<Pair> Interleave(int n, std::vector<Setup*>& setups, Measure measure) {
  std::vector<std::vector<double>> samples(setups.size() * 2);
  for (int round = 0; round < n; ++round) {
    for (size_t k = 0; k < samples.size(); ++k) {
      const size_t which = (k + static_cast<size_t>(round)) % samples.size();
      Setup& setup = *setups[which / 2];
      samples[which].push_back(measure(which % 2 == 0 ? setup.listener : setup.floor, setup));
    }
  }
  std::vector<Pair> pairs(setups.size());
  for (size_t i = 0; i < setups.size(); ++i)
    pairs[i] = Pair{Median(samples[2 * i]), Median(samples[2 * i + 1])};
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 500;
  int logins = 50;
  std::string listener = ORBA_RSYNCD_BINARY;
  bool dated_ahead = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--connections" && i + 1 < argc) {
      connections = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--logins" && i + 1 < argc) {
      logins = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--listener" && i + 1 < argc) {
      listener = argv[++i];
    } else if (arg == "--dated-ahead") {
      dated_ahead = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_rsyncd_connect [--connections N] [--logins N] "
                   "[--listener PROGRAM] [--dated-ahead]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::printf(
      "rsync daemon, cost of one connection (median): orba-rsyncd with the service's own "
      "rsyncd.conf against the floor, a bare rsync --daemon with the same configuration "
      "(confinement, no rsync timeout) and a static secrets file\n"
      "  greeting: connect until the daemon's greeting, %d connections\n"
      "  login:    the rsync client logs in as the last account and lists the module, "
      "%d logins\n%s",
      connections, logins,
      dated_ahead ? "  the account file dated a day ahead before the first connection\n" : "");
  const std::vector<int> sizes = {10, 10000};
  std::vector<std::unique_ptr<Setup>> owned;
  std::vector<Setup*> setups;
  for (int size : sizes) {
    owned.emplace_back(new Setup(size, listener, dated_ahead));
    setups.push_back(owned.back().get());
  }
  ::usleep(50 * 1000);  // past the window in which a fresh change is read again
  const std::vector<Pair> greeting =
      Interleave(connections, setups, [](const Daemon& d, Setup&) { return d.Greeting(); });
  const std::vector<Pair> login = Interleave(
      logins, setups, [](const Daemon& d, Setup& s) { return d.Connect(s.user, s.output); });
  std::printf("%9s  %-31s  %-31s  %-18s %s\n", "accounts", "greeting: ours / floor / ratio",
              "login: ours / floor / ratio", "(rsync timeout)", "greeting after a change");
  for (size_t i = 0; i < setups.size(); ++i) {
    Setup& setup = *setups[i];
    double timeout_login_ms;
    {
      Daemon timed = Daemon::Bare(setup.tree, "timeout");
      timed.Connect(setup.user, setup.output);
      // In turn with the floor, whose figure it is set against.
      std::vector<double> samples;
      for (int k = 0; k < logins; ++k) {
        if (k % 2 == 1) (void)setup.floor.Connect(setup.user, setup.output);
        samples.push_back(timed.Connect(setup.user, setup.output));
        if (k % 2 == 0) (void)setup.floor.Connect(setup.user, setup.output);
      }
      timeout_login_ms = Median(samples);
    }
    std::vector<double> after_change;
    for (int k = 0; k < 5; ++k) {
      setup.tree.ChangeAnAccount();
      after_change.push_back(setup.listener.Greeting());
    }
    std::printf("%9d  %7.2f ms %7.2f ms %6.2fx   %7.2f ms %7.2f ms %6.2fx   %7.2f ms %6.2fx "
                "%7.2f ms\n",
                sizes[i], greeting[i].ours, greeting[i].floor, greeting[i].ours / greeting[i].floor,
                login[i].ours, login[i].floor, login[i].ours / login[i].floor, timeout_login_ms,
                timeout_login_ms / login[i].floor, Median(after_change));
    std::fflush(stdout);
  }
  std::printf("orba-rsyncd greeting at 10,000 accounts against 10: %.2fx (goal: 1.5x or less); "
              "the floor's: %.2fx\n",
              greeting[1].ours / greeting[0].ours, greeting[1].floor / greeting[0].floor);
  std::printf("goal: a login within 1.1x of the floor\n");
  return 0;
}
