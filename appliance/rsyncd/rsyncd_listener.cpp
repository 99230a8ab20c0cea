// orba-rsyncd: the process of the "rsyncd" service. It listens on
// 127.0.0.1 at the daemon port and, for each connection, refreshes the
// daemon's secrets file from the account store and then runs Debian's rsync
// in daemon mode on that connection (as inetd would), so that every login is
// checked against the accounts as they are at that moment.
//
//   orba-rsyncd --root <tree> --port <port> [--rsync <rsync program>]
//               [--ssh-port <port>]
//
// With --ssh-port it also listens on 127.0.0.1 at that port and runs
// Debian's sshd in inetd mode on each connection there (rsync over SSH,
// rsyncd_ssh.h), after refreshing the login names sshd knows.
//
// Its lines go through the log sink (orba_log.h): to the daemon's log file
// (also its standard error, as the service manager opens it) and to the
// system logger where one runs.
//
// It writes one byte to file descriptor 3 (when open) once it listens. It
// stops when file descriptor 4, its owner's lifeline (when it is a pipe),
// reads end-of-file, or on SIGTERM or SIGINT: it stops listening, ends the
// connections still running and exits. On SIGHUP it reopens its log file
// (after logrotate moved it).
//
// Each connection runs in a process group of its own, which the listener
// ends as a whole: when the connection's rsync exits, whatever it left is
// killed, and on stop every group gets SIGTERM, then SIGKILL. The limits of
// the tree (rsyncd_config.h) bound them: a connection past max_connections
// running ones is answered rsync's "max connections" error and closed; one
// whose socket moves no data either way for io_timeout seconds is ended,
// and so is one that has moved less than a login's worth of bytes
// (kLoginBytes) and stays silent for login_timeout seconds. These are the
// daemon's only timeouts: rsync's own module timeout is not set, since it
// costs every session about 90 ms and does not see a client that has
// stopped reading (its keep-alive writes still succeed).
#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <linux/tcp.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <cstddef>
#include <map>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json/json.h>
#include <set>
#include <string>
#include <vector>

#include "appliance/activity/activity_store.h"
#include "appliance/activity/login_guard.h"
#include "appliance/activity/session_lines.h"
#include "appliance/cli/cli_support.h"
#include "appliance/shares/appliance_path.h"
#include "appliance/log/orba_log.h"
#include "appliance/rsyncd/late_libraries.h"
#include "appliance/rsyncd/own_folders.h"
#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/rsyncd/rsyncd_secrets.h"
#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/services/service_state.h"
#include "appliance/system/file_stamp.h"
#include "appliance/system/file_util.h"
#include "appliance/system/safe_name.h"
#include "appliance/system/tree_guard.h"
#include "appliance/users/user_db.h"
#include "appliance/system/port_number.h"

namespace {

const int kReadyFd = 3;
const int kLifelineFd = 4;
const int kEndConnectionsMs = 3000;
const int kStaleCheckMs = 60 * 1000;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reopen = 0;
int g_child_pipe = -1;  // written on SIGCHLD, so that poll wakes to reap
int g_child_wake = -1;  // its read end

// The NetBackup share's own folders and versions, as the settings were at
// the start.
struct Backup {
  bool known = false;  // the share has a folder
  bool versions = false;
  orba_versions::SessionConfig config;
  uid_t uid = 0;  // the owner of what the daemon stores
  gid_t gid = 0;
};
Backup g_backup;

void LogLine(int priority, const std::string& line) { orba_log::Log(priority, "%s", line.c_str()); }

// Makes the own folders of the accounts of the daemon's secrets file.
void MakeOwnFolders() {
  if (!g_backup.known || !g_backup.config.own_folders) return;
  (void)orba_services::MakeOwnFolders(
      g_backup.config.share_folder, g_backup.versions ? g_backup.config.versions_root : "",
      orba_services::SecretsAccounts(orba_services::kRsyncdSecrets), g_backup.uid, g_backup.gid,
      LogLine);
}

void OnStopSignal(int) { g_stop = 1; }
void OnHangup(int) { g_reopen = 1; }

void OnChild(int) {
  int saved = errno;
  char byte = 0;
  (void)!::write(g_child_pipe, &byte, 1);
  errno = saved;
}

struct Options {
  std::string root;
  int port = 0;
  std::string rsync = "/usr/bin/rsync";
  int ssh_port = 0;  // 0: no rsync over SSH
};

// Returns -1 to go on; otherwise the exit status after printing the help,
// the version or what is wrong with the command line.
int ParseOptions(int argc, char** argv, Options* options) {
  CLI::App app(
      "The process of the appliance's rsync daemon service: listens on 127.0.0.1 at PORT and,\n"
      "for each connection, refreshes the daemon's secrets file from the rsync accounts of\n"
      "the tree, then runs rsync --daemon on the connection. The service manager starts it.");
  orba_cli::SetUp(&app, "orba-rsyncd");
  std::string port;
  app.add_option("--root", options->root, "the appliance tree")
      ->type_name("DIR")
      ->required();
  app.add_option("--port", port, "the port to listen on, 1 to 65535")
      ->type_name("PORT")
      ->required();
  app.add_option("--rsync", options->rsync, "the rsync program (default: /usr/bin/rsync)")
      ->type_name("PROGRAM");
  std::string ssh_port;
  app.add_option("--ssh-port", ssh_port,
                 "also listen on 127.0.0.1 at SSH_PORT and run sshd on each connection "
                 "(rsync over SSH)")
      ->type_name("SSH_PORT");
  app.footer(
      "It writes one byte to file descriptor 3 (when open) once it listens. SIGTERM or\n"
      "SIGINT stops it: it ends the connections still running and exits. SIGHUP makes it\n"
      "reopen its log file.\n");
  const int status = orba_cli::Parse(&app, std::vector<std::string>(argv + 1, argv + argc));
  if (status >= 0) return status;
  if (!orba_ports::ParsePort(port, &options->port)) {
    std::fprintf(stderr, "orba-rsyncd: --port %s: %s (see 'orba-rsyncd --help')\n", port.c_str(),
                 orba_ports::kPortRule);
    return orba_cli::kUsageError;
  }
  if (!ssh_port.empty() && !orba_ports::ParsePort(ssh_port, &options->ssh_port)) {
    std::fprintf(stderr, "orba-rsyncd: --ssh-port %s: %s (see 'orba-rsyncd --help')\n",
                 ssh_port.c_str(), orba_ports::kPortRule);
    return orba_cli::kUsageError;
  }
  if (options->root.empty() || options->rsync.empty()) {
    std::fprintf(stderr, "orba-rsyncd: --root and --rsync need a value (see 'orba-rsyncd --help')\n");
    return orba_cli::kUsageError;
  }
  return -1;
}

void HandleSignals() {
  struct sigaction stop;
  std::memset(&stop, 0, sizeof stop);
  stop.sa_handler = OnStopSignal;  // no SA_RESTART: poll returns at once
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &stop, nullptr);
  struct sigaction hangup = stop;
  hangup.sa_handler = OnHangup;
  ::sigaction(SIGHUP, &hangup, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_child_pipe = fds[1];
    struct sigaction child;
    std::memset(&child, 0, sizeof child);
    child.sa_handler = OnChild;
    child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&child.sa_mask);
    ::sigaction(SIGCHLD, &child, nullptr);
    g_child_wake = fds[0];
  }
}

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Whether descriptor 3 came open: checked first thing, before the process
// opens files of its own that could take that number.
bool ReadyFdGiven() { return ::fcntl(kReadyFd, F_GETFD) >= 0; }

void TellReady(bool given) {
  if (!given) return;
  char byte = '1';
  if (::write(kReadyFd, &byte, 1) != 1) {
    // The owner stopped waiting; it learns of the listener from its pid.
  }
  ::close(kReadyFd);
}

// The owner's lifeline on fd 4, when it is a pipe; -1 when there is none.
int Lifeline() {
  struct stat st;
  if (::fstat(kLifelineFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  // Only the read end of a pipe is a lifeline: a write end that a starter
  // let slip through would read as "gone" as soon as its reader closes.
  const int flags = ::fcntl(kLifelineFd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return -1;
  ::fcntl(kLifelineFd, F_SETFD, FD_CLOEXEC);  // no connection's rsync inherits it
  return kLifelineFd;
}

// Makes a just-forked connection process the leader of its own process
// group, with the default signal dispositions, ended by the death signal
// when the listener dies without ending it (the program it becomes keeps
// that across exec; the service manager ends the rest of the listener's
// session). Exits when the listener is already gone.
void EnterConnectionProcess(pid_t listener) {
  struct sigaction defaults;
  std::memset(&defaults, 0, sizeof defaults);
  defaults.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::sigaction(sig, &defaults, nullptr);
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != listener) ::_exit(1);
}

// The connection as the standard input and output of the program to be.
void ServeOnStandardStreams(int connection) {
  if (::dup2(connection, 0) < 0 || ::dup2(connection, 1) < 0) ::_exit(1);
  ::close(connection);
}

// A file of the tree (path, under ORBA_ROOT) as the program to be finds it
// from the tree's folder given on the command line.
std::string InTree(const Options& options, const char* path) {
  return options.root + "/" + (path + std::strlen(ORBA_ROOT) + 1);
}

// In the connection's own process: refresh the secrets, then become rsync.
[[noreturn]] void ServeConnection(int connection, const Options& options, pid_t listener) {
  EnterConnectionProcess(listener);
  orba_services::SecretsRefresh refresh;
  std::string error;
  if (!orba_services::RefreshSecretsFile(orba_services::kRsyncdSecrets, &refresh, &error)) {
    orba_log::Log(LOG_ERR, "%s; connection refused", error.c_str());
    ::_exit(1);
  }
  if (refresh.skipped > 0) {
    orba_log::Log(LOG_WARNING, "%d rsync account(s) cannot log in (name or password unusable)",
                  refresh.skipped);
  }
  if (refresh.rewritten) MakeOwnFolders();  // an account may be new
  ServeOnStandardStreams(connection);
  // rsync's log file (rsyncd.conf names the descriptor): the listener's
  // pipe, which standard error is too.
  if (::dup2(STDERR_FILENO, orba_services::kRsyncLogFd) < 0) ::_exit(1);
  std::string config = "--config=" + InTree(options, orba_services::kRsyncdConfig);
  // A line for each transferred file too (counted for the activity record,
  // not logged).
  const std::string file_format =
      std::string("--log-file-format=") + orba_activity::kDaemonFileLineFormat;
  ::execl(options.rsync.c_str(), "rsync", "--daemon", config.c_str(), file_format.c_str(),
          "--dparam=transferlogging=yes", static_cast<char*>(nullptr));
  orba_log::Log(LOG_ERR, "cannot run %s: %s", options.rsync.c_str(), std::strerror(errno));
  ::_exit(127);
}

// The passwd and group files through which sshd knows the sandbox's users:
// each system user, mapped to the uid logins run as; on a root sandbox also
// root and sshd's own privilege separation user, as the system has them.
bool RefreshSshUsers(std::string* error) {
  std::vector<orba_users::User> users;
  if (orba_users::ListUsers(&users) != 0) {
    *error = "cannot read the user database";
    return false;
  }
  uid_t uid;
  gid_t gid;
  orba_services::SshLoginUser(&uid, &gid);
  std::string passwd, group;
  std::set<std::string> names;
  if (::geteuid() == 0) {
    char buffer[4096];
    for (const char* name : {"root", "sshd"}) {
      struct passwd entry, *found = nullptr;
      if (::getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        continue;
      passwd += std::string(found->pw_name) + ":x:" + std::to_string(found->pw_uid) + ":" +
                std::to_string(found->pw_gid) + "::" + found->pw_dir + ":/usr/sbin/nologin\n";
      names.insert(name);
    }
    group += "root:x:0:\n";
  }
  const std::string home = orba_paths::Absolute("/etc/orba/ssh_keys");
  if (home.find_first_of(":\r\n") != std::string::npos) {
    *error = "the tree's path cannot stand in a passwd file (it holds ':' or a line break)";
    return false;
  }
  for (const orba_users::User& user : users) {
    if (names.count(user.name) != 0) continue;
    // Written there, such a name could add or alter a passwd or group line
    // (the listener logs it: NoteUnusableSshNames).
    if (!orba_names::IsSafeName(user.name)) continue;
    names.insert(user.name);
    passwd += user.name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) +
              ":orba sandbox user:" + home + ":/bin/sh\n";
  }
  group += "orba:x:" + std::to_string(gid) + ":\n";
  for (const auto& file : {std::make_pair(orba_services::kSshPasswd, passwd),
                           std::make_pair(orba_services::kSshGroup, group)}) {
    klibc_internal::FileLock lock;
    if (lock.Acquire(file.first) != 0 ||
        orba_services::ReplaceRuntimeFile(file.first, file.second, 0644) != 0) {
      *error = std::string("cannot write ") + file.first + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The names of the user database that SSH cannot log in with, as the
// listener last logged them, and the database's stamp when it looked.
struct UnusableSshNames {
  klibc_internal::FileStamp stamp;
  std::set<std::string> names;
};

// In the listener, before an SSH connection: logs each user that
// RefreshSshUsers leaves out, once for each change of the database that
// changes who they are, never at every connection.
void NoteUnusableSshNames(UnusableSshNames* seen) {
  struct stat st;
  if (::stat(orba_users::kUserDatabasePath, &st) != 0) return;
  const klibc_internal::FileStamp stamp = klibc_internal::FileStamp::Of(st);
  if (stamp == seen->stamp) return;
  std::vector<orba_users::User> users;
  if (orba_users::ListUsers(&users) != 0) return;  // the connection says why
  seen->stamp = stamp;
  std::set<std::string> names;
  for (const orba_users::User& user : users) {
    if (!orba_names::IsSafeName(user.name)) names.insert(user.name);
  }
  if (names == seen->names) return;
  seen->names = names;
  for (const std::string& name : names) {
    orba_log::Log(LOG_WARNING, "rsync over SSH: the user \"%s\" cannot log in: a name that "
                  "SSH logs in with is %s", name.c_str(), orba_names::kSafeNameRule);
  }
}

// In an SSH connection's own process: refresh the users, then become sshd
// in inetd mode on the connection, with nss_wrapper in front of the
// system's user database.
[[noreturn]] void ServeSshConnection(int connection, const Options& options, pid_t listener) {
  EnterConnectionProcess(listener);
  std::string error;
  if (!RefreshSshUsers(&error)) {
    orba_log::Log(LOG_ERR, "rsync over SSH: %s; connection refused", error.c_str());
    ::_exit(1);
  }
  ServeOnStandardStreams(connection);
  const std::string config = InTree(options, orba_services::kSshdConfig);
  const std::string preload = std::string("LD_PRELOAD=") + ORBA_NSS_WRAPPER;
  const std::string passwd = "NSS_WRAPPER_PASSWD=" + InTree(options, orba_services::kSshPasswd);
  const std::string group = "NSS_WRAPPER_GROUP=" + InTree(options, orba_services::kSshGroup);
  const char* env[] = {preload.c_str(), passwd.c_str(), group.c_str(),
                       "PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  // -e: its lines go to standard error, which the listener reads and logs.
  ::execle(ORBA_SSHD, ORBA_SSHD, "-i", "-e", "-f", config.c_str(), static_cast<char*>(nullptr),
           env);
  orba_log::Log(LOG_ERR, "cannot run %s: %s", ORBA_SSHD, std::strerror(errno));
  ::_exit(127);
}

long long NowMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The bytes a socket has received and had acknowledged so far; false when
// the kernel does not say.
bool SocketTraffic(int fd, unsigned long long* total) {
  struct tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  *total = info.tcpi_bytes_received + info.tcpi_bytes_acked;
  return true;
}

// A running connection: the leader of its process group and the listener's
// copy of its socket, watched for progress.
struct Connection {
  int fd;
  unsigned long long traffic;
  long long last_progress_ms;
  long long ended_at_ms;  // when it was told to end for lack of progress; 0: not
  int log_fd;             // the read end of its standard error; -1 once closed
  std::string partial;    // a line of it not yet ended
  bool ssh;
  std::string account;    // who logged in, once its program said so
  long long since;        // when it was accepted (seconds since the epoch)
  // For the activity record:
  orba_activity::SessionLines lines;  // what its program's lines told
  std::string address;    // the client's
  int client_port = 0;
  int64_t started = 0;    // on the record's clock
  std::string cut;        // why the listener ended it; "" when it did not
};

// The client's address and port of an accepted connection.
void PeerOf(const sockaddr_in& peer, std::string* address, int* port) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  *address = text;
  *port = ntohs(peer.sin_port);
}

// The file in which the forced command of an SSH login leaves its
// direction and rsync's exit code, made by the listener for that login
// alone (by the client's port) and writable by the login's user.
std::string SshOutcomeFile(int client_port) {
  return std::string(orba_services::kSshSessionsFolder) + "/" + std::to_string(client_port);
}

// Beside it, the session's log: rsync's file lines and its byte count, in
// the daemon's file line format, which the forced command has rsync write.
std::string SshSessionLog(int client_port) { return SshOutcomeFile(client_port) + ".log"; }

// The level of a line of rsync or sshd, which say none: by its words.
int LevelOf(const std::string& text) {
  static const std::regex error("(^|[^a-z])(error|fatal|failed|refused|denied)([^a-z]|$)",
                                std::regex::icase);
  static const std::regex warning("(^|[^a-z])(warning|invalid|timeout|closed by)([^a-z]|$)",
                                  std::regex::icase);
  // A refused login is an ordinary event of a daemon on a network.
  if (text.compare(0, 11, "auth failed") == 0 || text.compare(0, 7, "Failed ") == 0)
    return LOG_WARNING;
  if (std::regex_search(text, error)) return LOG_ERR;
  if (std::regex_search(text, warning)) return LOG_WARNING;
  return LOG_INFO;
}

// rsync's own prefix, "YYYY/MM/DD hh:mm:ss [pid] ", taken off: the sink
// writes the time in UTC instead. *pid keeps the connection's when the
// line has none.
std::string WithoutRsyncPrefix(const std::string& line, long* pid) {
  static const std::regex prefix("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[([0-9]+)\\] ");
  std::smatch match;
  if (!std::regex_search(line, match, prefix)) return line;
  *pid = std::strtol(match[1].str().c_str(), nullptr, 10);
  return match.suffix().str();
}

// The account a line names as logged in, or "": rsync's "rsync to|on
// MODULE/PATH from USER@HOST (ADDRESS)", sshd's "Accepted publickey for USER
// from ...".
std::string LoggedInAccount(const std::string& text, bool ssh) {
  static const std::regex rsync("^rsync (to|on) \\S+ from ([^@ ]+)@");
  static const std::regex sshd("^Accepted \\S+ for (\\S+) from ");
  std::smatch match;
  if (ssh) return std::regex_search(text, match, sshd) ? match[1].str() : "";
  return std::regex_search(text, match, rsync) ? match[2].str() : "";
}

// A connection refused past the cap: it has been told so and is closed once
// the client has read that (it closes its end) or after kRefusalLingerMs,
// so that the client reads the message rather than a reset.
struct Refused {
  int fd;
  long long close_at;
};

class Listener {
 public:
  Listener(int socket, int ssh_socket, const Options& options,
           const orba_services::RsyncdLimits& limits)
      : socket_(socket), ssh_socket_(ssh_socket), options_(options), limits_(limits),
        settings_(orba_activity::ReadSettings()) {}

  // Opens the activity record and the login guard on it. Called once the
  // starter was told the ports accept, before the first connection is
  // taken: connections wait in the sockets' queues meanwhile, so opening
  // the record (about a millisecond) is not part of the start's wait.
  void OpenRecord() {
    std::string error;
    store_ = orba_activity::Store::Open(orba_activity::kActivityDatabase, &error);
    if (!store_) orba_log::Log(LOG_ERR, "%s; sessions are not recorded", error.c_str());
    guard_.reset(new orba_activity::LoginGuard(settings_, store_.get()));
  }

  // Serves until a stop signal or the end of the lifeline.
  void Run(int lifeline) {
    while (!g_stop) {
      if (g_reopen) {
        g_reopen = 0;
        orba_log::Reopen();
      }
      ReapConnections();
      CutStalled();
      NoteStaleAccounts();
      std::vector<pollfd> wait = {{socket_, POLLIN, 0}, {lifeline, POLLIN, 0},
                                  {g_child_wake, POLLIN, 0}, {ssh_socket_, POLLIN, 0}};
      for (const Refused& refused : refused_) wait.push_back({refused.fd, POLLIN, 0});
      const size_t logs_at = wait.size();
      std::vector<pid_t> log_owners;
      for (const auto& entry : connections_) {
        if (entry.second.log_fd < 0) continue;
        wait.push_back({entry.second.log_fd, POLLIN, 0});
        log_owners.push_back(entry.first);
      }
      // Wakes at least each second to look at the connections' progress.
      int ready = ::poll(wait.data(), wait.size(), 1000);
      if (ready <= 0 || g_stop) continue;
      if (wait[1].revents != 0) {
        orba_log::Log(LOG_INFO, "the service manager is gone; stopping");
        break;
      }
      if (wait[2].revents != 0) {
        char sink[64];
        while (::read(g_child_wake, sink, sizeof sink) > 0) {
        }
      }
      DrainRefused(wait, 4);
      for (size_t i = 0; i < log_owners.size(); ++i) {
        if (wait[logs_at + i].revents == 0) continue;
        auto it = connections_.find(log_owners[i]);
        if (it != connections_.end()) ReadLog(it->first, &it->second);
      }
      if (wait[0].revents & POLLIN) AcceptOne(socket_);
      if (wait[3].revents & POLLIN) AcceptOne(ssh_socket_);
    }
    for (const Refused& refused : refused_) ::close(refused.fd);
    refused_.clear();
  }

  // Publishes what runs (orba_services::kListenerState) for the service's
  // live state: this process, its ports and its connections. Written
  // whole, by a rename, at each change.
  void PublishState() {
    Json::Value state;
    state["pid"] = static_cast<Json::Int64>(::getpid());
    state["started"] = static_cast<Json::Int64>(started_);
    state["daemon_port"] = options_.port;
    state["ssh_port"] = options_.ssh_port;
    state["max_connections"] = limits_.max_connections;
    Json::Value list(Json::arrayValue);
    for (const auto& entry : connections_) {
      Json::Value connection;
      connection["pid"] = static_cast<Json::Int64>(entry.first);
      connection["kind"] = entry.second.ssh ? "ssh" : "daemon";
      connection["account"] = entry.second.account;
      connection["since"] = static_cast<Json::Int64>(entry.second.since);
      list.append(connection);
    }
    state["connections"] = list;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    if (orba_services::ReplaceRuntimeFile(orba_services::kListenerState,
                                          Json::writeString(writer, state) + "\n", 0644) != 0 &&
        !state_failed_) {
      orba_log::Log(LOG_WARNING, "cannot write %s: %s", orba_services::kListenerState,
                    std::strerror(errno));
      state_failed_ = true;
    }
  }

  // Ends every connection's process group: SIGTERM, then SIGKILL to what is
  // left after kEndConnectionsMs.
  void EndConnections() {
    for (auto& connection : connections_) {
      ::kill(-connection.first, SIGTERM);
      if (connection.second.cut.empty()) connection.second.cut = "the service stopped";
    }
    long long deadline = NowMs() + kEndConnectionsMs;
    while (!connections_.empty() && NowMs() < deadline) {
      ::usleep(20 * 1000);
      ReapConnections();
    }
    for (const auto& connection : connections_) ::kill(-connection.first, SIGKILL);
    while (!connections_.empty()) {
      if (!ReapOne(/*block=*/true)) break;
    }
    // A version cut short is removed at the next start.
    if (taker_ > 0) {
      ::kill(-taker_, SIGKILL);
      ::waitpid(taker_, nullptr, 0);
      taker_ = 0;
    }
  }

  // What follows the end of a backup session: versions of what it changed.
  // Kept to one call, so that other work at a session's end joins it here.
  void SessionEnded() { StartTaker(); }

 private:
  // Reaps one exited child, first killing what is left of its process
  // group while its zombie still holds the group's id. Returns false when
  // there was none.
  bool ReapOne(bool block) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_ALL, 0, &info, flags) != 0 || info.si_pid <= 0) return false;
    pid_t pid = info.si_pid;
    auto it = connections_.find(pid);
    const bool session = it != connections_.end();
    if (session) {
      ::kill(-pid, SIGKILL);
      CloseLog(pid, &it->second);
      Finish(&it->second, info);
      ::close(it->second.fd);
      connections_.erase(it);
      changed_ = true;
    }
    ::waitpid(pid, nullptr, 0);
    if (pid == taker_) {
      taker_ = 0;
      StartTaker();  // markers left while it ran
    }
    if (session) SessionEnded();
    return true;
  }

  // Starts the process that takes the pending versions, unless one runs or
  // none is pending. It runs in a process group of its own, beside the
  // connections, and ends with the listener.
  void StartTaker() {
    if (taker_ > 0 || !g_backup.known || !g_backup.versions ||
        !orba_versions::HasPending(g_backup.config))
      return;
    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      EnterConnectionProcess(self);
      ::close(socket_);
      if (ssh_socket_ >= 0) ::close(ssh_socket_);
      for (const Refused& refused : refused_) ::close(refused.fd);
      for (const auto& running : connections_) ::close(running.second.fd);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      orba_versions::TakePending(g_backup.config, LogLine);
      ::_exit(0);
    }
    if (pid < 0) {
      orba_log::Log(LOG_ERR, "versions: cannot fork to take a version: %s", std::strerror(errno));
      return;
    }
    ::setpgid(pid, pid);
    taker_ = pid;
  }

  void ReapConnections() {
    while (ReapOne(/*block=*/false)) {
    }
    if (changed_) {
      changed_ = false;
      PublishState();
    }
  }

  // Logs each whole line that the connection's program wrote, under its
  // name and process id, in the tree's one format; notes who logged in.
  void LogLines(pid_t pid, Connection* connection, bool flush) {
    size_t start = 0;
    for (size_t end; (end = connection->partial.find('\n', start)) != std::string::npos ||
                     (flush && start < connection->partial.size());
         start = end + 1) {
      if (end == std::string::npos) end = connection->partial.size();
      std::string line = connection->partial.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      long line_pid = pid;
      // The record's reading; a transferred file's line is counted only.
      if (!(connection->ssh ? connection->lines.SshLine(line) : connection->lines.DaemonLine(line)))
        continue;
      if (!connection->ssh) line = WithoutRsyncPrefix(line, &line_pid);
      orba_log::WriteAs(LevelOf(line), connection->ssh ? "sshd" : "rsync", line_pid, line);
      if (connection->account.empty()) {
        connection->account = LoggedInAccount(line, connection->ssh);
        if (!connection->account.empty()) changed_ = true;
      }
    }
    connection->partial.erase(0, std::min(start, connection->partial.size()));
    if (connection->partial.size() > kMaxLogLine) {  // a line without end: logged in parts
      connection->partial += '\n';
      LogLines(pid, connection, false);
    }
  }

  // Reads what the connection's program wrote to its standard error.
  void ReadLog(pid_t pid, Connection* connection) {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(connection->log_fd, buffer, sizeof buffer);
      if (n > 0) {
        connection->partial.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {  // every writer is gone
        LogLines(pid, connection, true);
        ::close(connection->log_fd);
        connection->log_fd = -1;
        break;
      }
      LogLines(pid, connection, false);
      break;
    }
    if (changed_) {
      changed_ = false;
      PublishState();
    }
  }

  // What is left to read of an ended connection's standard error, then its
  // end. Its processes are gone, so the pipe ends.
  void CloseLog(pid_t pid, Connection* connection) {
    if (connection->log_fd < 0) return;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(connection->log_fd, buffer, sizeof buffer)) > 0)
      connection->partial.append(buffer, static_cast<size_t>(n));
    LogLines(pid, connection, true);
    ::close(connection->log_fd);
    connection->log_fd = -1;
  }

  // Ends the connections whose sockets moved no data for io_timeout.
  void CutStalled() {
    long long now = NowMs();
    for (auto& entry : connections_) {
      Connection& connection = entry.second;
      unsigned long long traffic = 0;
      if (!SocketTraffic(connection.fd, &traffic)) continue;
      // A few bytes are rsync's keep-alives to a client that reads nothing.
      if (connection.ended_at_ms != 0) {
        if (now - connection.ended_at_ms >= kEndConnectionsMs) ::kill(-entry.first, SIGKILL);
      } else if (traffic > connection.traffic + kKeepAliveBytes) {
        connection.traffic = traffic;
        connection.last_progress_ms = now;
      } else if (now - connection.last_progress_ms >=
                 (connection.traffic < kLoginBytes ? limits_.login_timeout
                                                   : limits_.io_timeout) * 1000LL) {
        orba_log::Log(LOG_WARNING, "connection (process %d) moved no data for %d s; ending it",
                      static_cast<int>(entry.first),
                      connection.traffic < kLoginBytes ? limits_.login_timeout
                                                       : limits_.io_timeout);
        ::kill(-entry.first, SIGTERM);
        connection.cut = "no data moved for " +
                         std::to_string(connection.traffic < kLoginBytes ? limits_.login_timeout
                                                                         : limits_.io_timeout) +
                         " s";
        connection.ended_at_ms = now;
      }
    }
  }

  // Accepts a connection on listening, rsync's daemon protocol or SSH.
  void AcceptOne(int listening) {
    const bool ssh = listening == ssh_socket_;
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t peer_length = sizeof peer;
    int connection = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                               SOCK_CLOEXEC);
    if (connection < 0) return;
    // rsync's daemon protocol answers in small messages, a few of them in a
    // row: held back for the acknowledgement of the one before (which the
    // client delays), each such row cost a session 40 ms. rsync writes its
    // data in large blocks, so bulk transfers go as they did.
    if (!ssh) {
      const int on = 1;
      (void)::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    std::string address;
    int client_port = 0;
    PeerOf(peer, &address, &client_port);
    const int64_t now = orba_activity::Now();
    // An address blocked for guessing gets no rsync and no sshd.
    int64_t until = 0;
    if (guard_->Refused(address, now, &until)) {
      if (ssh) {
        ::close(connection);
      } else {
        Refuse(connection, "@ERROR: too many failed logins from " + address +
                               "; refused until " + orba_activity::UtcText(until));
      }
      return;
    }
    ReapConnections();
    if (static_cast<int>(connections_.size()) >= limits_.max_connections) {
      if (ssh) ::close(connection);  // sshd's own refusal needs sshd: just close
      else Refuse(connection, "@ERROR: max connections (" +
                                  std::to_string(limits_.max_connections) +
                                  ") reached -- try again later");
      if (NowMs() - last_refusal_log_ > 10000) {
        orba_log::Log(LOG_WARNING, "%d connections run; refusing more (max_connections)",
                      limits_.max_connections);
        last_refusal_log_ = NowMs();
      }
      orba_activity::Session refused;
      refused.path = ssh ? "ssh" : "daemon";
      refused.address = address;
      refused.started = refused.ended = now;
      refused.result = orba_activity::kResultRefused;
      refused.cause = "max connections (" + std::to_string(limits_.max_connections) + ") reached";
      Record(refused);
      return;
    }
    if (ssh) NoteUnusableSshNames(&unusable_ssh_names_);
    if (ssh) PrepareSshOutcome(client_port);
    int log_pipe[2] = {-1, -1};
    if (::pipe2(log_pipe, O_CLOEXEC) != 0) {
      orba_log::Log(LOG_ERR, "cannot make a pipe for a connection: %s", std::strerror(errno));
      ::close(connection);
      return;
    }
    const pid_t self = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Its program's lines (rsync's log file is its standard error) reach
      // the listener, which logs them in the tree's one format.
      ::close(log_pipe[0]);
      if (::dup2(log_pipe[1], STDERR_FILENO) < 0) ::_exit(1);
      ::close(log_pipe[1]);
      ::close(socket_);
      if (ssh_socket_ >= 0) ::close(ssh_socket_);
      for (const Refused& refused : refused_) ::close(refused.fd);
      for (const auto& running : connections_) {
        ::close(running.second.fd);
        if (running.second.log_fd >= 0) ::close(running.second.log_fd);
      }
      if (ssh) ServeSshConnection(connection, options_, self);
      ServeConnection(connection, options_, self);
    }
    ::close(log_pipe[1]);
    if (pid < 0) {
      orba_log::Log(LOG_ERR, "cannot fork for a connection: %s", std::strerror(errno));
      ::close(log_pipe[0]);
      ::close(connection);
      return;
    }
    ::setpgid(pid, pid);  // also here, so no signal to the group can come too early
    ::fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);
    unsigned long long traffic = 0;
    (void)SocketTraffic(connection, &traffic);
    Connection& entry = connections_[pid];
    entry.fd = connection;
    entry.traffic = traffic;
    entry.last_progress_ms = NowMs();
    entry.ended_at_ms = 0;
    entry.log_fd = log_pipe[0];
    entry.ssh = ssh;
    entry.since = static_cast<long long>(::time(nullptr));
    entry.address = address;
    entry.client_port = client_port;
    entry.started = now;
    PublishState();
  }

  // The outcome file and the session log of an SSH login from client_port,
  // empty, for the login's user alone.
  void PrepareSshOutcome(int client_port) {
    PrepareSshFile(SshOutcomeFile(client_port), "its outcome is");
    PrepareSshFile(SshSessionLog(client_port), "its file count is");
  }

  void PrepareSshFile(const std::string& path, const char* lost) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    uid_t uid;
    gid_t gid;
    orba_services::SshLoginUser(&uid, &gid);
    if (::geteuid() == 0 && ::fchown(fd, uid, gid) != 0)
      orba_log::Log(LOG_WARNING, "cannot give %s to the SSH login user: %s; %s not recorded",
                    path.c_str(), std::strerror(errno), lost);
    ::close(fd);
  }

  // Records the session of a connection whose process has exited (info),
  // once its program's lines are all read.
  void Finish(Connection* connection, const siginfo_t& info) {
    const orba_activity::SessionLines& lines = connection->lines;
    orba_activity::Session session;
    session.path = connection->ssh ? "ssh" : "daemon";
    session.account = lines.account;
    session.address = connection->address;
    session.started = connection->started;
    session.ended = orba_activity::Now();
    session.direction = lines.direction;
    const bool exited = info.si_code == CLD_EXITED;
    int exit_code = exited ? info.si_status : -1;
    if (connection->ssh) {
      // The forced command leaves "<direction> <rsync's exit code>".
      const std::string outcome_file = SshOutcomeFile(connection->client_port);
      std::string outcome;
      if (klibc_internal::ReadWholeFile(outcome_file.c_str(), &outcome) == 0 && !outcome.empty()) {
        char direction[16] = "";
        int code = -1;
        if (std::sscanf(outcome.c_str(), "%15s %d", direction, &code) == 2) {
          session.direction = std::strcmp(direction, "none") == 0 ? "" : direction;
          exit_code = code;
        }
      } else if (lines.logged_in) {
        exit_code = -1;  // sshd's own status is not rsync's
      }
      ::unlink(outcome_file.c_str());
      unsigned long long received = 0, sent = 0;
      struct tcp_info tcp;
      std::memset(&tcp, 0, sizeof tcp);
      socklen_t length = sizeof tcp;
      if (::getsockopt(connection->fd, IPPROTO_TCP, TCP_INFO, &tcp, &length) == 0) {
        received = tcp.tcpi_bytes_received;
        sent = tcp.tcpi_bytes_acked;
      }
      // rsync's own lines, as the daemon's are read: the files of the
      // session's direction and its byte count. A session whose rsync wrote
      // none (it did not run, or a client's own --log-file took its log) has
      // no count, and the connection's bytes.
      orba_activity::SessionLines counted;
      counted.direction = session.direction;
      bool logged = false;
      const std::string session_log = SshSessionLog(connection->client_port);
      const int log_fd = ::open(session_log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (FILE* log = log_fd >= 0 ? ::fdopen(log_fd, "r") : nullptr) {
        char* line = nullptr;
        size_t size = 0;
        for (ssize_t length; (length = ::getline(&line, &size, log)) > 0;) {
          logged = true;
          counted.DaemonLine(std::string(line, static_cast<size_t>(length) -
                                                   (line[length - 1] == '\n' ? 1 : 0)));
        }
        std::free(line);
        std::fclose(log);
      } else if (log_fd >= 0) {
        ::close(log_fd);
      }
      ::unlink(session_log.c_str());
      session.bytes = counted.bytes >= 0 ? counted.bytes
                      : static_cast<int64_t>(session.direction == "restore" ? sent : received);
      session.files = session.direction.empty() ? 0 : logged ? counted.files : -1;
    } else {
      session.files = lines.direction.empty() ? 0 : lines.files;
      session.bytes = lines.bytes >= 0 ? lines.bytes : 0;
    }
    session.exit_code = exit_code;
    if (!connection->cut.empty()) {
      session.result = orba_activity::kResultCut;
      session.cause = connection->cut;
    } else if (!exited && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
      session.result = orba_activity::kResultCut;
      session.cause = std::string("killed by signal ") + ::strsignal(info.si_status);
    } else if (lines.login_failed && !lines.logged_in) {
      session.result = orba_activity::kResultLoginFailed;
      session.cause = lines.failure;
    } else if (exit_code == kRsyncTimeout || exit_code == kRsyncConnectTimeout) {
      // rsync's own timeout ended it: cut, as the listener's would.
      session.result = orba_activity::kResultCut;
      session.cause = !lines.failure.empty() ? lines.failure : "rsync's timeout";
    } else if (exit_code == 0 || (connection->ssh && !lines.logged_in && exited)) {
      // An SSH connection that never tried to log in ended as it began.
      session.result = orba_activity::kResultOk;
    } else {
      session.result = orba_activity::kResultFailed;
      session.cause = !lines.failure.empty() ? lines.failure
                      : exit_code >= 0 ? "rsync exited with code " + std::to_string(exit_code)
                                       : "the session ended before rsync did";
    }
    if (session.result == orba_activity::kResultLoginFailed) {
      orba_activity::Block block;
      if (guard_->Failed(session.address, session.ended, &block)) {
        orba_log::Log(LOG_WARNING, "%s failed to log in too often; refusing it until %s "
                      "(block %d in a row)", session.address.c_str(),
                      orba_activity::UtcText(block.until).c_str(), block.level);
      }
    }
    Record(session);
  }

  void Record(const orba_activity::Session& session) {
    if (!store_) return;
    std::string error;
    if (!store_->Record(session, settings_, &error))
      orba_log::Log(LOG_ERR, "%s; a session of %s is not recorded", error.c_str(),
                    session.address.c_str());
  }

  // Logs each account once when it becomes stale (its last good backup is
  // older than its expected interval).
  void NoteStaleAccounts() {
    if (!store_ || NowMs() - last_stale_check_ms_ < kStaleCheckMs) return;
    last_stale_check_ms_ = NowMs();
    const orba_activity::Settings settings = orba_activity::ReadSettings();
    std::vector<orba_activity::AccountActivity> accounts;
    std::string error;
    if (!store_->Accounts(settings, orba_activity::Now(), {}, &accounts, &error)) return;
    for (const orba_activity::AccountActivity& account : accounts) {
      if (!account.stale || !store_->NoteStale(account.account, account.last_backup)) continue;
      orba_log::Log(LOG_WARNING, "account %s is stale: its last good backup ended %s, more "
                    "than %lld h ago", account.account.c_str(),
                    orba_activity::UtcText(account.last_backup).c_str(),
                    static_cast<long long>(account.stale_after / 3600));
    }
  }

  // Answers as rsync's daemon does when it refuses a connection: its
  // greeting, then the error line (error starts with "@ERROR: ").
  void Refuse(int connection, const std::string& error) {
    if (refused_.size() >= kMaxRefused) {
      ::close(connection);
      return;
    }
    const std::string message = "@RSYNCD: 30.0\n" + error + "\n";
    ::fcntl(connection, F_SETFL, O_NONBLOCK);
    (void)::send(connection, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(connection, SHUT_WR);
    refused_.push_back(Refused{connection, NowMs() + kRefusalLingerMs});
  }

  // Reads and drops what refused clients still send; closes those that have
  // closed their end or had their time.
  void DrainRefused(const std::vector<pollfd>& wait, size_t first) {
    long long now = NowMs();
    std::vector<Refused> kept;
    for (size_t i = 0; i < refused_.size(); ++i) {
      Refused refused = refused_[i];
      bool done = now >= refused.close_at;
      if (!done && first + i < wait.size() && wait[first + i].revents != 0) {
        char sink[512];
        ssize_t n = ::recv(refused.fd, sink, sizeof sink, 0);
        done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (done) ::close(refused.fd);
      else kept.push_back(refused);
    }
    refused_.swap(kept);
  }

  static const size_t kMaxRefused = 64;
  static const size_t kMaxLogLine = 4096;
  static const int kRsyncTimeout = 30;  // rsync's exit codes of its timeouts
  static const int kRsyncConnectTimeout = 35;
  static const int kRefusalLingerMs = 2000;
  static const unsigned long long kKeepAliveBytes = 256;
  // Fewer bytes than this, both ways, and the connection is still at its
  // login (greetings, module name, challenge and response are a few hundred).
  static const unsigned long long kLoginBytes = 1024;

  int socket_;
  int ssh_socket_;  // -1 without rsync over SSH
  const Options& options_;
  const orba_services::RsyncdLimits limits_;
  std::map<pid_t, Connection> connections_;  // by process group leader
  pid_t taker_ = 0;  // the process taking versions, 0 when none runs
  std::vector<Refused> refused_;
  long long last_refusal_log_ = -100000;
  UnusableSshNames unusable_ssh_names_;
  const long long started_ = static_cast<long long>(::time(nullptr));
  bool changed_ = false;       // a connection came, went or logged in: publish
  bool state_failed_ = false;  // the state file could not be written (said once)
  orba_activity::Settings settings_;
  std::unique_ptr<orba_activity::Store> store_;  // null: sessions are not recorded
  std::unique_ptr<orba_activity::LoginGuard> guard_;
  long long last_stale_check_ms_ = -kStaleCheckMs;
};

}  // namespace

// On a root sandbox SSH logins run as an unprivileged user, who must be able
// to pass through every folder above the tree to read its key files and
// reach NetBackup. A tree under a private home would refuse every login
// without a word, so that is said once at the start.
static void WarnWhenTreeUnreachable() {
  if (::geteuid() != 0) return;
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) == nullptr) return;
  std::string path = here;
  while (!path.empty()) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
      orba_log::Log(LOG_WARNING, "rsync over SSH logins run as an unprivileged user, who cannot "
                    "pass through %s (mode %03o): make it searchable (chmod o+x) or move the "
                    "tree, else every SSH login fails", path.c_str(),
                    static_cast<unsigned>(st.st_mode & 0777));
      return;
    }
    size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
}

int main(int argc, char** argv) {
  // What descriptors 3 and 4 are is decided before this process opens any
  // of its own, which could land there when the starter gave none.
  const bool ready_fd_given = ReadyFdGiven();
  const int lifeline = Lifeline();
  orba_services::StartLoadingLateLibraries();
  orba_log::Options log;
  log.program = "orba-rsyncd";
  (void)orba_log::Open(log, nullptr);  // standard error only, until the tree is known
  Options options;
  const int status = ParseOptions(argc, argv, &options);
  if (status >= 0) return status;
  if (::chdir(options.root.c_str()) != 0) {
    orba_log::Log(LOG_ERR, "cannot enter %s: %s", options.root.c_str(), std::strerror(errno));
    return 1;
  }
  std::string unsafe;
  if (!orba_tree::CheckRootTree(".", &unsafe)) {
    orba_log::Log(LOG_ERR, "refusing the tree %s: %s", options.root.c_str(), unsafe.c_str());
    return 1;
  }
  log.file = orba_services::kRsyncdLog;
  std::string log_error;
  if (!orba_log::Open(log, &log_error)) {
    // rsync and sshd open the same file by its name: not through a link.
    orba_log::Log(LOG_ERR, "%s", log_error.c_str());
    struct stat st;
    if (::lstat(orba_services::kRsyncdLog, &st) == 0) return 1;
  }
  HandleSignals();
  (void)orba_services::RemoveStaleSecretCopies(orba_services::kRsyncdSecrets);
  const orba_services::RsyncdLimits limits = orba_services::ReadRsyncdLimits();
  int socket = Listen(options.port);
  if (socket < 0) {
    orba_log::Log(LOG_ERR, "cannot listen on 127.0.0.1:%d: %s", options.port, std::strerror(errno));
    return 1;
  }
  int ssh_socket = -1;
  if (options.ssh_port != 0) {
    // sshd's privilege separation needs its empty folder, which Debian's
    // own sshd service makes at its start.
    if (::geteuid() == 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
      orba_log::Log(LOG_WARNING, "cannot create /run/sshd, which sshd needs: %s",
                    std::strerror(errno));
    ssh_socket = Listen(options.ssh_port);
    if (ssh_socket < 0) {
      const int err = errno;
      orba_log::Log(LOG_ERR, "cannot listen on 127.0.0.1:%d for rsync over SSH (the stored "
                    "rsync_sshd_port): %s%s", options.ssh_port, std::strerror(err),
                    err == EACCES ? " (a port below 1024 needs root)"
                    : err == EADDRINUSE ? " (another program holds it)" : "");
      ::close(socket);
      return 1;
    }
  }
  orba_log::Log(LOG_INFO, "listening on 127.0.0.1:%d; at most %d connections, %d s without data ends one",
                options.port, limits.max_connections, limits.io_timeout);
  if (ssh_socket >= 0) {
    orba_log::Log(LOG_INFO, "rsync over SSH on 127.0.0.1:%d", options.ssh_port);
    WarnWhenTreeUnreachable();
  }
  g_backup.known = orba_services::CurrentSessionConfig(&g_backup.config, &g_backup.versions);
  if (::geteuid() == 0) {
    orba_services::UnprivilegedUser(&g_backup.uid, &g_backup.gid);
  } else {
    g_backup.uid = ::geteuid();
    g_backup.gid = ::getegid();
  }
  if (g_backup.known)
    orba_log::Log(LOG_INFO, "%s; %s", g_backup.config.own_folders
                  ? "each account logs in to its own folder of NetBackup"
                  : "every account shares NetBackup",
                  g_backup.versions ? ("versions on, kept in " + g_backup.config.versions_root).c_str()
                                    : "versions off");
  MakeOwnFolders();
  if (g_backup.known && g_backup.versions) orba_versions::RecoverSessions(g_backup.config, LogLine);
  Listener listener(socket, ssh_socket, options, limits);
  listener.PublishState();
  TellReady(ready_fd_given);
  // The first connection waits in the socket's queue until both libraries
  // are in; a package whose own dependencies cannot be loaded leaves the
  // listener nothing sound to serve with, so it ends, and supervision
  // reports and retries it as any listener that ends.
  std::string load_error;
  if (!orba_services::FinishLoadingLateLibraries(&load_error)) {
    orba_log::Log(LOG_ERR, "%s", load_error.c_str());
    ::unlink(orba_services::kListenerState);
    return 1;
  }
  listener.OpenRecord();
  listener.SessionEnded();  // what a stop left pending
  listener.Run(lifeline);
  ::close(socket);
  if (ssh_socket >= 0) ::close(ssh_socket);
  listener.EndConnections();
  ::unlink(orba_services::kListenerState);
  orba_log::Log(LOG_INFO, "stopped");
  return 0;
}
