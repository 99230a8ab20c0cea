// The folders of the NetBackup share that the network backup settings ask
// for: each account's own folder (own_folders=yes) and the versions'
// folders (versions=yes, see appliance/versions/).
//
//   <share>/<account>/                      an account's own folder, owned
//                                           as the daemon's files are
//   <volume>/@NetBackup-versions/accounts/<account>/   its versions
//   <volume>/@NetBackup-versions/share/     the share's (shared mode)
//   ORBA_ROOT "/var/orba/versions/pending"  the sessions' markers (written
//                                           by the logins' user)
//
// An account's folder is made when the account can first log in (the
// listener makes the folders of the daemon's secrets file, the SSH command
// the one of its login) and is never removed: deleting an account leaves
// its folder and versions to the operator.
#ifndef ORBA_APPLIANCE_RSYNCD_OWN_FOLDERS_H_
#define ORBA_APPLIANCE_RSYNCD_OWN_FOLDERS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/versions/version_sessions.h"

namespace orba_services {

extern const char kBackupShare[];         // "NetBackup"
extern const char kPendingPath[];         // "/var/orba/versions/pending" (appliance path)
extern const char kVersionsStatusPath[];  // "/var/orba/versions/status"

// Makes the versions' folders and the pending folder of module when it has
// versions (owned by root, the pending folder by uid:gid, the logins'
// user). Returns 0, or -1 with the last error recorded.
int PrepareBackupFolders(const RsyncdModule& module, uid_t uid, gid_t gid);

// Makes the own folder of each account (and its versions' folder) that is
// missing, owned by uid:gid, mode 0700. Something other than a folder at an
// account's name (a file or symlink stored there in shared mode) is renamed
// aside to ".shared-<account>-<time>", and that is logged. Names that cannot
// be a folder's are skipped. Returns the number of folders made.
int MakeOwnFolders(const std::string& share_folder, const std::string& versions_root,
                   const std::vector<std::string>& accounts, uid_t uid, gid_t gid,
                   const orba_versions::LogFunction& log);

// The account names of the daemon's secrets file ("name:password" lines).
std::vector<std::string> SecretsAccounts(const char* secrets_path);

// The versions configuration of the service as the settings file and the
// share table give it now, with the share folder as it is served
// (orba_shares::ResolveShareFolder); false when the NetBackup share is not
// registered or its folder may not be served.
bool CurrentSessionConfig(orba_versions::SessionConfig* config, bool* versions_on);

// What switching own folders on (or off) does to what the share's folder
// holds now, in words: nothing is moved, and what each login then sees.
// Empty when the share has no folder yet.
std::string OwnFoldersSwitchWords(bool on);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_OWN_FOLDERS_H_
