// orba-rsyncd: the process of the "rsyncd" service. It listens on
// 127.0.0.1 at the daemon port and, for each connection, refreshes the
// daemon's secrets file from the account store and then runs Debian's rsync
// in daemon mode on that connection (as inetd would), so that every login is
// checked against the accounts as they are at that moment.
//
//   orba-rsyncd --root <tree> --port <port> [--rsync <rsync program>]
//
// Its lines go through the log sink (orba_log.h): to the daemon's log file
// (also its standard error, as the service manager opens it) and to the
// system logger where one runs.
//
// It writes one byte to file descriptor 3 (when open) once it listens. On
// SIGTERM or SIGINT it stops listening, ends the connections still running
// and exits. On SIGHUP it reopens its log file (after logrotate moved it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "appliance/cli/cli_support.h"
#include "appliance/log/orba_log.h"
#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/rsyncd/rsyncd_secrets.h"
#include "appliance/system/port_number.h"

namespace {

const int kReadyFd = 3;
const int kEndConnectionsMs = 3000;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reopen = 0;

void OnStopSignal(int) { g_stop = 1; }
void OnHangup(int) { g_reopen = 1; }

struct Options {
  std::string root;
  int port = 0;
  std::string rsync = "/usr/bin/rsync";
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
  app.footer(
      "It writes one byte to file descriptor 3 (when open) once it listens. SIGTERM, SIGINT\n"
      "or SIGHUP stops it: it ends the connections still running and exits.\n");
  const int status = orba_cli::Parse(&app, std::vector<std::string>(argv + 1, argv + argc));
  if (status >= 0) return status;
  if (!orba_ports::ParsePort(port, &options->port)) {
    std::fprintf(stderr, "orba-rsyncd: --port %s: %s (see 'orba-rsyncd --help')\n", port.c_str(),
                 orba_ports::kPortRule);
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
  (void)::write(kReadyFd, &byte, 1);
  ::close(kReadyFd);
}

// In the connection's own process: refresh the secrets, then become rsync.
// It ends with the listener, however the listener ends (rsync keeps the
// death signal across exec), so no connection outlives the service.
[[noreturn]] void ServeConnection(int connection, const Options& options, pid_t listener) {
  struct sigaction defaults;
  std::memset(&defaults, 0, sizeof defaults);
  defaults.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(sig, &defaults, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != listener) ::_exit(1);  // the listener is already gone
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
  if (::dup2(connection, 0) < 0 || ::dup2(connection, 1) < 0) ::_exit(1);
  ::close(connection);
  std::string config = std::string("--config=") + options.root + "/" +
                       (orba_services::kRsyncdConfig + std::strlen(ORBA_ROOT) + 1);
  ::execl(options.rsync.c_str(), "rsync", "--daemon", config.c_str(), static_cast<char*>(nullptr));
  orba_log::Log(LOG_ERR, "cannot run %s: %s", options.rsync.c_str(), std::strerror(errno));
  ::_exit(127);
}

void ReapConnections(std::set<pid_t>* connections) {
  for (;;) {
    pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid <= 0) return;
    connections->erase(pid);
  }
}

void AcceptOne(int listener, const Options& options, std::set<pid_t>* connections) {
  int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  const pid_t self = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(listener);
    ServeConnection(connection, options, self);
  }
  if (pid < 0) orba_log::Log(LOG_ERR, "cannot fork for a connection: %s", std::strerror(errno));
  else connections->insert(pid);
  ::close(connection);
}

void EndConnections(std::set<pid_t>* connections) {
  for (pid_t pid : *connections) ::kill(pid, SIGTERM);
  for (int waited = 0; !connections->empty() && waited < kEndConnectionsMs; waited += 20) {
    ::usleep(20 * 1000);
    ReapConnections(connections);
  }
  for (pid_t pid : *connections) ::kill(pid, SIGKILL);
  while (!connections->empty()) {
    pid_t pid = ::waitpid(-1, nullptr, 0);
    if (pid < 0) break;
    connections->erase(pid);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool ready_fd_given = ReadyFdGiven();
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
  log.file = orba_services::kRsyncdLog;
  std::string log_error;
  if (!orba_log::Open(log, &log_error)) orba_log::Log(LOG_ERR, "%s", log_error.c_str());
  HandleSignals();
  (void)orba_services::RemoveStaleSecretCopies(orba_services::kRsyncdSecrets);
  int listener = Listen(options.port);
  if (listener < 0) {
    orba_log::Log(LOG_ERR, "cannot listen on 127.0.0.1:%d: %s", options.port, std::strerror(errno));
    return 1;
  }
  orba_log::Log(LOG_INFO, "listening on 127.0.0.1:%d", options.port);
  TellReady(ready_fd_given);
  std::set<pid_t> connections;
  while (!g_stop) {
    if (g_reopen) {
      g_reopen = 0;
      orba_log::Reopen();
    }
    ReapConnections(&connections);
    struct pollfd wait = {listener, POLLIN, 0};
    if (::poll(&wait, 1, 250) == 1 && !g_stop) AcceptOne(listener, options, &connections);
  }
  ::close(listener);
  EndConnections(&connections);
  orba_log::Log(LOG_INFO, "stopped");
  return 0;
}
