// Versions taken at the end of backup sessions.
//
// A session that may have changed the backup leaves a marker named by its
// account in the pending folder once it ended: the rsync daemon's
// post-transfer hook for a session that received files, the SSH command
// after its rsync. When a connection ends, the listener starts one taker
// process (never two at once), which takes each marked folder's version
// (TakeVersion: none when nothing changed), thins its store and logs what
// it did; the client never waits for it.
//
//   <pending>/<account>          a session of account ended (shared mode:
//                                any name means the share)
//   <pending>/.taking.<account>  being taken: put back as pending at start
//   <pending>/.session.<pid>     a daemon session receiving files, holding
//                                its account: one left at start (the session
//                                was killed) is made pending
//   <status>                     the last failure and the free space, for
//                                the admin command and the host
#ifndef ORBA_APPLIANCE_VERSIONS_VERSION_SESSIONS_H_
#define ORBA_APPLIANCE_VERSIONS_VERSION_SESSIONS_H_

#include <functional>
#include <string>
#include <vector>

#include "appliance/versions/versions.h"

namespace orba_versions {

struct SessionConfig {
  std::string share_folder;   // the backup share (absolute or tree-relative)
  std::string versions_root;  // VersionsRootFor(share_folder)
  std::string pending;        // the markers' folder
  std::string status;         // the status file
  bool own_folders = false;
  RetentionPolicy policy;
  int low_space_percent = 10;
};

// Where the versions of a share folder live: beside it on its volume, out
// of every login's reach ("/volume1/NetBackup" -> "/volume1/@NetBackup-versions").
std::string VersionsRootFor(const std::string& share_folder);

// True when an account's name can be its folder's name: not empty, no '/',
// no control character, not starting with '.'.
bool IsFolderName(const std::string& account);

// The store of account (own folders) or of the share.
Store StoreOf(const SessionConfig& config, const std::string& account);
// The folder whose versions those are.
std::string SourceOf(const SessionConfig& config, const std::string& account);

using LogFunction = std::function<void(int priority, const std::string& line)>;

// Takes every pending version, until no marker is left but those of
// accounts with a session still running (their record names a live
// process; in shared mode any session holds the share's version back).
void TakePending(const SessionConfig& config, const LogFunction& log);

// True when a marker waits.
bool HasPending(const SessionConfig& config);

// At the service's start: finishes what a kill cut short (markers being
// taken are pending again; half-built and half-removed versions are
// removed) and logs it.
void RecoverSessions(const SessionConfig& config, const LogFunction& log);

struct SpaceStatus {
  bool known = false;
  double free_percent = 0;
  unsigned long long free_bytes = 0;
  bool low = false;
  std::string last_failure;       // "" when the last version went well
  std::string last_failure_time;  // UTC
};

// The free space of the versions' volume and the last failure recorded.
SpaceStatus ReadSpaceStatus(const SessionConfig& config);

}  // namespace orba_versions

#endif  // ORBA_APPLIANCE_VERSIONS_VERSION_SESSIONS_H_
