// orba-host: loads a web API module and serves its API table over HTTP on
// loopback until SIGINT or SIGTERM.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "appliance/system/tree_guard.h"
#include "appliance/host/host_audit.h"
#include "appliance/host/host_memory.h"
#include "appliance/host/host_options.h"
#include "appliance/host/host_router.h"
#include "appliance/host/host_server.h"
#include "appliance/host/host_static.h"
#include "appliance/host/host_token.h"
#include "appliance/host/host_transport.h"
#include "appliance/log/orba_log.h"
#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/services/service_manager.h"
#include "appliance/services/service_ports.h"
#include "appliance/system/file_util.h"
#include "klib_service.h"

namespace {

using orba_host::HostOptions;

const char kModuleFileName[] = "ORBA.Core.FileServ.Rsync.so";
// Every line the host, the module and the platform log (see orba_log.h).
const char kHostLogPath[] = ORBA_ROOT "/var/log/orba-host/host.log";
// The serving host's process id, for logrotate's postrotate (kill -HUP).
const char kHostPidFolder[] = ORBA_ROOT "/var/orba";
const char kHostPidFile[] = ORBA_ROOT "/var/orba/orba-host.pid";

// The module beside the executable if there is one, else the one of the
// installed layout around it (BIN/../lib/orba/webapi/), else the module of
// the build that made this host (in an appliance build: its installed place).
std::string DefaultModulePath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<size_t>(n));
    std::string dir = path.substr(0, path.rfind('/') + 1);
    for (std::string candidate : {dir + kModuleFileName,
                                  dir + ORBA_HOST_MODULE_FROM_BIN "/" + kModuleFileName}) {
      char resolved[PATH_MAX];
      if (access(candidate.c_str(), R_OK) == 0)
        return realpath(candidate.c_str(), resolved) != nullptr ? resolved : candidate;
    }
  }
  return ORBA_HOST_BUILT_MODULE;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "orba-host: %s\n", message.c_str());
  return 1;
}

// A path of the appliance tree as the user can find it from anywhere.
std::string ShownPath(const std::string& path) {
  char dir[PATH_MAX];
  if (path.compare(0, 2, "./") != 0 || getcwd(dir, sizeof dir) == nullptr) return path;
  return std::string(dir) + path.substr(1);
}

// Whether pid is a running orba-host (a pid file left by a host that died
// may name another program by now).
bool IsRunningHost(pid_t pid) {
  std::string name;
  if (pid <= 0 || ::kill(pid, 0) != 0 ||
      klibc_internal::ReadWholeFile(("/proc/" + std::to_string(pid) + "/comm").c_str(), &name) != 0)
    return false;
  return name == "orba-host\n";
}

// Records this process as the tree's serving host, unless a running host
// has the file (where two serve the API on one tree, the first keeps it). A
// failure is logged; the host serves anyway.
void WritePidFile() {
  std::string text;
  if (klibc_internal::ReadWholeFile(kHostPidFile, &text) == 0 &&
      IsRunningHost(static_cast<pid_t>(std::atoi(text.c_str()))))
    return;
  if (::mkdir(kHostPidFolder, 0755) != 0 && errno != EEXIST) {
    syslog(LOG_WARNING, "cannot create %s: %s", ShownPath(kHostPidFolder).c_str(),
           std::strerror(errno));
    return;
  }
  if (klibc_internal::ReplaceFile(kHostPidFile, std::to_string(::getpid()) + "\n", 0644) != 0)
    syslog(LOG_WARNING, "cannot write %s", ShownPath(kHostPidFile).c_str());
}

// Removes the pid file at the end, unless another host has written it since.
void RemovePidFile() {
  std::string text;
  if (klibc_internal::ReadWholeFile(kHostPidFile, &text) == 0 &&
      text == std::to_string(::getpid()) + "\n")
    ::unlink(kHostPidFile);
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by
// sigwait() in the main thread: a stop signal stops the server, SIGHUP
// reopens the log files (as logrotate expects) and the host goes on.
// Nothing runs in a signal handler.
sigset_t HostSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void BlockSignals() {
  sigset_t set = HostSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Each connection is a descriptor: raises the process's limit to what the
// transport admits (plus room for files and daemons) when the hard limit
// allows it, else admits fewer connections.
void FitConnectionsToDescriptors(unsigned* max_connections) {
  const rlim_t kSpare = 256;
  const rlim_t wanted = *max_connections + kSpare;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < wanted) {
    *max_connections = static_cast<unsigned>(std::max<rlim_t>(limit.rlim_cur, 2 * kSpare) - kSpare);
  }
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// What a person starting the host needs to know, last in its output: where
// the API and the page answer, where the token is, where the rsync daemon
// listens and whether the network backup service is on.
void PrintStartLines(const std::string& address, bool services_started, const std::string& token) {
  std::printf("orba-host: listening on http://%s/webapi\n", address.c_str());
  std::printf("orba-host: token file %s\n", ShownPath(orba_host::kTokenPath).c_str());
  std::printf("orba-host: page http://%s/\n", address.c_str());
  // The one-step sign-in address goes to a terminal only, so output that is
  // piped or redirected into a file never holds the token; its fragment
  // (#token=) never reaches the server or its records.
  if (isatty(STDOUT_FILENO))
    std::printf("orba-host: sign in at http://%s/#token=%s\n", address.c_str(), token.c_str());
  const int daemon_port = orba_services::RsyncDaemonPort();
  const int enabled = KLIBServiceIsEnabled("rsyncd");
  const char* state = enabled <= 0         ? "off"
                      : services_started   ? "on"
                                           : "on, but it did not start (see the log)";
  if (daemon_port > 0) {
    std::printf("orba-host: rsync daemon 127.0.0.1:%d (network backup service %s)\n",
                daemon_port, state);
  } else {
    std::printf("orba-host: rsync daemon port unknown: %s cannot be read\n",
                ShownPath(orba_services::kPortTable).c_str());
  }
  std::string stored_ssh_port;
  const int ssh_port = orba_services::StoredSshPort(&stored_ssh_port);
  if (ssh_port > 0) {
    std::printf("orba-host: rsync over SSH 127.0.0.1:%d\n", ssh_port);
    // The host key as a client checks it, so the first login asks nothing.
    orba_services::SshHostKey key;
    if (orba_services::ReadSshHostKey(&key)) {
      std::printf("orba-host: rsync over SSH host key %s\n", key.fingerprint.c_str());
      std::printf("orba-host: known_hosts line: %s\n",
                  orba_services::KnownHostsLine(key, "127.0.0.1", ssh_port).c_str());
    }
  }
  std::fflush(stdout);
}

// Starts the enabled services, as an appliance does at boot. One that fails
// is logged; the host serves anyway, so it can be mended. Returns whether
// every enabled service runs.
bool StartServices() {
  const bool started = ServiceManagerStartEnabled() == 0;
  if (!started) syslog(LOG_ERR, "an enabled service did not start (the lines above say why)");
  return started;
}

int Serve(const HostOptions& options, const std::string& module_path,
          const std::string& web_root_option) {
  // The page folder as an absolute path, before the working folder changes.
  // A folder named by --web-root must exist; without the default one the
  // host still serves the API, and the page's addresses answer 404.
  char resolved[PATH_MAX];
  std::string web_root = web_root_option;
  if (realpath(web_root_option.c_str(), resolved) != nullptr) {
    web_root = resolved;
  } else if (!options.web_root.empty()) {
    return Fail("cannot find the page folder " + web_root_option + ": " + std::strerror(errno));
  } else {
    std::fprintf(stderr, "orba-host: no management page: %s: %s\n", web_root_option.c_str(),
                 std::strerror(errno));
  }
  if (chdir(options.root.c_str()) != 0) {
    return Fail("cannot enter root " + options.root + ": " + std::strerror(errno));
  }
  std::string unsafe;
  if (!orba_tree::CheckRootTree(".", &unsafe))
    return Fail("refusing the tree " + options.root + ": " + unsafe);
  orba_log::Options log;
  log.program = "orba-host";
  log.file = kHostLogPath;
  std::string log_error;
  if (!orba_log::Open(log, &log_error)) std::fprintf(stderr, "orba-host: %s\n", log_error.c_str());
  std::string token, error;
  if (!orba_host::LoadOrCreateToken(orba_host::kTokenPath, &token, &error)) return Fail(error);
  orba_host::AuditLog audit;
  if (!audit.Open(orba_host::kAuditPath, &error)) return Fail(error);

  // RTLD_NODELETE: the module and the libraries it brought stay mapped until
  // the process ends, so what they keep for the whole process (caches made
  // once) stays theirs to the last, also for the leak checker.
  void* module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) return Fail(std::string("cannot load module: ") + dlerror());
  auto get_table = reinterpret_cast<GetAPITableFunc>(dlsym(module, ORBA_API_TABLE_SYMBOL));
  const APITableEntry* table = get_table != nullptr ? get_table() : nullptr;
  if (table == nullptr) {
    dlclose(module);
    return Fail(module_path + " has no " ORBA_API_TABLE_SYMBOL " table");
  }

  int status = 0;
  {
    orba_host::Router router(table);
    orba_host::HostService service(&router, &audit, &token, &web_root);
    orba_host::TransportLimits limits;
    FitConnectionsToDescriptors(&limits.max_connections);
    orba_host::HttpTransport transport(&service, limits);
    // The port first: a host that cannot have it (another host serves
    // there) leaves the services alone and ends.
    const bool listening = transport.Listen(options.listen_host, options.listen_port, &error);
    const bool services_started = listening && StartServices();
    if (!listening) {
      const bool taken = error.find(std::strerror(EADDRINUSE)) != std::string::npos;
      status = Fail(error + "; no service was started or stopped" +
                    (taken ? " (another host may serve there)" : ""));
    } else if (!transport.Start(&error)) {
      status = Fail(error);
    } else {
      WritePidFile();
      PrintStartLines(UrlHost(options.listen_host) + ":" + std::to_string(transport.port()),
                      services_started, token);
      orba_host::MemoryTrimmer trimmer;
      sigset_t signals = HostSignals();
      int signal_number = 0;
      while (sigwait(&signals, &signal_number) != 0 || signal_number == SIGHUP) {
        if (signal_number != SIGHUP) continue;
        orba_log::Reopen();
        ServiceManagerReopenLogs();
        std::string reopen_error;
        if (!audit.Reopen(&reopen_error)) syslog(LOG_ERR, "%s", reopen_error.c_str());
        signal_number = 0;
      }
      transport.Stop();
      RemovePidFile();
    }
    audit.Flush();
  }

  // Services: stop the services this host started, after the last request.
  ServiceManagerStopStarted();

  dlclose(module);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  (void)orba_host::ConfigureAllocator();  // before any thread's first block
  BlockSignals();
  orba_log::Options log;
  log.program = "orba-host";
  (void)orba_log::Open(log, nullptr);  // standard error only, until the tree is known
  HostOptions options;
  const std::string default_module = DefaultModulePath();
  const std::string default_web_root = orba_host::DefaultWebRoot(ORBA_HOST_SOURCE_WEB_ROOT);
  const int status =
      orba_host::ParseHostOptions(std::vector<std::string>(argv + 1, argv + argc), default_module,
                                  default_web_root, &options);
  if (status >= 0) return status;
  return Serve(options, options.module_path.empty() ? default_module : options.module_path,
               options.web_root.empty() ? default_web_root : options.web_root);
}
