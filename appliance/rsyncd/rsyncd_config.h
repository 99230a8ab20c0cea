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
//   ORBA_ROOT "/etc/orba/rsyncd_limits.conf"     the daemon's limits (see
//                                                rsyncd_limits.h), set by the
//                                                administrator's command
//
// The daemon reads the configuration afresh for every connection, so a
// rewrite takes effect from the next connection on.
//
// What the daemon stores is confined: regular files and folders only, owned
// by the daemon's user. Where the share folder keeps extended attributes,
// rsync's "fake super" keeps what a client sends beyond that (owners,
// groups, device nodes, fifos, sockets, symlinks) as attributes of regular
// files, so a restore gives it back; elsewhere device nodes are refused and
// symlinks are munged. Modules are never listed to anyone.
#ifndef ORBA_APPLIANCE_RSYNCD_RSYNCD_CONFIG_H_
#define ORBA_APPLIANCE_RSYNCD_RSYNCD_CONFIG_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "appliance/rsyncd/rsyncd_limits.h"

namespace orba_services {

extern const char kRsyncdFolder[];   // on disk: ORBA_ROOT "/var/orba/rsyncd"
extern const char kRsyncdConfig[];   // the files above, on disk
extern const char kRsyncdSecrets[];
extern const char kRsyncdPidFile[];
extern const char kRsyncdLog[];
// The descriptor of each daemon connection's rsync that its log file is:
// a pipe to the listener.
constexpr int kRsyncLogFd = 5;

struct RsyncdModule {
  RsyncdModule() = default;
  RsyncdModule(std::string name_, std::string folder_, bool fake_super_ = false)
      : name(std::move(name_)), folder(std::move(folder_)), fake_super(fake_super_) {}

  std::string name;         // a valid share name
  std::string folder;       // absolute path of its folder
  bool fake_super = false;  // the folder keeps user extended attributes
  // Each account logs in to its own folder below folder (named as the
  // account), and sees nothing else.
  bool own_folders = false;
  // Non-empty: sessions end in versions kept under this folder (see
  // appliance/versions/), served read-only as the module "<name>-versions";
  // writes into a file in place are refused, and the session hook marks
  // the sessions that received files.
  std::string versions_root;
};

struct RsyncdSettings {
  std::string folder;  // absolute path of the daemon's folder
  // Started by root, the daemon chroots into a module and transfers as uid
  // and gid, an unprivileged user that owns the module's folder. Otherwise
  // it stays the sandbox's own user (it could not switch) and runs unrooted.
  bool as_root = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<RsyncdModule> modules;
};

// The configuration text: the user and root as above, and for each module an
// unlisted, writable module whose users log in with the passwords of the
// secrets file (anyone listed there, nobody else), with munged symlinks and
// fake super or refused devices. It sets no rsync timeout: the listener ends
// connections that stay silent (orba-rsyncd). Returns false when a path cannot be
// written into the file safely (a line break, '%', or blanks at either end).
bool BuildRsyncdConfig(const RsyncdSettings& settings, std::string* text);

// Creates the daemon's folder in the tree when missing. Returns 0, or -1
// with the last error recorded.
int MakeRsyncdFolder();

// Replaces the file at path by content with mode: a new temporary file in
// the same folder (created exclusively, so a link planted at path or beside
// it is never written through), put in path's place as a rename does (a
// plain file there is swapped with it and removed). For the files that the
// service writes anew on every start (the configuration, the pid file,
// sshd's files, the users' key files): they are not flushed to disk, since
// the next start writes them again, and a file that already holds content
// with mode is left as it is. The caller holds the file's FileLock. Returns
// 0, or -1 with the last error recorded.
int ReplaceRuntimeFile(const char* path, const std::string& content, mode_t mode);

// ReplaceRuntimeFile in two steps, for a file that must appear only later
// (the pid file, once the listener is ready): Prepare writes the temporary
// file beside path and sets *temp to its name; PutRuntimeFileInPlace puts it
// in place, or removes it when it cannot. The caller removes a prepared file
// it does not put in place. Each returns 0, or -1 with the last error
// recorded.
int PrepareRuntimeFile(const char* path, const std::string& content, mode_t mode,
                       std::string* temp);
int PutRuntimeFileInPlace(const std::string& temp, const char* path);

// The user a daemon started by root transfers as: "nobody" and "nogroup"
// (65534 each where they are unknown).
void UnprivilegedUser(uid_t* uid, gid_t* gid);

// Writes the configuration for the given shares (registered share names;
// a share without a registered folder is left out) atomically, with the
// limits of kRsyncdLimits. Each module's folder is the share's real path,
// which must lie in its volume (orba_shares::ResolveShareFolder; a share
// that does not fails the call). Run by root, it first gives each module's
// folder to the unprivileged user, and all in it (never through a link)
// once: when the folder belonged to someone else or no whole walk of it is
// on record. Returns 0, or -1 with the last error recorded.
int WriteRsyncdConfig(const std::vector<std::string>& shares);

// The session hook that the daemon runs before and after each transfer of
// a module with versions ("sh <hook> pre|post"): before, it refuses the
// options that write into a file in place, with the reason; after a
// session that received files, it leaves the account's marker in pending.
extern const char kRsyncdSessionHook[];  // ORBA_ROOT "/var/orba/rsyncd/session-hook"
std::string BuildSessionHook(const std::string& pending);

// The options refused while versions are on, and why, as a client reads it.
extern const char* const kInPlaceOptions[];
std::string InPlaceRefusal(const std::string& option);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_RSYNCD_CONFIG_H_
