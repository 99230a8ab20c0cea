/*
 * Adds to each account's activity the bytes in its own folder and the number of versions kept.
 * FillStoredBytes takes a size from the store while that size is newer than the account's last
 * session; otherwise MeasureFolder walks the folder and the result is saved for the next call. In
 * both fields -1 stands for a number that is not known.
 */
#include "appliance/activity/account_folders.h"

#include <ftw.h>
#include <sys/stat.h>

#include "appliance/rsyncd/own_folders.h"
#include "appliance/shares/appliance_path.h"
#include "appliance/shares/share_admin.h"
#include "appliance/versions/versions.h"

namespace orba_activity {

namespace {

// The nftw callback has no user argument, so the running total passes through this variable.
// MeasureFolder zeroes it before a walk, and thread_local keeps walks on different threads apart.
thread_local int64_t t_walked_bytes = 0;

int AddEntry(const char*, const struct stat* st, int type, struct FTW*) {
  // The type is tested first because st is not filled in for an entry that nftw could not stat.
  if (type == FTW_F && S_ISREG(st->st_mode)) t_walked_bytes += static_cast<int64_t>(st->st_size);
  return 0;
}

// The name becomes one path component below the share, so names that would mean the share itself,
// its parent or a deeper path are refused.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace


int64_t MeasureFolder(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  t_walked_bytes = 0;
  if (::nftw(folder.c_str(), AddEntry, 16, FTW_PHYS | FTW_MOUNT) != 0) return -1;
  return t_walked_bytes;
}

namespace {

// The versions kept of account's store; -1 when versions are off or the
// store cannot be read. The share's count is read once for every account.
int CountVersions(const orba_versions::SessionConfig& config, const std::string& account,
                  int* shared_count) {
  // A count of -1 is remembered too: only -2 means unread, so a failed read is not repeated for
  // the next account.
  if (!config.own_folders && *shared_count != -2) return *shared_count;
  std::vector<orba_versions::Version> versions;
  std::string error;
  const bool listed = (config.own_folders ? orba_versions::IsFolderName(account) : true) &&
                      orba_versions::ListVersions(orba_versions::StoreOf(config, account),
                                                  &versions, &error);
  const int count = listed ? static_cast<int>(versions.size()) : -1;
  if (!config.own_folders) *shared_count = count;
  return count;
}

}  // namespace

void FillStoredBytes(Store* store, const std::string& share_folder,
                     std::vector<AccountActivity>* accounts) {
  if (share_folder.empty()) return;
  orba_versions::SessionConfig config;
  bool versions_on = false;
  const bool configured = orba_services::CurrentSessionConfig(&config, &versions_on);
  int shared_count = -2;  // not read yet
  for (AccountActivity& account : *accounts) {
    account.versions = configured && versions_on
                           ? CountVersions(config, account.account, &shared_count)
                           : -1;
    // Store::Accounts may have put in a recorded size; the reset keeps it from standing for an
    // account whose folder is gone.
    account.bytes_stored = -1;
    if (!IsPlainName(account.account)) continue;
    const std::string folder = share_folder + "/" + account.account;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    int64_t bytes = 0, measured = 0;
    // Times are whole seconds, so a tie is measured again: with a session ended at 1000, a size
    // measured at 1000 may lack its last files, while one from 1001 is reused.
    if (store->FolderSize(account.account, &bytes, &measured) &&
        measured > account.last_session) {
      account.bytes_stored = bytes;
      continue;
    }
    // Taken before the walk, so a session that ends during the walk is not older than the
    // measurement and causes a new one next time.
    const int64_t now = Now();
    bytes = MeasureFolder(folder);
    if (bytes < 0) continue;
    store->SaveFolderSize(account.account, bytes, now);
    account.bytes_stored = bytes;
  }
}

std::string BackupShareFolder() {
  std::string path;
  if (orba_shares::LookUpSharePath("NetBackup", &path) <= 0) return "";
  return orba_paths::Absolute(path);
}

}  // namespace orba_activity
