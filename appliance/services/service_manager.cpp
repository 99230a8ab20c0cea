// The sandbox service manager (platform/klib_service.h and
// service_manager.h). It knows one service, "rsyncd": its process is
// orba-rsyncd, which listens on 127.0.0.1 at the daemon port and hands each
// connection to Debian's rsync in daemon mode.
//
// Files in the tree:
//   ORBA_ROOT "/etc/orba/services.conf"        <service>=yes|no (enable state)
//   ORBA_ROOT "/etc/orba/service_shares.conf"  <service>=<share>[,<share>...]
//   ORBA_ROOT "/etc/orba/services.op.lock"     serialises the changes
// and the daemon's own files (rsyncd_config.h).
#include "appliance/services/service_manager.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "appliance/services/daemon_process.h"
#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/services/service_ports.h"
#include "appliance/shares/appliance_path.h"
#include "appliance/shares/share_admin.h"
#include "appliance/shares/table_file.h"
#include "appliance/system/file_util.h"
#include "appliance/system/klibc_error.h"
#include "appliance/system/platform_seam.h"
#include "klib_service.h"

namespace {

using namespace orba_services;

const char kServiceTable[] = ORBA_ROOT "/etc/orba/services.conf";
const char kServiceShareTable[] = ORBA_ROOT "/etc/orba/service_shares.conf";
const char kServiceLock[] = ORBA_ROOT "/etc/orba/services.op";
const char kRsyncd[] = "rsyncd";
const char kListenerName[] = "orba-rsyncd";
const int kReadyTimeoutMs = 5000;
const int kStopTimeoutMs = 5000;

// A daemon this process started, remembered with absolute paths so that it
// can be stopped whatever the working directory is by then.
struct Started {
  pid_t pid;
  std::string pid_file;
};

std::mutex& Mutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed: used during exit
  return *mutex;
}

std::map<std::string, Started>& StartedDaemons() {  // by tree root
  static auto* started = new std::map<std::string, Started>;
  return *started;
}

// Serialises the changes of services: threads by the mutex, processes by
// the file lock.
class ServiceLock {
 public:
  ServiceLock() : guard_(Mutex()) {}
  int Acquire() { return file_.Acquire(kServiceLock); }

 private:
  std::lock_guard<std::mutex> guard_;
  klibc_internal::FileLock file_;
};

bool IsKnown(const char* service) { return std::strcmp(service, kRsyncd) == 0; }

// The tree's absolute path, which also marks its daemon's command line.
std::string TreeRoot() {
  std::string root = orba_paths::Absolute("/");
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string ListenerProgram() {
  const char* chosen = std::getenv("ORBA_RSYNCD_LISTENER");
  return chosen != nullptr && *chosen != '\0' ? chosen : ORBA_RSYNCD_LISTENER;
}

std::string LastLogLine() {
  std::ifstream in(kRsyncdLog);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last.empty() ? "(empty)" : last;
}

pid_t ReadPid() {
  std::string text;
  if (klibc_internal::ReadWholeFile(kRsyncdPidFile, &text) != 0) return -1;
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

pid_t RunningRsyncd() {
  pid_t pid = ReadPid();
  return IsDaemonAlive(pid, kListenerName, TreeRoot()) ? pid : -1;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream parts(text);
  std::string item;
  while (std::getline(parts, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

int ReadServiceShares(const char* service, std::vector<std::string>* shares) {
  std::string text;
  int found = orba_tables::LookUp(kServiceShareTable, service, &text);
  if (found < 0) return -1;
  *shares = found == 1 ? SplitList(text) : std::vector<std::string>();
  return 0;
}

int StoreServiceShares(const char* service, const std::vector<std::string>& shares) {
  if (shares.empty()) return orba_tables::Remove(kServiceShareTable, service) < 0 ? -1 : 0;
  std::string text;
  for (const std::string& share : shares) text += (text.empty() ? "" : ",") + share;
  return orba_tables::Set(kServiceShareTable, service, text);
}

int StoreEnabled(const char* service, bool enabled) {
  return orba_tables::Set(kServiceTable, service, enabled ? "yes" : "no");
}

int ReadEnabled(const char* service) {
  std::string value;
  int found = orba_tables::LookUp(kServiceTable, service, &value);
  if (found < 0) return -1;
  return found == 1 && value == "yes" ? 1 : 0;
}

// Starts the daemon unless it runs; *started_now tells whether this call
// started it. The caller holds the service lock.
int StartRsyncd(bool* started_now) {
  *started_now = false;
  if (RunningRsyncd() > 0) return 0;
  std::vector<std::string> shares;
  if (ReadServiceShares(kRsyncd, &shares) != 0 || WriteRsyncdConfig(shares) != 0) return -1;
  int port = RsyncDaemonPort();
  if (port < 0) return -1;
  std::string root = TreeRoot();
  std::string reason;
  pid_t pid = SpawnDaemon(ListenerProgram(),
                          {"--root", root, "--port", std::to_string(port), "--rsync",
                           ORBA_RSYNC_BINARY},
                          orba_paths::Absolute("/var/orba/rsyncd/rsyncd.log"), kReadyTimeoutMs,
                          &reason);
  if (pid < 0) {
    syslog(LOG_ERR, "service manager: rsyncd did not start on 127.0.0.1:%d: %s %s; its log ends: %s",
           port, ListenerProgram().c_str(), reason.c_str(), LastLogLine().c_str());
    return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  }
  klibc_internal::FileLock pid_lock;
  if (pid_lock.Acquire(kRsyncdPidFile) != 0 ||
      klibc_internal::ReplaceFile(kRsyncdPidFile, std::to_string(pid) + "\n", 0644) != 0) {
    EndDaemon(pid, kStopTimeoutMs);
    return -1;
  }
  StartedDaemons()[root] = Started{pid, orba_paths::Absolute("/var/orba/rsyncd/rsyncd.pid")};
  *started_now = true;
  return 0;
}

// Stops the daemon if it runs. The caller holds the service lock.
int StopRsyncd() {
  pid_t pid = RunningRsyncd();
  if (pid > 0 && !EndDaemon(pid, kStopTimeoutMs)) {
    syslog(LOG_ERR, "service manager: rsyncd (process %d) did not end", static_cast<int>(pid));
    return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  }
  ::unlink(kRsyncdPidFile);
  StartedDaemons().erase(TreeRoot());
  return 0;
}

int CheckService(const char* service) {
  if (service == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  if (!IsKnown(service)) return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  return 0;
}

// Rewrites the daemon's configuration for shares, then stores them.
int ChangeShares(const char* service, const std::vector<std::string>& before,
                 const std::vector<std::string>& after) {
  if (WriteRsyncdConfig(after) != 0) return -1;
  if (StoreServiceShares(service, after) != 0) {
    (void)WriteRsyncdConfig(before);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int KLIBServiceIsEnabled(const char* service) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBServiceIsEnabled", service, &r)) return r;
  if (service == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  return IsKnown(service) ? ReadEnabled(service) : 0;
}

int KLIBServiceStart(const char* service, int flags) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBServiceStart", service, &r)) return r;
  if (CheckService(service) != 0) return -1;
  if (flags != 0) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  ServiceLock lock;
  if (lock.Acquire() != 0) return -1;
  bool started_now = false;
  if (StartRsyncd(&started_now) != 0) return -1;
  if (StoreEnabled(service, true) != 0) {
    if (started_now) (void)StopRsyncd();
    return -1;
  }
  return 0;
}

int KLIBServiceStop(const char* service, int flags) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBServiceStop", service, &r)) return r;
  if (CheckService(service) != 0) return -1;
  if (flags != 0) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  ServiceLock lock;
  if (lock.Acquire() != 0 || StopRsyncd() != 0) return -1;
  return StoreEnabled(service, false);
}

int KLIBServiceRestart(const char* service) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBServiceRestart", service, &r)) return r;
  if (CheckService(service) != 0) return -1;
  ServiceLock lock;
  if (lock.Acquire() != 0 || StopRsyncd() != 0) return -1;
  bool started_now = false;
  if (StartRsyncd(&started_now) != 0) return -1;
  if (StoreEnabled(service, true) != 0) {
    (void)StopRsyncd();
    return -1;
  }
  return 0;
}

int KLIBServiceShareRegister(const char* service, const char* share) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBServiceShareRegister", service, &r)) return r;
  if (CheckService(service) != 0) return -1;
  if (share == nullptr || !orba_shares::IsValidShareName(share))
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  ServiceLock lock;
  if (lock.Acquire() != 0) return -1;
  std::string path;
  int found = orba_shares::LookUpSharePath(share, &path);
  if (found < 0) return -1;
  if (found == 0) return KLIBC_FAIL(KLIBC_ERR_NO_SHARE);
  std::vector<std::string> shares;
  if (ReadServiceShares(service, &shares) != 0) return -1;
  std::vector<std::string> after = shares;
  bool listed = false;
  for (const std::string& item : shares) listed = listed || item == share;
  if (!listed) after.push_back(share);
  return ChangeShares(service, shares, after);
}

int KLIBServiceShareUnregister(const char* service, const char* share) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBServiceShareUnregister", service, &r)) return r;
  if (CheckService(service) != 0) return -1;
  if (share == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  ServiceLock lock;
  if (lock.Acquire() != 0) return -1;
  std::vector<std::string> shares;
  if (ReadServiceShares(service, &shares) != 0) return -1;
  std::vector<std::string> after;
  for (const std::string& item : shares) {
    if (item != share) after.push_back(item);
  }
  if (after.size() == shares.size()) return 0;
  return ChangeShares(service, shares, after);
}

}  // extern "C"

int ServiceManagerStartEnabled() {
  ServiceLock lock;
  if (lock.Acquire() != 0) return -1;
  int enabled = ReadEnabled(kRsyncd);
  if (enabled <= 0) return enabled;
  bool started_now = false;
  return StartRsyncd(&started_now);
}

void ServiceManagerStopStarted() {
  std::lock_guard<std::mutex> guard(Mutex());
  // Each is a child of this process: while unreaped, its pid names it and no
  // other process, even when it is already exiting (its command line may
  // then read empty), so it is ended and reaped before the host goes.
  for (const auto& entry : StartedDaemons()) {
    const Started& started = entry.second;
    if (!EndChild(started.pid, kStopTimeoutMs)) {
      syslog(LOG_ERR, "service manager: rsyncd (process %d) did not end",
             static_cast<int>(started.pid));
      continue;
    }
    ::unlink(started.pid_file.c_str());
  }
  StartedDaemons().clear();
}
