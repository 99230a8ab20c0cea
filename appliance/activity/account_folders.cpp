#include "appliance/activity/account_folders.h"

#include <ftw.h>
#include <sys/stat.h>

#include "appliance/shares/appliance_path.h"
#include "appliance/shares/share_admin.h"

namespace orba_activity {

namespace {

thread_local int64_t t_walked_bytes = 0;

int AddEntry(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode)) t_walked_bytes += static_cast<int64_t>(st->st_size);
  return 0;
}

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

void FillStoredBytes(Store* store, const std::string& share_folder,
                     std::vector<AccountActivity>* accounts) {
  if (share_folder.empty()) return;
  for (AccountActivity& account : *accounts) {
    account.versions = CountVersions(share_folder, account.account);
    account.bytes_stored = -1;
    if (!IsPlainName(account.account)) continue;
    const std::string folder = share_folder + "/" + account.account;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    int64_t bytes = 0, measured = 0;
    if (store->FolderSize(account.account, &bytes, &measured) &&
        measured > account.last_session) {
      account.bytes_stored = bytes;
      continue;
    }
    const int64_t now = Now();
    bytes = MeasureFolder(folder);
    if (bytes < 0) continue;
    store->SaveFolderSize(account.account, bytes, now);
    account.bytes_stored = bytes;
  }
}

int CountVersions(const std::string&, const std::string&) { return -1; }

std::string BackupShareFolder() {
  std::string path;
  if (orba_shares::LookUpSharePath("NetBackup", &path) <= 0) return "";
  return orba_paths::Absolute(path);
}

}  // namespace orba_activity
