/*
 * Builds one snapshot of the rsyncd service from the stored tables, the listener's state file, the
 * kernel's /proc files and the record of failed starts. ReadServiceLiveState first reads what is
 * stored, then looks for a live listener and takes over its published ports only if the pid
 * matches, and lastly adds the start record. RecordStartFailure and RecordStartSuccess write that
 * record for later reads, and ServiceLiveStateJson turns a snapshot into the answer.
 */
#include "appliance/services/service_state.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/services/daemon_process.h"
#include "appliance/services/service_ports.h"
#include "appliance/shares/appliance_path.h"
#include "appliance/shares/table_file.h"
#include "appliance/system/file_util.h"

namespace orba_services {

const char kListenerState[] = ORBA_ROOT "/var/orba/rsyncd/listener.state";
const char kStartState[] = ORBA_ROOT "/var/orba/rsyncd/start.state";

namespace {

const char kServiceTable[] = ORBA_ROOT "/etc/orba/services.conf";
const char kListenerName[] = "orba-rsyncd";

// A missing, unreadable or malformed file gives false alike. The object check matters because
// callers look up members by name, which jsoncpp does not allow on an array or a plain value.
bool ParseJsonFile(const char* path, Json::Value* value) {
  std::string text;
  if (klibc_internal::ReadWholeFile(path, &text) != 0) return false;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(builder, in, value, &errors) && value->isObject();
}

// The inodes of the listening TCP sockets on port, from the kernel's tables
// (/proc/net/tcp and tcp6): those bound to loopback or to any address, or
// with every_address, all of them.
std::set<unsigned long> ListeningInodes(int port, bool every_address) {
  std::set<unsigned long> inodes;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* table = std::fopen(file, "re");
    // A table that cannot be opened is skipped, as tcp6 is on a kernel without IPv6; the other one
    // still counts.
    if (table == nullptr) continue;
    char line[512];
    if (std::fgets(line, sizeof line, table) == nullptr) {  // the heading
      std::fclose(table);
      continue;
    }
    while (std::fgets(line, sizeof line, table) != nullptr) {
      // The %127s widths in the scan below leave room for the terminating null in these buffers,
      // so change both together.
      char local[128], remote[128];
      unsigned state = 0;
      unsigned long inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line, " %*s %127s %127s %x %*s %*s %*s %*s %*s %lu", local, remote, &state,
                      &inode) != 4)
        continue;
      if (state != 0x0A) continue;  // LISTEN
      const char* colon = std::strrchr(local, ':');
      if (colon == nullptr || std::strtol(colon + 1, nullptr, 16) != port) continue;
      const std::string address(local, static_cast<size_t>(colon - local));
      const bool loopback_or_any = address == "0100007F" || address == "00000000" ||
                                   address == "00000000000000000000000001000000" ||
                                   address == "00000000000000000000000000000000";
      if (every_address || loopback_or_any) inodes.insert(inode);
    }
    std::fclose(table);
  }
  return inodes;
}

long long Now() { return static_cast<long long>(::time(nullptr)); }

// Best effort: without the folder or the lock the record is dropped and the caller is not told.
// The lock is held until the file has been replaced.
void WriteStartState(const Json::Value& state) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  if (MakeRsyncdFolder() != 0) return;
  klibc_internal::FileLock lock;
  if (lock.Acquire(kStartState) != 0) return;
  (void)ReplaceRuntimeFile(kStartState, Json::writeString(writer, state) + "\n", 0644);
}

}  // namespace

// Matches two views of the kernel: the inodes of sockets listening on the port, and the links in
// /proc/<pid>/fd, where a socket shows as "socket:[12345]". One shared inode proves that this very
// process holds the port. False also results when the process is gone or its descriptors may not
// be read.
bool ProcessListensOn(pid_t pid, int port) {
  if (pid <= 0 || port <= 0) return false;
  const std::set<unsigned long> inodes = ListeningInodes(port, /*every_address=*/false);
  if (inodes.empty()) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = ::readdir(fds)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    // readlink adds no terminating null, hence the byte kept free for it. Entries that are not
    // links, such as "." and "..", fail here and are skipped.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Asks about the port alone, whoever holds it, so a socket bound to one outside address counts
// here though ProcessListensOn would pass it over.
bool SomethingListensOn(int port) {
  return port > 0 && !ListeningInodes(port, /*every_address=*/true).empty();
}

// The number in the pid file may be stale and by now belong to an unrelated process, so it is
// returned only after IsDaemonAlive has checked it against the daemon name and this tree's root.
pid_t RunningListener() {
  std::string text;
  if (klibc_internal::ReadWholeFile(kRsyncdPidFile, &text) != 0) return -1;
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 0) return -1;
  // With ORBA_ROOT "./sandbox" and working directory /work this gives "/work/sandbox/", cut to
  // "/work/sandbox". A root of "/" alone keeps its slash.
  std::string root = orba_paths::Absolute("/");
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  return IsDaemonAlive(static_cast<pid_t>(pid), kListenerName, root) ? static_cast<pid_t>(pid)
                                                                       : -1;
}

// Errors are collected in status instead of ending the read, so *state is filled even when -1 is
// returned, with 0 or false for what could not be read.
int ReadServiceLiveState(ServiceLiveState* state) {
  ServiceLiveState out;
  int status = 0;
  std::string enabled;
  int found = orba_tables::LookUp(kServiceTable, "rsyncd", &enabled);
  if (found < 0) status = -1;
  out.enabled = found == 1 && enabled == "yes";
  out.stored_daemon_port = RsyncDaemonPort();
  if (out.stored_daemon_port < 0) {
    out.stored_daemon_port = 0;
    status = -1;
  }
  std::string stored;
  // Only -2 makes the read fail; other results that are not a port just leave the stored port at
  // 0.
  const int ssh = StoredSshPort(&stored);
  if (ssh == -2) status = -1;
  out.stored_ssh_port = ssh > 0 ? ssh : 0;

  const pid_t pid = RunningListener();
  Json::Value published;
  // The file can outlast the listener that wrote it. Comparing pids keeps the ports and
  // connections of an earlier process out of the snapshot.
  if (pid > 0 && ParseJsonFile(kListenerState, &published) &&
      published["pid"].asInt64() == static_cast<Json::Int64>(pid)) {
    out.running = true;
    out.pid = pid;
    out.since = published["started"].asInt64();
    out.daemon_port = published["daemon_port"].asInt();
    out.ssh_port = published["ssh_port"].asInt();
    out.daemon_accepts = ProcessListensOn(pid, out.daemon_port);
    out.ssh_accepts = out.ssh_port != 0 && ProcessListensOn(pid, out.ssh_port);
    for (const Json::Value& item : published["connections"]) {
      LiveConnection connection;
      connection.pid = static_cast<long>(item["pid"].asInt64());
      connection.kind = item["kind"].asString();
      connection.account = item["account"].asString();
      connection.since = item["since"].asInt64();
      // A connection that has not logged in is listed but not counted: two for "backup" and one
      // without an account give three connections and a count of 2 for "backup".
      if (!connection.account.empty()) ++out.per_account[connection.account];
      out.connections.push_back(connection);
    }
  } else if (pid > 0) {
    // A listener that has not published yet (it is starting) runs, with
    // its ports unknown.
    out.running = true;
    out.pid = pid;
  }
  Json::Value start;
  if (ParseJsonFile(kStartState, &start)) {
    out.failed_at = start["failed_at"].asInt64();
    out.failure = start["cause"].asString();
    // A running listener makes any recorded retry moot, so it is hidden even if the file still
    // holds one; the failure itself stays visible.
    out.next_try = out.running ? 0 : start["next_try"].asInt64();
    out.tries = out.running ? 0 : start["tries"].asInt();
  }
  *state = out;
  return status;
}

// Unknown or inapplicable values become null rather than 0, so a reader can tell "not running"
// from a real pid, time or port.
Json::Value ServiceLiveStateJson(const ServiceLiveState& state) {
  Json::Value out;
  out["enabled"] = state.enabled;
  out["running"] = state.running;
  out["up"] = state.Up();
  out["pid"] = state.running ? Json::Value(static_cast<Json::Int64>(state.pid)) : Json::Value();
  out["since"] = state.running && state.since > 0
                     ? Json::Value(static_cast<Json::Int64>(state.since)) : Json::Value();
  Json::Value& daemon = out["rsync_daemon"];
  daemon["host"] = "127.0.0.1";
  daemon["port"] = state.running && state.daemon_port > 0 ? Json::Value(state.daemon_port)
                                                          : Json::Value();
  daemon["accepts"] = state.daemon_accepts;
  daemon["stored_port"] = state.stored_daemon_port;
  Json::Value& ssh = out["rsync_ssh"];
  ssh["host"] = "127.0.0.1";
  ssh["port"] = state.running && state.ssh_port > 0 ? Json::Value(state.ssh_port) : Json::Value();
  ssh["accepts"] = state.ssh_accepts;
  ssh["stored_port"] = state.stored_ssh_port > 0 ? Json::Value(state.stored_ssh_port)
                                                 : Json::Value();
  out["port_change_pending"] = state.PortChangePending();
  // Just the number goes out, not the list. It may exceed the sum over the accounts, which leaves
  // out connections not yet logged in.
  out["connections"] = static_cast<Json::UInt>(state.connections.size());
  // Typed as an array from the start so that no accounts gives [] and not null.
  Json::Value accounts(Json::arrayValue);
  for (const auto& entry : state.per_account) {
    Json::Value account;
    account["name"] = entry.first;
    account["connections"] = entry.second;
    accounts.append(account);
  }
  out["accounts"] = accounts;
  Json::Value& failure = out["last_start_failure"];
  if (state.failed_at > 0) {
    failure["time"] = static_cast<Json::Int64>(state.failed_at);
    failure["cause"] = state.failure;
  } else {
    failure = Json::Value();
  }
  Json::Value& retry = out["retry"];
  if (state.next_try > 0) {
    retry["next_try"] = static_cast<Json::Int64>(state.next_try);
    retry["failed_tries"] = state.tries;
  } else {
    retry = Json::Value();
  }
  return out;
}

// Replaces the whole record, so just the latest failure is kept. A next_try of 0 means that no
// further try is due.
void RecordStartFailure(const std::string& cause, long long next_try, int tries) {
  Json::Value state;
  state["failed_at"] = static_cast<Json::Int64>(Now());
  state["cause"] = cause;
  state["next_try"] = static_cast<Json::Int64>(next_try);
  state["tries"] = tries;
  WriteStartState(state);
}

void RecordStartSuccess() {
  Json::Value state;
  if (!ParseJsonFile(kStartState, &state)) return;  // nothing failed yet
  // With no try due there is nothing to clear, so an ordinary start does not rewrite the file.
  // Otherwise the record read above is written back with its time and cause intact.
  if (state["next_try"].asInt64() == 0) return;
  state["next_try"] = 0;
  state["tries"] = 0;
  WriteStartState(state);
}

}  // namespace orba_services
