#include "appliance/rsyncd/rsyncd_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "appliance/shares/appliance_path.h"
#include "appliance/shares/share_admin.h"
#include "appliance/system/file_util.h"
#include "appliance/system/klibc_error.h"
#include "klibc.h"

namespace orba_services {

const char kRsyncdFolder[] = ORBA_ROOT "/var/orba/rsyncd";
const char kRsyncdConfig[] = ORBA_ROOT "/var/orba/rsyncd/rsyncd.conf";
const char kRsyncdSecrets[] = ORBA_ROOT "/var/orba/rsyncd/rsyncd.secrets";
const char kRsyncdPidFile[] = ORBA_ROOT "/var/orba/rsyncd/rsyncd.pid";
const char kRsyncdLog[] = ORBA_ROOT "/var/orba/rsyncd/rsyncd.log";

namespace {

const char kRsyncdFolderPath[] = "/var/orba/rsyncd";  // as an appliance path

bool IsSafeValue(const std::string& value) {
  return !value.empty() && value.find_first_of("\r\n%") == std::string::npos &&
         value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
         value.back() != '\t';
}

}  // namespace

bool BuildRsyncdConfig(const RsyncdSettings& settings, std::string* text) {
  if (!IsSafeValue(settings.folder)) return false;
  std::string out =
      "# The rsync daemon of the sandbox appliance. Written by its service manager\n"
      "# whenever the service starts or its shares change: edits here are lost.\n"
      "use chroot = no\n"
      "reverse lookup = no\n"
      "log file = " + settings.folder + "/rsyncd.log\n"
      "lock file = " + settings.folder + "/rsyncd.lock\n";
  // Run by root, the daemon would switch to "nobody"; keep it the sandbox's
  // own user. Any other user cannot switch (setgroups fails) and stays itself.
  if (settings.uid == 0) {
    out += "uid = " + std::to_string(settings.uid) + "\n"
           "gid = " + std::to_string(settings.gid) + "\n";
  }
  for (const RsyncdModule& module : settings.modules) {
    if (!orba_shares::IsValidShareName(module.name) || !IsSafeValue(module.folder)) return false;
    out += "\n[" + module.name + "]\n"
           "path = " + module.folder + "\n"
           "read only = no\n"
           "auth users = *\n"
           "secrets file = " + settings.folder + "/rsyncd.secrets\n"
           "strict modes = yes\n";
  }
  text->swap(out);
  return true;
}

int MakeRsyncdFolder() {
  std::string path = kRsyncdFolderPath;
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string folder = orba_paths::OnDisk(path.substr(0, end));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return KLIBC_FAIL_ERRNO(errno);
    if (end == std::string::npos) return 0;
  }
}

int WriteRsyncdConfig(const std::vector<std::string>& shares) {
  RsyncdSettings settings{orba_paths::Absolute(kRsyncdFolderPath), ::geteuid(), ::getegid(), {}};
  for (const std::string& share : shares) {
    std::string path;
    int found = orba_shares::LookUpSharePath(share, &path);
    if (found < 0) return -1;
    if (found == 1) settings.modules.push_back(RsyncdModule{share, orba_paths::Absolute(path)});
  }
  std::string text;
  if (!BuildRsyncdConfig(settings, &text)) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  if (MakeRsyncdFolder() != 0) return -1;
  klibc_internal::FileLock lock;
  if (lock.Acquire(kRsyncdConfig) != 0) return -1;
  return klibc_internal::ReplaceFile(kRsyncdConfig, text, 0644);
}

}  // namespace orba_services
