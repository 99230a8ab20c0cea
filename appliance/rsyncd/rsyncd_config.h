// The rsync daemon's files in the sandbox tree and its configuration.
//
//   ORBA_ROOT "/var/orba/rsyncd/rsyncd.conf"     the configuration, rewritten
//                                                whenever the service starts or
//                                                its shares change (edits are lost)
//   ORBA_ROOT "/var/orba/rsyncd/rsyncd.secrets"  "name:password" per rsync account
//                                                (mode 0600), refreshed before
//                                                every connection
//   ORBA_ROOT "/var/orba/rsyncd/rsyncd.pid"      the listener's process id
//   ORBA_ROOT "/var/orba/rsyncd/rsyncd.log"      the listener's and rsync's log
//   ORBA_ROOT "/var/orba/rsyncd/rsyncd.lock"     rsync's connection lock file
//
// The daemon reads the configuration afresh for every connection, so a
// rewrite takes effect from the next connection on.
#ifndef ORBA_APPLIANCE_RSYNCD_RSYNCD_CONFIG_H_
#define ORBA_APPLIANCE_RSYNCD_RSYNCD_CONFIG_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace orba_services {

extern const char kRsyncdFolder[];   // on disk: ORBA_ROOT "/var/orba/rsyncd"
extern const char kRsyncdConfig[];   // the files above, on disk
extern const char kRsyncdSecrets[];
extern const char kRsyncdPidFile[];
extern const char kRsyncdLog[];

struct RsyncdModule {
  std::string name;    // a valid share name
  std::string folder;  // absolute path of its folder
};

struct RsyncdSettings {
  std::string folder;  // absolute path of the daemon's folder
  uid_t uid;           // the daemon's user and group: the sandbox's own
  gid_t gid;
  std::vector<RsyncdModule> modules;
};

// The configuration text: no chroot, the daemon's own user, and for each
// module a writable module whose users log in with the passwords of the
// secrets file (anyone listed there, nobody else). Returns false when a path
// cannot be written into the file safely (a line break, '%', or blanks at
// either end).
bool BuildRsyncdConfig(const RsyncdSettings& settings, std::string* text);

// Creates the daemon's folder in the tree when missing. Returns 0, or -1
// with the last error recorded.
int MakeRsyncdFolder();

// Writes the configuration for the given shares (registered share names;
// a share without a registered folder is left out) atomically. Returns 0,
// or -1 with the last error recorded.
int WriteRsyncdConfig(const std::vector<std::string>& shares);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_RSYNCD_CONFIG_H_
