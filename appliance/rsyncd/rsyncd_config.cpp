#include "appliance/rsyncd/rsyncd_config.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/shares/appliance_path.h"
#include "appliance/shares/share_admin.h"
#include "appliance/shares/table_file.h"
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

// True when folder keeps user extended attributes, which fake super needs.
bool KeepsAttributes(const std::string& folder) {
  const char kProbe[] = "user.orba.probe";
  if (::setxattr(folder.c_str(), kProbe, "1", 1, 0) != 0) return false;
  (void)::removexattr(folder.c_str(), kProbe);
  return true;
}

uid_t g_owner_uid;
gid_t g_owner_gid;

int GiveEntry(const char* path, const struct stat* st, int, struct FTW*) {
  if (st->st_uid != g_owner_uid || st->st_gid != g_owner_gid)
    (void)::lchown(path, g_owner_uid, g_owner_gid);
  return 0;
}

// Gives folder to uid:gid; everything in it too when the folder itself
// belonged to someone else (what an older root daemon stored there).
int GiveFolder(const std::string& folder, uid_t uid, gid_t gid) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? 0 : KLIBC_FAIL_ERRNO(errno);
  if (st.st_uid == uid && st.st_gid == gid) return 0;
  g_owner_uid = uid;  // only ever called with the service lock held
  g_owner_gid = gid;
  if (::nftw(folder.c_str(), GiveEntry, 16, FTW_PHYS | FTW_MOUNT) != 0)
    return KLIBC_FAIL_ERRNO(errno);
  return 0;
}

}  // namespace

int ReplaceRuntimeFile(const char* path, const std::string& content, mode_t mode) {
  std::string next = std::string(path) + ".new";
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return KLIBC_FAIL_ERRNO(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(next.c_str());
      return KLIBC_FAIL_ERRNO(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0 || ::rename(next.c_str(), path) != 0) {
    int err = errno;
    ::unlink(next.c_str());
    return KLIBC_FAIL_ERRNO(err);
  }
  return 0;
}

void UnprivilegedUser(uid_t* uid, gid_t* gid) {
  *uid = 65534;
  *gid = 65534;
  char buffer[4096];
  struct passwd user, *found_user = nullptr;
  if (::getpwnam_r("nobody", &user, buffer, sizeof buffer, &found_user) == 0 && found_user)
    *uid = user.pw_uid;
  struct group group, *found_group = nullptr;
  if (::getgrnam_r("nogroup", &group, buffer, sizeof buffer, &found_group) == 0 && found_group)
    *gid = group.gr_gid;
}

bool BuildRsyncdConfig(const RsyncdSettings& settings, std::string* text) {
  if (!IsSafeValue(settings.folder)) return false;
  std::string out =
      "# The rsync daemon of the sandbox appliance. Written by its service manager\n"
      "# whenever the service starts or its shares change: edits here are lost.\n"
      "use chroot = " + std::string(settings.as_root ? "yes" : "no") + "\n"
      "reverse lookup = no\n"
      // A pipe that the listener reads and logs in the tree's one line
      // format (rsync in inetd mode sends its standard error to /dev/null).
      "log file = /proc/self/fd/" + std::to_string(kRsyncLogFd) + "\n"
      "lock file = " + settings.folder + "/rsyncd.lock\n"
      "timeout = " + std::to_string(settings.login_timeout) + "\n";
  if (settings.as_root) {
    out += "uid = " + std::to_string(settings.uid) + "\n"
           "gid = " + std::to_string(settings.gid) + "\n";
  }
  for (const RsyncdModule& module : settings.modules) {
    if (!orba_shares::IsValidShareName(module.name) || !IsSafeValue(module.folder)) return false;
    out += "\n[" + module.name + "]\n"
           "path = " + module.folder + "\n"
           "read only = no\n"
           "list = no\n"
           "auth users = *\n"
           "secrets file = " + settings.folder + "/rsyncd.secrets\n"
           "strict modes = yes\n"
           "timeout = " + std::to_string(settings.io_timeout) + "\n"
           "munge symlinks = yes\n" +
           (module.fake_super ? "fake super = yes\n" : "refuse options = devices\n");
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
  RsyncdLimits limits = ReadRsyncdLimits();
  RsyncdSettings settings;
  settings.folder = orba_paths::Absolute(kRsyncdFolderPath);
  settings.as_root = ::geteuid() == 0;
  if (settings.as_root) UnprivilegedUser(&settings.uid, &settings.gid);
  settings.io_timeout = limits.io_timeout;
  settings.login_timeout = limits.login_timeout;
  for (const std::string& share : shares) {
    std::string path;
    int found = orba_shares::LookUpSharePath(share, &path);
    if (found < 0) return -1;
    if (found == 0) continue;
    std::string folder = orba_paths::Absolute(path);
    if (settings.as_root && GiveFolder(folder, settings.uid, settings.gid) != 0) return -1;
    bool keeps = KeepsAttributes(folder);
    if (!keeps)
      syslog(LOG_WARNING, "service manager: %s keeps no extended attributes: the rsync daemon "
             "refuses device nodes there, but stores fifos and sockets as sent", folder.c_str());
    settings.modules.push_back(RsyncdModule{share, folder, keeps});
  }
  std::string text;
  if (!BuildRsyncdConfig(settings, &text)) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  if (MakeRsyncdFolder() != 0) return -1;
  klibc_internal::FileLock lock;
  if (lock.Acquire(kRsyncdConfig) != 0) return -1;
  if (ReplaceRuntimeFile(kRsyncdConfig, text, 0644) != 0) return -1;
  // rsync over SSH serves the NetBackup share with the daemon's guarantees.
  const RsyncdModule* served = nullptr;
  for (const RsyncdModule& module : settings.modules) {
    if (module.name == "NetBackup") served = &module;
  }
  return WriteSshCommand(served ? served->folder : "", served && served->fake_super);
}

}  // namespace orba_services
