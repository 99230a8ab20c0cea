// The live state of the "rsyncd" service: what runs, not what is stored.
// The listener publishes its process, ports and connections in
// kListenerState at each change; the service manager records its last
// failed start (and the next try) in kStartState. Whether a port accepts is
// read from the kernel's socket table: a listening socket of the listener's
// own on 127.0.0.1 at that port (no connection is made, so looking costs
// the daemon nothing and logs nothing).
//
// For the host's /appliance/v1/service, the administrator's command and the
// metrics. Reading makes no platform call, so the seam records none.
#ifndef ORBA_APPLIANCE_SERVICES_SERVICE_STATE_H_
#define ORBA_APPLIANCE_SERVICES_SERVICE_STATE_H_

#include <json/json.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace orba_services {

extern const char kListenerState[];  // ORBA_ROOT "/var/orba/rsyncd/listener.state"
extern const char kStartState[];     // ORBA_ROOT "/var/orba/rsyncd/start.state"

struct LiveConnection {
  long pid = 0;
  std::string kind;     // "daemon" or "ssh"
  std::string account;  // "" until it has logged in
  long long since = 0;  // seconds since the epoch
};

struct ServiceLiveState {
  bool enabled = false;       // the stored enable state
  bool running = false;       // a listener of this tree runs
  long pid = 0;
  long long since = 0;        // when it started listening (seconds since the epoch)
  int daemon_port = 0;        // where it listens; 0 when it does not run
  int ssh_port = 0;
  bool daemon_accepts = false;
  bool ssh_accepts = false;
  int stored_daemon_port = 0;  // what its next start takes
  int stored_ssh_port = 0;     // 0 when the stored text is no port
  std::vector<LiveConnection> connections;
  std::map<std::string, int> per_account;  // logged-in connections by account
  // The last failed start, kept after a later success: 0 when none yet.
  long long failed_at = 0;
  std::string failure;
  // While the service manager tries a failed start again: when, and how
  // many tries failed so far (0: no try is due).
  long long next_try = 0;
  int tries = 0;

  // Runs and accepts on each of its ports.
  bool Up() const { return running && daemon_accepts && (ssh_port == 0 || ssh_accepts); }
  // A stored port differs from the one the running listener holds.
  bool PortChangePending() const {
    return running && (stored_daemon_port != daemon_port ||
                       (stored_ssh_port != 0 && stored_ssh_port != ssh_port));
  }
};

// Reads the live state of the tree in the working directory. Returns 0, or
// -1 when the stored state (the service or port tables) cannot be read;
// what runs is read in any case.
int ReadServiceLiveState(ServiceLiveState* state);

// The state as the host's /appliance/v1/service answers it.
Json::Value ServiceLiveStateJson(const ServiceLiveState& state);

// True when pid holds a listening TCP socket on 127.0.0.1 (or any
// address) at port.
bool ProcessListensOn(pid_t pid, int port);

// True when some process listens on TCP port (any local address).
bool SomethingListensOn(int port);

// The pid of the tree's running listener, or -1.
pid_t RunningListener();

// For the service manager: records a failed start with its cause and, when
// it is to be tried again, when and after how many failed tries; or that a
// start succeeded (the failure stays on record, no try is due).
void RecordStartFailure(const std::string& cause, long long next_try, int tries);
void RecordStartSuccess();

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_SERVICES_SERVICE_STATE_H_
