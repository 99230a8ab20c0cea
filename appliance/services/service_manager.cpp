// The sandbox service manager (platform/klib_service.h and
// service_manager.h). It knows one service, "rsyncd": its process is
// orba-rsyncd, which listens on 127.0.0.1 at the daemon port and hands each
// connection to Debian's rsync in daemon mode, and at the stored
// rsync_sshd_port, where it hands each connection to Debian's sshd
// (rsyncd_ssh.h). Both belong to the one process, so starting, stopping and
// supervising it covers rsync over SSH too.
//
// Files in the tree:
//   ORBA_ROOT "/etc/orba/services.conf"        <service>=yes|no (enable state)
//   ORBA_ROOT "/etc/orba/service_shares.conf"  <service>=<share>[,<share>...]
//   ORBA_ROOT "/etc/orba/services.op.lock"     serialises the changes
// and the daemon's own files (rsyncd_config.h).
#include "appliance/services/service_manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "appliance/services/daemon_process.h"
#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/services/service_ports.h"
#include "appliance/services/service_state.h"
#include "appliance/shares/appliance_path.h"
#include "appliance/shares/share_admin.h"
#include "appliance/shares/table_file.h"
#include "appliance/system/file_util.h"
#include "appliance/system/klibc_error.h"
#include "appliance/system/platform_seam.h"
#include "appliance/system/port_number.h"
#include "klib_service.h"
#include "klibc.h"
#include "orba_share.h"

namespace {

using namespace orba_services;

const char kServiceTable[] = ORBA_ROOT "/etc/orba/services.conf";
const char kServiceShareTable[] = ORBA_ROOT "/etc/orba/service_shares.conf";
const char kServiceLock[] = ORBA_ROOT "/etc/orba/services.op";
const char kRsyncd[] = "rsyncd";
const char kRsyncdShare[] = "NetBackup";  // the share the service exists to serve
const char kVolumeMapName[] = "netbkp";    // its name in the volume service map
const char kListenerName[] = "orba-rsyncd";
const char kDaemonLog[] = "/var/orba/rsyncd/rsyncd.log";  // in the tree
const int kReadyTimeoutMs = 5000;
const int kStopTimeoutMs = 5000;
const int kSessionTermMs = 1000;  // what is left of a session after its leader ended
// Supervision: a daemon that dies is started again after kRestartDelayMs;
// after kRestartBurst starts within kRestartWindowMs it is left stopped.
const int kRestartDelayMs = 100;
const int kRestartBurst = 5;
const long long kRestartWindowMs = 10000;
// Past that, and after a failed start of an enabled service, it is tried
// again after 1 s, then after twice as long each time, up to every 5 min,
// for as long as it stays enabled.
const long long kRetryFirstMs = 1000;
const long long kRetryMaxMs = 300000;

long long NowMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A daemon this process started, remembered with absolute paths so that it
// can be stopped whatever the working directory is by then. Exactly one
// thread ends and reaps it: the one that claimed it.
struct Started {
  pid_t pid;
  std::string pid_file;
  bool claimed;
};

// Serialises the changes of services (held for as long as a change takes).
std::mutex& Mutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed: used during exit
  return *mutex;
}

// Guards the daemons and the supervision state; held only briefly.
std::mutex& DaemonsMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::condition_variable& DaemonsChanged() {
  static auto* changed = new std::condition_variable;
  return *changed;
}

std::map<std::string, Started>& StartedDaemons() {  // by tree root
  static auto* started = new std::map<std::string, Started>;
  return *started;
}

// A failed start to be tried again.
struct Retry {
  long long due;    // NowMs() of the next try
  long long delay;  // the wait before it
  int tries;        // tries that failed so far
};

struct Supervision {
  bool on = false;             // since the boot start (ServiceManagerStartEnabled)
  bool shutting_down = false;  // since ServiceManagerStopStarted
  int wake_fd = -1;
  std::map<std::string, std::deque<long long>> starts;  // restarts by tree root
  std::map<std::string, Retry> retries;                 // by tree root
};

Supervision& Supervisor() {
  static auto* supervision = new Supervision;
  return *supervision;
}

void WakeSupervisor() {
  int fd;
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    fd = Supervisor().wake_fd;
  }
  if (fd >= 0) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

const char* LevelName(int priority) {
  switch (LOG_PRI(priority)) {
    case LOG_EMERG: return "emergency";
    case LOG_ALERT: return "alert";
    case LOG_CRIT: return "critical";
    case LOG_ERR: return "error";
    case LOG_WARNING: return "warning";
    case LOG_NOTICE: return "notice";
    case LOG_INFO: return "info";
    default: return "debug";
  }
}

// Logs a line of the service manager to syslog and to the daemon's log in
// the tree of root, where the daemon's own lines are, in the tree's one
// line format: UTC time, program[pid], level, words.
void ServiceLog(int priority, const std::string& root, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ServiceLog(int priority, const std::string& root, const char* format, ...) {
  char body[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(body, sizeof body, format, args);
  va_end(args);
  syslog(priority, "service manager: %s", body);
  char when[32];
  time_t now = ::time(nullptr);
  struct tm utc;
  ::gmtime_r(&now, &utc);
  ::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = std::string(when) + " " + program_invocation_short_name + "[" +
                     std::to_string(::getpid()) + "]: " + LevelName(priority) +
                     ": service manager: ";
  for (const char* c = body; *c != '\0'; ++c) {  // one line, whatever the words hold
    if (static_cast<unsigned char>(*c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(*c));
      line += escaped;
    } else {
      line += *c;
    }
  }
  line += "\n";
  // Never through a link, and only into this user's own file.
  const int log = klibc_internal::OpenAppendFile((root + kDaemonLog).c_str(), 0600);
  if (log < 0) return;
  (void)!::write(log, line.data(), line.size());
  ::close(log);
}

// The cause of the last failed start in this process, for its record.
std::string& LastStartFailure() {
  static auto* cause = new std::string;
  return *cause;
}

// Logs a failed start of root's daemon and records its cause.
void StartFailed(const std::string& root, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void StartFailed(const std::string& root, const char* format, ...) {
  char body[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(body, sizeof body, format, args);
  va_end(args);
  ServiceLog(LOG_ERR, root, "%s", body);
  LastStartFailure() = body;
  // A try of a scheduled retry that fails keeps that schedule on record
  // until the next try is recorded, so the live state never says, in
  // between, that nothing will try again.
  long long next_try = 0;
  int tries = 0;
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    auto it = Supervisor().retries.find(root);
    if (it != Supervisor().retries.end()) {
      next_try = static_cast<long long>(::time(nullptr)) +
                 std::max(0LL, it->second.due - NowMs()) / 1000;
      tries = it->second.tries;
    }
  }
  RecordStartFailure(body, next_try, tries);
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

// Takes the daemon of root for ending and reaping it. Waits while another
// thread has it. Returns false (and *pid untouched) when there is none.
bool Claim(const std::string& root, pid_t* pid) {
  std::unique_lock<std::mutex> guard(DaemonsMutex());
  auto& started = StartedDaemons();
  for (;;) {
    auto it = started.find(root);
    if (it == started.end()) return false;
    if (!it->second.claimed) {
      it->second.claimed = true;
      *pid = it->second.pid;
      return true;
    }
    DaemonsChanged().wait_for(guard, std::chrono::milliseconds(200));
  }
}

// Forgets the claimed daemon pid of root once it is reaped.
void Release(const std::string& root, pid_t pid) {
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    auto& started = StartedDaemons();
    auto it = started.find(root);
    if (it != started.end() && it->second.pid == pid) started.erase(it);
  }
  DaemonsChanged().notify_all();
  WakeSupervisor();
}

std::string ListenerProgram() {
  const char* chosen = std::getenv("ORBA_RSYNCD_LISTENER");
  return chosen != nullptr && *chosen != '\0' ? chosen : ORBA_RSYNCD_LISTENER;
}

std::string LastLogLine() {
  std::string text;
  if (klibc_internal::ReadPlainFile(kRsyncdLog, &text) != 0) return "(empty)";  // never a link
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t start = text.rfind('\n');
  const std::string last = start == std::string::npos ? text : text.substr(start + 1);
  return last.empty() ? "(empty)" : last;
}

pid_t ReadPid() {
  std::string text;
  if (klibc_internal::ReadPlainFile(kRsyncdPidFile, &text) != 0) return -1;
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

// The listener's pid file holds its pid on the first line and, on the
// second, the host process that started it ("owner PID START", START its
// start time in clock ticks since boot, so that a pid taken by another
// process since never passes for the owner).
unsigned long long ProcessStartTime(pid_t pid) {
  std::string text;
  if (pid <= 0 ||
      klibc_internal::ReadWholeFile(("/proc/" + std::to_string(pid) + "/stat").c_str(), &text) != 0)
    return 0;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; number < 22; ++number) fields >> field;  // up to starttime, the 22nd
  unsigned long long start = 0;
  fields >> start;
  return fields ? start : 0;
}

std::string PidFileText(pid_t listener) {
  const pid_t self = ::getpid();
  return std::to_string(listener) + "\nowner " + std::to_string(self) + " " +
         std::to_string(ProcessStartTime(self)) + "\n";
}

// The living host process, other than this one, that started the listener
// of the pid file; -1 when it is gone or none is recorded (a file of an
// older host).
pid_t LivingOtherOwner() {
  std::string text;
  if (klibc_internal::ReadWholeFile(kRsyncdPidFile, &text) != 0) return -1;
  size_t line = text.find("\nowner ");
  if (line == std::string::npos) return -1;
  std::istringstream fields(text.substr(line + 7));
  long owner = 0;
  unsigned long long start = 0;
  if (!(fields >> owner >> start) || owner <= 0 || owner == ::getpid() || start == 0) return -1;
  return ProcessStartTime(static_cast<pid_t>(owner)) == start ? static_cast<pid_t>(owner) : -1;
}

// Ends and reaps the daemon of root when it has died and nobody took care
// of it yet (no supervisor runs in this process). Returns how it ended, or
// "" when there was nothing to do.
std::string ReapDeadDaemon(const std::string& root) {
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    auto it = StartedDaemons().find(root);
    if (it == StartedDaemons().end() || it->second.claimed || !ChildHasExited(it->second.pid))
      return "";
    it->second.claimed = true;
    pid = it->second.pid;
  }
  (void)EndSession(pid, kSessionTermMs);
  std::string how = ReapChild(pid);
  Release(root, pid);
  return how;
}

// The ports a daemon serves: the rsync daemon's and rsync over SSH's.
struct DaemonPorts {
  int daemon = 0;
  int ssh = 0;
};

// Starts the daemon unless it runs; *started_now tells whether this call
// started it. It listens at the ports of the port table and the stored
// rsync_sshd_port, or at those of *keep when given (a restart going back to
// the ports it served). meanwhile, when given, runs while the daemon that
// this call started gets ready. The caller holds the service lock.
int StartRsyncd(bool* started_now, const DaemonPorts* keep = nullptr,
                const std::function<void()>& meanwhile = {}) {
  *started_now = false;
  std::string root = TreeRoot();
  std::string ended = ReapDeadDaemon(root);
  if (!ended.empty()) ServiceLog(LOG_WARNING, root, "rsyncd had ended: it %s", ended.c_str());
  if (RunningRsyncd() > 0) return 0;
  std::vector<std::string> shares;
  if (ReadServiceShares(kRsyncd, &shares) != 0 || WriteRsyncdConfig(shares) != 0) return -1;
  int port = keep != nullptr ? keep->daemon : RsyncDaemonPort();
  if (port < 0) return -1;
  // rsync over SSH listens at the stored port itself; the port table's
  // "ssh" line follows it, so the conflict test counts it as the service's.
  std::string stored;
  int ssh_port = keep != nullptr ? keep->ssh : StoredSshPort(&stored);
  if (ssh_port == -1) {
    StartFailed(root, "rsyncd did not start: the stored rsync_sshd_port '%s' of "
                "etc/orbainfo.conf is no port (1 to 65535)", stored.c_str());
    return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  }
  if (ssh_port < 0) return -1;
  std::vector<ServicePorts> table;
  bool listed = false;
  if (ReadServicePorts(&table) == 0) {
    for (const ServicePorts& entry : table)
      listed = listed || (entry.service == "ssh" && entry.ports == std::vector<int>{ssh_port});
  }
  if (!listed && SetServicePorts("ssh", {ssh_port}) != 0) return -1;
  std::string ssh_error;
  if (PrepareSshd(ReadRsyncdLimits().login_timeout, &ssh_error) != 0) {
    StartFailed(root, "rsyncd did not start: %s", ssh_error.c_str());
    return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  }
  // The pid file is written while the listener gets ready and put in place
  // once it is: whoever reads it takes the process it names for one that
  // serves.
  klibc_internal::FileLock pid_lock;
  std::string pid_temp;
  int pid_prepared = -1;
  unsigned int pid_error = 0;
  auto prepare_pid_file = [&](pid_t started) {
    pid_prepared = pid_lock.Acquire(kRsyncdPidFile) == 0 &&
                           PrepareRuntimeFile(kRsyncdPidFile, PidFileText(started), 0644,
                                              &pid_temp) == 0
                       ? 0
                       : -1;
    if (pid_prepared != 0) pid_error = KLIBCErrGet();  // the last error is this thread's
    if (meanwhile) meanwhile();
  };
  std::string reason;
  pid_t pid = SpawnDaemon(ListenerProgram(),
                          {"--root", root, "--port", std::to_string(port), "--rsync",
                           ORBA_RSYNC_BINARY, "--ssh-port", std::to_string(ssh_port)},
                          root + kDaemonLog, kReadyTimeoutMs, &reason, prepare_pid_file);
  if (pid < 0) {
    if (pid_prepared == 0) ::unlink(pid_temp.c_str());
    StartFailed(root, "rsyncd did not start on 127.0.0.1:%d (rsync over SSH on "
                "127.0.0.1:%d): %s %s; its log ends: %s", port, ssh_port,
                ListenerProgram().c_str(), reason.c_str(), LastLogLine().c_str());
    return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  }
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    StartedDaemons()[root] = Started{pid, root + "/var/orba/rsyncd/rsyncd.pid", false};
  }
  WakeSupervisor();
  if (pid_prepared == 0 && PutRuntimeFileInPlace(pid_temp, kRsyncdPidFile) != 0) {
    pid_prepared = -1;
    pid_error = KLIBCErrGet();
  }
  pid_lock.Release();
  if (pid_prepared != 0) {
    pid_t claimed;
    if (Claim(root, &claimed)) {
      (void)EndChild(claimed, kStopTimeoutMs);
      Release(root, claimed);
    }
    return KLIBC_FAIL(pid_error);
  }
  *started_now = true;
  RecordStartSuccess();
  return 0;
}

// Stops the daemon if it runs. The caller holds the service lock.
int StopRsyncd() {
  std::string root = TreeRoot();
  pid_t pid = -1;
  bool ended = true;
  if (Claim(root, &pid)) {  // started by this process: end its whole session
    ended = EndChild(pid, kStopTimeoutMs);
    if (ended) Release(root, pid);
  } else if ((pid = RunningRsyncd()) > 0) {
    ended = EndDaemon(pid, kStopTimeoutMs);
  }
  if (!ended) {
    ServiceLog(LOG_ERR, root, "rsyncd (process %d) did not end", static_cast<int>(pid));
    return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  }
  ::unlink(kRsyncdPidFile);
  return 0;
}

// The ports that the running daemon serves (its command line's --port and
// --ssh-port); false when none runs or they cannot be read.
bool ServedPorts(DaemonPorts* ports) {
  pid_t pid = RunningRsyncd();
  std::string line;
  if (pid <= 0 ||
      klibc_internal::ReadWholeFile(("/proc/" + std::to_string(pid) + "/cmdline").c_str(),
                                    &line) != 0)
    return false;
  std::vector<std::string> words;
  for (size_t at = 0; at < line.size();) {
    size_t end = line.find('\0', at);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  DaemonPorts found;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    int port = 0;
    if (!orba_ports::ParsePort(words[i + 1], &port)) continue;
    if (words[i] == "--port") found.daemon = port;
    if (words[i] == "--ssh-port") found.ssh = port;
  }
  if (found.daemon == 0 || found.ssh == 0) return false;
  *ports = found;
  return true;
}

// Forgets the restarts of root's daemon: a start or stop asked for
// explicitly begins afresh.
void ForgetRestarts() {
  std::lock_guard<std::mutex> guard(DaemonsMutex());
  Supervisor().starts.erase(TreeRoot());
  Supervisor().retries.erase(TreeRoot());
}

// Has a failed start of root's enabled daemon tried again from now on, at
// growing intervals, while supervision is on (in the host). The caller
// holds the service lock.
void ScheduleRetry(const std::string& root) {
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    Supervision& supervision = Supervisor();
    if (!supervision.on || supervision.shutting_down) return;
    if (supervision.retries.count(root) != 0) return;
    supervision.retries[root] = Retry{NowMs() + kRetryFirstMs, kRetryFirstMs, 0};
  }
  RecordStartFailure(LastStartFailure(), static_cast<long long>(::time(nullptr)) +
                                             kRetryFirstMs / 1000, 0);
  ServiceLog(LOG_WARNING, root, "rsyncd is enabled but does not run: trying to start it again "
             "in %lld s, then at doubling intervals up to every %lld min, until it starts or "
             "the service is switched off", kRetryFirstMs / 1000, kRetryMaxMs / 60000);
  WakeSupervisor();
}

// The start of an enabled service that failed and is due to be tried
// again; reschedules it at twice the interval when it fails again.
void TryAgain(const std::string& root) {
  ServiceLock lock;
  const bool locked = lock.Acquire() == 0;
  Retry retry;
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    Supervision& supervision = Supervisor();
    auto it = supervision.retries.find(root);
    if (it == supervision.retries.end()) return;
    if (!supervision.on || supervision.shutting_down || StartedDaemons().count(root) > 0) {
      supervision.retries.erase(it);
      return;
    }
    retry = it->second;
  }
  bool give_up = root != TreeRoot() || (locked && ReadEnabled(kRsyncd) != 1);
  const int attempt = retry.tries + 1;
  bool started = false;
  if (!give_up && locked) {
    ServiceLog(LOG_INFO, root, "trying to start rsyncd again (try %d, %lld s after the last)",
               attempt, retry.delay / 1000);
    bool started_now = false;
    started = StartRsyncd(&started_now) == 0;
  }
  const long long next = std::min(retry.delay * 2, kRetryMaxMs);
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    if (give_up || started) Supervisor().retries.erase(root);
    else Supervisor().retries[root] = Retry{NowMs() + next, next, attempt};
  }
  if (give_up) return;
  if (started) {
    ServiceLog(LOG_WARNING, root, "rsyncd started on try %d (process %d)", attempt,
               static_cast<int>(ReadPid()));
    return;
  }
  // Recorded before it is logged: whoever reads the line finds the record.
  RecordStartFailure(LastStartFailure(), static_cast<long long>(::time(nullptr)) + next / 1000,
                     attempt);
  ServiceLog(LOG_ERR, root, "rsyncd did not start on try %d; trying again in %lld s", attempt,
             next / 1000);
}

// ---- supervision -------------------------------------------------------------

struct PendingRestart {
  std::string root;
  long long due;
  std::string cause;
};

// Starts root's daemon again after it died of cause, unless the service was
// stopped or started meanwhile, the host is shutting down, or it was
// started too often lately. Returns false when it should be tried again.
bool Restart(const PendingRestart& pending) {
  ServiceLock lock;
  if (lock.Acquire() != 0) return false;
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    Supervision& supervision = Supervisor();
    if (!supervision.on || supervision.shutting_down) return true;
    if (StartedDaemons().count(pending.root) > 0) return true;  // started again meanwhile
  }
  if (pending.root != TreeRoot()) return true;  // this process serves another tree now
  if (ReadEnabled(kRsyncd) != 1) return true;   // switched off meanwhile
  bool exhausted = false;
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    std::deque<long long>& starts = Supervisor().starts[pending.root];
    long long now = NowMs();
    while (!starts.empty() && now - starts.front() > kRestartWindowMs) starts.pop_front();
    exhausted = static_cast<int>(starts.size()) >= kRestartBurst;
    if (exhausted) starts.clear();
    else starts.push_back(now);
  }
  if (exhausted) {
    ServiceLog(LOG_ERR, pending.root,
               "rsyncd was started %d times within %lld s and still fails (last, it %s)",
               kRestartBurst, kRestartWindowMs / 1000, pending.cause.c_str());
    ScheduleRetry(pending.root);
    return true;
  }
  bool started_now = false;
  if (StartRsyncd(&started_now) != 0) return false;
  if (started_now)
    ServiceLog(LOG_WARNING, pending.root, "restarted rsyncd (process %d) after it %s",
               static_cast<int>(ReadPid()), pending.cause.c_str());
  return true;
}

// The supervisor thread: notices the death of every daemon this process
// started (through process handles, at once), ends what is left of its
// session, reaps it, and schedules its restart.
void Supervise() {
  std::map<pid_t, int> handles;  // process handles, owned by this thread
  std::vector<PendingRestart> pending;
  int wake_fd;
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    wake_fd = Supervisor().wake_fd;
  }
  for (;;) {
    std::vector<std::pair<std::string, pid_t>> watched;
    {
      std::lock_guard<std::mutex> guard(DaemonsMutex());
      for (const auto& entry : StartedDaemons()) {
        if (!entry.second.claimed) watched.emplace_back(entry.first, entry.second.pid);
      }
    }
    std::map<pid_t, int> kept;
    for (const auto& daemon : watched) {
      auto it = handles.find(daemon.second);
      int handle = -1;
#ifdef SYS_pidfd_open
      if (it != handles.end()) handle = it->second;
      else handle = static_cast<int>(::syscall(SYS_pidfd_open, daemon.second, 0));
#endif
      kept[daemon.second] = handle;
      if (it != handles.end()) handles.erase(it);
    }
    for (const auto& stale : handles)
      if (stale.second >= 0) ::close(stale.second);
    handles.swap(kept);

    for (const auto& daemon : watched) {
      const std::string& root = daemon.first;
      pid_t pid = daemon.second;
      if (!ChildHasExited(pid)) continue;
      {
        std::lock_guard<std::mutex> guard(DaemonsMutex());
        auto it = StartedDaemons().find(root);
        if (it == StartedDaemons().end() || it->second.pid != pid || it->second.claimed) continue;
        it->second.claimed = true;
      }
      (void)EndSession(pid, kSessionTermMs);
      std::string how = ReapChild(pid);
      Release(root, pid);
      bool restart;
      {
        std::lock_guard<std::mutex> guard(DaemonsMutex());
        restart = Supervisor().on && !Supervisor().shutting_down;
      }
      ServiceLog(LOG_WARNING, root, "rsyncd (process %d) %s%s", static_cast<int>(pid),
                 how.c_str(), restart ? "; restarting it" : "");
      if (restart) pending.push_back(PendingRestart{root, NowMs() + kRestartDelayMs, how});
    }

    long long now = NowMs();
    std::vector<PendingRestart> later;
    for (const PendingRestart& due : pending) {
      if (due.due > now) {
        later.push_back(due);
      } else if (!Restart(due)) {
        later.push_back(PendingRestart{due.root, NowMs() + kRestartDelayMs,
                                       "did not start again (see the line before)"});
      }
    }
    pending.swap(later);

    std::vector<std::string> retry_now;
    long long next_retry = NowMs() + 1000;
    {
      std::lock_guard<std::mutex> guard(DaemonsMutex());
      for (const auto& retry : Supervisor().retries) {
        if (retry.second.due <= NowMs()) retry_now.push_back(retry.first);
        else next_retry = std::min(next_retry, retry.second.due);
      }
    }
    for (const std::string& root : retry_now) TryAgain(root);
    if (!retry_now.empty()) continue;  // look at the daemons (and the next tries) anew

    long long wait_ms = std::min<long long>(1000, next_retry - NowMs());
    for (const PendingRestart& due : pending) wait_ms = std::min(wait_ms, due.due - NowMs());
    std::vector<pollfd> wait;
    if (wake_fd >= 0) wait.push_back({wake_fd, POLLIN, 0});
    bool all_handles = true;
    for (const auto& handle : handles) {
      if (handle.second >= 0) wait.push_back({handle.second, POLLIN, 0});
      else all_handles = false;
    }
    if (!all_handles) wait_ms = std::min<long long>(wait_ms, 100);  // no handles: look often
    if (::poll(wait.data(), wait.size(), static_cast<int>(std::max<long long>(wait_ms, 0))) > 0 &&
        wake_fd >= 0 && (wait[0].revents & POLLIN)) {
      uint64_t count;
      (void)!::read(wake_fd, &count, sizeof count);
    }
  }
}

// Turns supervision on (and starts its thread once per process).
void StartSupervising() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
      std::lock_guard<std::mutex> guard(DaemonsMutex());
      Supervisor().wake_fd = fd;
    }
    std::thread(Supervise).detach();  // lives as long as the process
  });
  std::lock_guard<std::mutex> guard(DaemonsMutex());
  Supervisor().on = true;
  Supervisor().shutting_down = false;
}

// An enabled service whose share is not registered is the trace of a
// switch-on cut short between the start and the share registration: the
// last completed request was that switch-on, so its share is registered;
// on a platform with USB volumes, with the service's entry in the volume
// service map when the share lies on a USB volume (the switch-on's last
// step). The caller holds the service lock.
void ReconcileSwitchOn() {
  std::string root = TreeRoot();
  std::string path;
  if (orba_shares::LookUpSharePath(kRsyncdShare, &path) != 1) {
    ServiceLog(LOG_ERR, root, "rsyncd is enabled, but the share %s does not exist: switch the "
               "service off and on to create it", kRsyncdShare);
    return;
  }
  std::vector<std::string> shares;
  if (ReadServiceShares(kRsyncd, &shares) != 0) return;
  if (std::find(shares.begin(), shares.end(), kRsyncdShare) == shares.end()) {
    std::vector<std::string> after = shares;
    after.push_back(kRsyncdShare);
    if (WriteRsyncdConfig(after) != 0 || StoreServiceShares(kRsyncd, after) != 0) {
      (void)WriteRsyncdConfig(shares);
      ServiceLog(LOG_ERR, root, "cannot register the share %s to rsyncd (platform error 0x%04X)",
                 kRsyncdShare, KLIBCErrGet());
      return;
    }
    ServiceLog(LOG_WARNING, root, "rsyncd was enabled without its share %s registered (a "
               "switch-on that did not complete); registered it", kRsyncdShare);
  }
  if (KLIBCSupportGet("support_usb_volume") == 0) return;
  std::string mapped;
  if (orba_tables::LookUp(orba_shares::kVolumeServiceMap, kVolumeMapName, &mapped) != 0) return;
  VolumePathInfo info;
  std::memset(&info, 0, sizeof info);
  if (VolumePathParseEx(path.c_str(), &info) < 0 || (info.flags & VOLUME_FLAG_USB) == 0) return;
  if (ORBAServiceVolumeRegister(kVolumeMapName, &info, 0) < 0) {
    ServiceLog(LOG_ERR, root, "cannot enter %s in the volume service map (platform error 0x%04X)",
               kVolumeMapName, KLIBCErrGet());
    return;
  }
  ServiceLog(LOG_WARNING, root, "rsyncd was enabled without its entry %s in the volume service "
             "map (a switch-on that did not complete); entered it for %s", kVolumeMapName,
             info.szVolumePath);
}

int CheckService(const char* service) {
  if (service == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  if (!IsKnown(service)) return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  return 0;
}

// Rewrites the daemon's configuration for shares, then stores them. A
// list that is not empty is written and flushed to the table's new file on
// a thread of its own while the configuration is rewritten, and put in
// place once that succeeded, so the flush costs the change no wait.
int ChangeShares(const char* service, const std::vector<std::string>& before,
                 const std::vector<std::string>& after) {
  if (after.empty()) {
    if (WriteRsyncdConfig(after) != 0) return -1;
    if (StoreServiceShares(service, after) != 0) {
      (void)WriteRsyncdConfig(before);
      return -1;
    }
    return 0;
  }
  std::string text;
  for (const std::string& share : after) text += (text.empty() ? "" : ",") + share;
  orba_tables::PreparedSet table;
  int prepared = -1;
  unsigned int prepare_error = 0;
  std::thread writer([&] {
    prepared = table.Prepare(kServiceShareTable, service, text);
    if (prepared != 0) prepare_error = KLIBCErrGet();  // the last error is per thread
  });
  const int config = WriteRsyncdConfig(after);
  writer.join();
  if (config != 0) return -1;  // the table's new file is dropped
  if (prepared != 0 || table.Commit() != 0) {
    const unsigned int error = prepared != 0 ? prepare_error : KLIBCErrGet();
    (void)WriteRsyncdConfig(before);
    return KLIBC_FAIL(error);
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
  ForgetRestarts();
  // The enable state is written (and flushed) while the listener gets
  // ready, and put in place only once it is: a failed start leaves the
  // state as it was.
  orba_tables::PreparedSet enabled;
  bool prepared = false;
  int prepare_result = 0;
  auto prepare = [&] {
    prepared = true;
    prepare_result = enabled.Prepare(kServiceTable, service, "yes");
  };
  bool started_now = false;
  if (StartRsyncd(&started_now, nullptr, prepare) != 0) {
    if (ReadEnabled(service) == 1) ScheduleRetry(TreeRoot());  // it stays enabled
    return -1;
  }
  if (!prepared) prepare();  // the daemon ran already: no start to write it beside
  if (prepare_result != 0 || enabled.Commit() != 0) {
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
  if (lock.Acquire() != 0) return -1;
  ForgetRestarts();
  if (StopRsyncd() != 0) return -1;
  return StoreEnabled(service, false);
}

int KLIBServiceRestart(const char* service) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBServiceRestart", service, &r)) return r;
  if (CheckService(service) != 0) return -1;
  ServiceLock lock;
  if (lock.Acquire() != 0) return -1;
  ForgetRestarts();
  // A running service is not given up for a stored text that is no port:
  // it is left running. When the stored settings cannot be served, it is
  // started again at the ports it served only where that keeps rsync over
  // SSH on the stored rsync_sshd_port (a new daemon port that cannot be
  // listened on), the port that the appliance reports: a service that went
  // on serving SSH at the old port would answer at a port the appliance no
  // longer reports. Otherwise it stays enabled and stopped, and is tried
  // again at the stored settings as a failed start is. Either way the
  // restart fails, and the log says where it serves.
  const std::string root = TreeRoot();
  DaemonPorts served;
  const bool serving = ServedPorts(&served);
  std::string stored;
  const int stored_ssh = StoredSshPort(&stored);
  if (serving && stored_ssh == -1) {
    ServiceLog(LOG_ERR, root, "rsyncd was not restarted and keeps serving on 127.0.0.1:%d, "
               "rsync over SSH on 127.0.0.1:%d: the stored rsync_sshd_port '%s' of "
               "etc/orbainfo.conf is no port (1 to 65535)", served.daemon, served.ssh,
               stored.c_str());
    return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  }
  if (StopRsyncd() != 0) return -1;
  bool started_now = false;
  if (StartRsyncd(&started_now) != 0) {
    const bool ssh_moved = serving && stored_ssh > 0 && stored_ssh != served.ssh;
    if (ssh_moved) {
      const unsigned int error = KLIBCErrGet();  // the start's, kept for the caller
      ServiceLog(LOG_ERR, root, "rsyncd did not restart with rsync over SSH on the stored "
                 "rsync_sshd_port %d and serves nothing until it can: it no longer serves on "
                 "127.0.0.1:%d, rsync over SSH on 127.0.0.1:%d, the ports it had",
                 stored_ssh, served.daemon, served.ssh);
      if (ReadEnabled(service) == 1) ScheduleRetry(root);  // it stays enabled
      return KLIBC_FAIL(error);
    }
    if (!serving || StartRsyncd(&started_now, &served) != 0) {
      if (ReadEnabled(service) == 1) ScheduleRetry(root);  // it stays enabled
      return -1;
    }
    ServiceLog(LOG_ERR, root, "rsyncd did not restart with the stored settings and keeps "
               "serving on its old ports, 127.0.0.1:%d, rsync over SSH on 127.0.0.1:%d",
               served.daemon, served.ssh);
    return KLIBC_FAIL(KLIBC_ERR_SERVICE);
  }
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
  StartSupervising();
  int enabled = ReadEnabled(kRsyncd);
  if (enabled <= 0) return enabled;
  ReconcileSwitchOn();
  // A listener of this tree that this process did not start belongs to
  // another host that still runs (it serves the tree's service; this host
  // serves the API beside it), or was left by an earlier host (killed, so it
  // is still ending): then this host serves now.
  std::string root = TreeRoot();
  pid_t left = RunningRsyncd();
  bool ours;
  {
    std::lock_guard<std::mutex> guard(DaemonsMutex());
    auto it = StartedDaemons().find(root);
    ours = it != StartedDaemons().end() && it->second.pid == left;
  }
  const pid_t owner = left > 0 && !ours ? LivingOtherOwner() : -1;
  if (owner > 0) {
    ServiceLog(LOG_WARNING, root, "rsyncd (process %d) runs for the host of process %d, which "
               "serves this tree: this host leaves the service to it",
               static_cast<int>(left), static_cast<int>(owner));
    return 0;
  }
  if (left > 0 && !ours) {
    ServiceLog(LOG_WARNING, root, "ending rsyncd (process %d), left by an earlier host",
               static_cast<int>(left));
    (void)EndDaemon(left, kStopTimeoutMs);
  }
  bool started_now = false;
  if (StartRsyncd(&started_now) == 0) return 0;
  ScheduleRetry(root);  // a port taken at boot may be free a moment later
  return -1;
}

void ServiceManagerStopStarted() {
  std::lock_guard<std::mutex> guard(Mutex());
  std::vector<std::string> roots;
  {
    std::lock_guard<std::mutex> daemons(DaemonsMutex());
    Supervisor().shutting_down = true;
    for (const auto& entry : StartedDaemons()) roots.push_back(entry.first);
  }
  // Each is a child of this process: while unreaped, its pid names it and no
  // other process, even when it is already exiting (its command line may
  // then read empty), so it is ended and reaped before the host goes.
  for (const std::string& root : roots) {
    pid_t pid = -1;
    if (!Claim(root, &pid)) continue;  // the supervisor has just reaped it
    std::string pid_file = root + "/var/orba/rsyncd/rsyncd.pid";
    if (!EndChild(pid, kStopTimeoutMs)) {
      ServiceLog(LOG_ERR, root, "rsyncd (process %d) did not end", static_cast<int>(pid));
      continue;
    }
    Release(root, pid);
    ::unlink(pid_file.c_str());
  }
}

void ServiceManagerReopenLogs() {
  std::lock_guard<std::mutex> guard(DaemonsMutex());
  for (const auto& entry : StartedDaemons()) {
    if (!entry.second.claimed && !ChildHasExited(entry.second.pid))
      ::kill(entry.second.pid, SIGHUP);
  }
}
