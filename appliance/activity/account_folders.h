// What an account stores, beside what its sessions did: the size of its
// own folder NetBackup/<account>/ (where the share gives accounts folders
// of their own) and the number of its versions.
//
// The size is measured by walking that one folder, only when a session of
// the account ended after the last measurement, and kept in the activity
// record: asking again costs no walk, and the share as a whole is never
// walked.
#ifndef ORBA_APPLIANCE_ACTIVITY_ACCOUNT_FOLDERS_H_
#define ORBA_APPLIANCE_ACTIVITY_ACCOUNT_FOLDERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "appliance/activity/activity_store.h"

namespace orba_activity {

// The bytes of the regular files under folder (symlinks not followed, no
// other file system entered); -1 when it is no folder.
int64_t MeasureFolder(const std::string& folder);

// Fills bytes_stored of each account that has a folder of its own in
// share_folder (the NetBackup share's folder; "" when it has none),
// measuring those whose last session is newer than the record's size, and
// versions: the versions kept of the account's folder (own folders) or of
// the share (shared mode) while the service keeps versions.
void FillStoredBytes(Store* store, const std::string& share_folder,
                     std::vector<AccountActivity>* accounts);

// The folder of the NetBackup share as the tree registers it, absolute;
// "" when there is none.
std::string BackupShareFolder();

}  // namespace orba_activity

#endif  // ORBA_APPLIANCE_ACTIVITY_ACCOUNT_FOLDERS_H_
