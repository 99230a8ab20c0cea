// orba-rsyncd: the process of the "rsyncd" service. It listens on
// 127.0.0.1 at the daemon port and, for each connection, refreshes the
// daemon's secrets file from the account store and then runs Debian's rsync
// in daemon mode on that connection (as inetd would), so that every login is
// checked against the accounts as they are at that moment.
//
//   orba-rsyncd --root <tree> --port <port> [--rsync <rsync program>]
//
// It writes one byte to file descriptor 3 (when open) once it listens. On
// SIGTERM, SIGINT or SIGHUP it stops listening, ends the connections still
// running and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/rsyncd/rsyncd_secrets.h"

namespace {

const int kReadyFd = 3;
const int kEndConnectionsMs = 3000;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char when[32];
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  ::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
  char body[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(body, sizeof body, format, args);
  va_end(args);
  std::fprintf(stderr, "%s [%d] orba-rsyncd: %s\n", when, static_cast<int>(::getpid()), body);
  std::fflush(stderr);
}

struct Options {
  std::string root;
  int port = 0;
  std::string rsync = "/usr/bin/rsync";
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--root") options->root = argv[i + 1];
    else if (name == "--port") options->port = std::atoi(argv[i + 1]);
    else if (name == "--rsync") options->rsync = argv[i + 1];
    else return false;
  }
  return argc % 2 == 1 && !options->root.empty() && options->port >= 1 && options->port <= 65535;
}

void HandleSignals() {
  struct sigaction stop;
  std::memset(&stop, 0, sizeof stop);
  stop.sa_handler = OnStopSignal;  // no SA_RESTART: poll returns at once
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &stop, nullptr);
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

void TellReady() {
  char byte = '1';
  if (::write(kReadyFd, &byte, 1) == 1 || errno != EBADF) ::close(kReadyFd);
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
    Log("%s; connection refused", error.c_str());
    ::_exit(1);
  }
  if (refresh.skipped > 0)
    Log("%d rsync account(s) cannot log in (name or password unusable)", refresh.skipped);
  if (::dup2(connection, 0) < 0 || ::dup2(connection, 1) < 0) ::_exit(1);
  ::close(connection);
  std::string config = std::string("--config=") + options.root + "/" +
                       (orba_services::kRsyncdConfig + std::strlen(ORBA_ROOT) + 1);
  ::execl(options.rsync.c_str(), "rsync", "--daemon", config.c_str(), static_cast<char*>(nullptr));
  Log("cannot run %s: %s", options.rsync.c_str(), std::strerror(errno));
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
  if (pid < 0) Log("cannot fork for a connection: %s", std::strerror(errno));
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
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: orba-rsyncd --root <tree> --port <port> [--rsync <program>]\n");
    return 2;
  }
  if (::chdir(options.root.c_str()) != 0) {
    Log("cannot enter %s: %s", options.root.c_str(), std::strerror(errno));
    return 1;
  }
  HandleSignals();
  (void)orba_services::RemoveStaleSecretCopies(orba_services::kRsyncdSecrets);
  int listener = Listen(options.port);
  if (listener < 0) {
    Log("cannot listen on 127.0.0.1:%d: %s", options.port, std::strerror(errno));
    return 1;
  }
  Log("listening on 127.0.0.1:%d", options.port);
  TellReady();
  std::set<pid_t> connections;
  while (!g_stop) {
    ReapConnections(&connections);
    struct pollfd wait = {listener, POLLIN, 0};
    if (::poll(&wait, 1, 250) == 1 && !g_stop) AcceptOne(listener, options, &connections);
  }
  ::close(listener);
  EndConnections(&connections);
  Log("stopped");
  return 0;
}
