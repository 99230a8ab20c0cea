/*
 * Prepares the folders behind the NetBackup share and gathers the configuration that its versions
 * need. The folder functions can be run again at any time: what exists is accepted, and only what
 * is missing is made. Ownership is handed over only when the process runs as root. The
 * configuration joins the settings file with the folder that the share table resolves to, and the
 * words about switching own folders are built on that. No state is kept between calls; the file
 * system holds it.
 */
#include "appliance/rsyncd/own_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "appliance/rsyncd/netbackup_settings.h"
#include "appliance/shares/appliance_path.h"
#include "appliance/shares/share_admin.h"
#include "appliance/system/klibc_error.h"
#include "klibc.h"

namespace orba_services {

const char kBackupShare[] = "NetBackup";
// Appliance paths, without the root: they go through orba_paths::OnDisk or Absolute before use,
// unlike kNetBackupSettings.
const char kPendingPath[] = "/var/orba/versions/pending";
const char kVersionsStatusPath[] = "/var/orba/versions/status";

namespace {

int MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return KLIBC_FAIL_ERRNO(errno);
  return 0;
}

// Makes the path from the top down, since mkdir needs the parent first: "/a/b" makes "/a", then
// "/a/b". The search starts at 1 to pass the leading slash, and npos marks the last round, where
// substr takes the whole path.
int MakeFolders(const std::string& path, mode_t mode) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    if (MakeFolder(path.substr(0, end), mode) != 0) return -1;
    if (end == std::string::npos) return 0;
  }
}

}  // namespace

int PrepareBackupFolders(const RsyncdModule& module, uid_t uid, gid_t gid) {
  // An empty versions_root means that versions are off, so there is nothing to prepare.
  if (module.versions_root.empty()) return 0;
  const std::string& root = module.versions_root;
  if (MakeFolder(root, 0755) != 0 ||
      MakeFolder(root + (module.own_folders ? "/accounts" : "/share"), 0755) != 0)
    return -1;
  const std::string pending = orba_paths::OnDisk(kPendingPath);
  if (MakeFolders(pending, 0755) != 0) return -1;
  // The SSH command leaves its markers as the logins' user; nobody else.
  if (::geteuid() == 0 && ::chown(pending.c_str(), uid, gid) != 0) return KLIBC_FAIL_ERRNO(errno);
  // mkdir leaves the mode of an existing folder alone, and MakeFolders made a new one with 0755,
  // so the mode is set here on each run. The parents stay at 0755.
  if (::chmod(pending.c_str(), 0700) != 0) return KLIBC_FAIL_ERRNO(errno);
  return 0;
}

int MakeOwnFolders(const std::string& share_folder, const std::string& versions_root,
                   const std::vector<std::string>& accounts, uid_t uid, gid_t gid,
                   const orba_versions::LogFunction& log) {
  int made = 0;
  const bool as_root = ::geteuid() == 0;
  for (const std::string& account : accounts) {
    if (!orba_versions::IsFolderName(account)) continue;
    const std::string folder = share_folder + "/" + account;
    struct stat st;
    // lstat looks at the entry itself, so a symlink counts as no folder even when it leads to one,
    // and is moved aside rather than used as the account's folder.
    if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      char stamp[32];
      time_t now = ::time(nullptr);
      struct tm parts;
      ::gmtime_r(&now, &parts);
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
      const std::string aside = share_folder + "/.shared-" + account + "-" + stamp;
      if (std::rename(folder.c_str(), aside.c_str()) != 0) {
        log(LOG_ERR, "own folders: " + folder + " is no folder and cannot be moved aside: " +
                         std::strerror(errno) + "; " + account + " cannot log in");
        // With the name still taken no folder can be made, so this account is left out, its
        // versions' folder included; the others go on.
        continue;
      }
      log(LOG_WARNING, "own folders: " + folder + " was no folder (stored there in shared mode); "
                       "moved it to " + aside + " and made " + account + "'s own folder");
    }
    // Fails with EEXIST for a folder that is already there, so only new folders are counted and
    // change owner; an existing one keeps its owner and mode.
    if (::mkdir(folder.c_str(), 0700) == 0) {
      ++made;
      // lchown: a client may have put a link in the folder's place by now.
      if (as_root && ::lchown(folder.c_str(), uid, gid) != 0)
        log(LOG_ERR, "own folders: cannot give " + folder + " to the daemon's user: " +
                         std::strerror(errno));
    }
    if (!versions_root.empty()) {
      const std::string versions = versions_root + "/accounts/" + account;
      // ENOENT means that the parent is missing: it is made, and the folder tried once more. An
      // existing folder gives EEXIST and needs nothing.
      if (::mkdir(versions.c_str(), 0755) != 0 && errno == ENOENT) {
        (void)MakeFolders(versions_root + "/accounts", 0755);
        (void)::mkdir(versions.c_str(), 0755);
      }
    }
  }
  return made;
}

// Takes the name up to the first colon, so "anna:x:y" gives "anna". Lines with no colon, with an
// empty name or starting with '#' are skipped, and a file that cannot be opened gives an empty
// list.
std::vector<std::string> SecretsAccounts(const char* secrets_path) {
  std::vector<std::string> accounts;
  std::ifstream in(secrets_path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || line[0] == '#') continue;
    accounts.push_back(line.substr(0, colon));
  }
  return accounts;
}

// The settings are filled in before the share is looked up, so on false *versions_on and the
// policy are set but share_folder and versions_root are not. On true versions_root is set even
// with versions off: a caller must go by *versions_on.
bool CurrentSessionConfig(orba_versions::SessionConfig* config, bool* versions_on) {
  const NetBackupSettings settings = ReadNetBackupSettings();
  *versions_on = settings.versions;
  config->own_folders = settings.own_folders;
  config->policy.keep_all_hours = settings.keep_all_hours;
  config->policy.keep_daily_days = settings.keep_daily_days;
  config->policy.keep_monthly_months = settings.keep_monthly_months;
  config->low_space_percent = settings.low_space_percent;
  config->pending = orba_paths::Absolute(kPendingPath);
  config->status = orba_paths::Absolute(kVersionsStatusPath);
  // The folder as the service serves it: the versions lie beside it there.
  std::string folder;
  // Both 0 (no such share to serve) and a negative result (an error) end here as false.
  if (orba_shares::ResolveShareFolder(kBackupShare, &folder) <= 0) return false;
  config->share_folder = folder;
  config->versions_root = orba_versions::VersionsRootFor(config->share_folder);
  return true;
}

std::string OwnFoldersSwitchWords(bool on) {
  orba_versions::SessionConfig config;
  bool versions_on = false;
  if (!CurrentSessionConfig(&config, &versions_on)) return "";
  const std::string& share = config.share_folder;
  if (!on)
    return "nothing is moved: every account then reads and writes all of " + share +
           ", the accounts' folders included";
  std::vector<std::string> names;
  // Takes files and hidden entries as well as folders, in the order readdir gives them.
  if (DIR* dir = ::opendir(share.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::string listed;
  // Names at most ten entries to keep the message short: with 12 in the folder, ten are listed and
  // ", ..." follows; with exactly ten, nothing is added.
  for (size_t i = 0; i < names.size() && i < 10; ++i) listed += (i ? ", " : "") + names[i];
  listed += names.size() > 10 ? ", ..." : names.empty() ? "none now" : "";
  return "nothing is moved: what " + share + " holds stays there. Each account then sees only " +
         share + "/<account>; an entry there named as an account (" + listed +
         ") becomes that account's folder as it is, and the rest is reached by no login until "
         "you move it into an account's folder";
}

}  // namespace orba_services
