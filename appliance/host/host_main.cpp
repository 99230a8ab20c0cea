// orba-host: loads a web API module and serves its API table over HTTP on
// loopback until SIGINT or SIGTERM.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appliance/host/host_audit.h"
#include "appliance/host/host_options.h"
#include "appliance/host/host_router.h"
#include "appliance/host/host_server.h"
#include "appliance/host/host_token.h"
#include "appliance/host/host_transport.h"
#include "appliance/services/service_manager.h"

namespace {

using orba_host::HostOptions;

const char kModuleFileName[] = "ORBA.Core.FileServ.Rsync.so";

// The module beside the executable if there is one, else the module of the
// build that made this host.
std::string DefaultModulePath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    std::string beside = dir.substr(0, dir.rfind('/') + 1) + kModuleFileName;
    if (access(beside.c_str(), R_OK) == 0) return beside;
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

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM are blocked in every thread and taken by sigwait() in
// the main thread, which then stops the server: nothing runs in a signal
// handler.
void BlockSignals() {
  sigset_t set = StopSignals();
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

int Serve(const HostOptions& options, const std::string& module_path) {
  if (chdir(options.root.c_str()) != 0) {
    return Fail("cannot enter root " + options.root + ": " + std::strerror(errno));
  }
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

  // Services: start the enabled services, as an appliance does at boot. One
  // that fails is logged; the host serves anyway, so it can be mended.
  if (ServiceManagerStartEnabled() != 0)
    std::fprintf(stderr, "orba-host: an enabled service did not start (see the log)\n");

  int status = 0;
  {
    orba_host::Router router(table);
    orba_host::HostService service(&router, &audit, &token);
    orba_host::TransportLimits limits;
    FitConnectionsToDescriptors(&limits.max_connections);
    orba_host::HttpTransport transport(&service, limits);
    if (!transport.Listen(options.listen_host, options.listen_port, &error) ||
        !transport.Start(&error)) {
      status = Fail(error);
    } else {
      std::printf("orba-host: token file %s\n", ShownPath(orba_host::kTokenPath).c_str());
      std::printf("orba-host: listening on http://%s:%d/webapi\n",
                  UrlHost(options.listen_host).c_str(), transport.port());
      std::fflush(stdout);
      sigset_t stop = StopSignals();
      int signal_number = 0;
      sigwait(&stop, &signal_number);
      transport.Stop();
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
  BlockSignals();
  HostOptions options;
  std::string error;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string default_module = DefaultModulePath();
  if (!orba_host::ParseHostOptions(args, &options, &error)) {
    std::fprintf(stderr, "orba-host: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(orba_host::HelpText(default_module).c_str(), stdout);
    return 0;
  }
  return Serve(options, options.module_path.empty() ? default_module : options.module_path);
}
