#include "appliance/rsyncd/rsyncd_config.h"

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "appliance/rsyncd/netbackup_settings.h"
#include "appliance/rsyncd/own_folders.h"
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
const char kRsyncdSessionHook[] = ORBA_ROOT "/var/orba/rsyncd/session-hook";

const char* const kInPlaceOptions[] = {"--inplace", "--append", "--append-verify",
                                       "--write-devices", nullptr};

std::string InPlaceRefusal(const std::string& option) {
  return option + " is refused while versions are on: the versions share their files with the "
         "backup, and " + option + " would change those files in place; run rsync without it";
}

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

// Gives the folder open at fd, and everything in it on the same file
// system, to uid:gid. Entries are reached by name from their folder's
// descriptor and changed without following a link (fchownat with
// AT_SYMLINK_NOFOLLOW, subfolders opened with O_NOFOLLOW), so a link put
// in the tree, or a folder swapped for one while this runs, never leads
// the change out of it. Takes fd; *given counts the entries changed. An
// entry that cannot be changed is left as it is (as before); returns 0, or
// the errno when a folder cannot be read.
int GiveTree(int fd, dev_t device, uid_t uid, gid_t gid, int depth, long long* given) {
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  while (struct dirent* entry = ::readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if ((st.st_uid != uid || st.st_gid != gid) &&
        ::fchownat(::dirfd(folder), name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0)
      ++*given;  // else left as it is (see above)
    if (!S_ISDIR(st.st_mode) || st.st_dev != device) continue;
    if (depth >= 4096) {
      err = ELOOP;
      continue;
    }
    int child = ::openat(::dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno != ENOENT) err = errno;
      continue;
    }
    int inner = GiveTree(child, device, uid, gid, depth + 1, given);
    if (inner != 0) err = inner;
  }
  ::closedir(folder);
  return err;
}

// The folders given whole, each by its identity, "<device>:<inode>", to
// "<uid>:<gid>": kept in the daemon's folder, which only the tree's owner
// writes (no client of the daemon reaches it). A folder replaced by another
// has another identity, and is walked again.
const char kGivenFolders[] = ORBA_ROOT "/var/orba/rsyncd/given_folders.conf";

std::string FolderIdentity(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string Owner(uid_t uid, gid_t gid) {
  return std::to_string(static_cast<unsigned>(uid)) + ":" + std::to_string(static_cast<unsigned>(gid));
}

// Gives folder to uid:gid, and everything in it once: when the folder
// itself belongs to someone else (what an older root daemon stored there),
// or when no walk over it is on record as done (one cut short, by a crash
// or an error, is done again). A whole walk is recorded, so a switch-on
// with a big backup in the folder reads one small file instead of walking
// it. A link at folder is refused, never followed.
int GiveFolder(const std::string& folder, uid_t uid, gid_t gid) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : KLIBC_FAIL_ERRNO(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return KLIBC_FAIL_ERRNO(err);
  }
  const std::string identity = FolderIdentity(st);
  const std::string owner = Owner(uid, gid);
  std::string recorded;
  if (st.st_uid == uid && st.st_gid == gid &&
      orba_tables::LookUp(kGivenFolders, identity, &recorded) == 1 && recorded == owner) {
    ::close(fd);
    return 0;
  }
  int err = (st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0 ? errno : 0;
  long long given = 0;
  int inner = GiveTree(fd, st.st_dev, uid, gid, 0, &given);  // takes fd
  if (err == 0) err = inner;
  if (err != 0) {
    syslog(LOG_ERR, "service manager: cannot give %s to uid %u: %s", folder.c_str(),
           static_cast<unsigned>(uid), std::strerror(err));
    return KLIBC_FAIL_ERRNO(err);
  }
  if (given > 0)
    syslog(LOG_INFO, "service manager: gave %lld entries in %s to the daemon's user (uid %u), "
           "once", given, folder.c_str(), static_cast<unsigned>(uid));
  // Unrecorded, the next switch-on walks again: slower, never wrong.
  if (MakeRsyncdFolder() != 0 || orba_tables::Set(kGivenFolders, identity, owner) != 0)
    syslog(LOG_WARNING, "service manager: cannot record that %s was given to the daemon's "
           "user (platform error 0x%04X); the next start walks it again", folder.c_str(),
           KLIBCErrGet());
  return 0;
}

// Puts the whole file temp at path, as rename() does: a reader of path
// sees the old file or the new one. A plain file at path is swapped with
// temp in one step (RENAME_EXCHANGE) and then removed under temp's name:
// ext4 flushes the data of a file renamed over another (its guard for
// writers that do not flush), which these files do not need and which cost
// a switch-on about 0.2 ms a file. Anything else at path (nothing, a link,
// a folder), or a file system without the exchange, gets rename() itself.
// Returns 0 or an errno.
int PutInPlace(const std::string& temp, const char* path) {
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
    if (::unlink(temp.c_str()) == 0) return 0;
    // What stood at path was no longer a file by the exchange: it goes back,
    // as a rename over it would have failed.
    const int err = errno;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) != 0) return errno;
    return err;
  }
  return ::rename(temp.c_str(), path) == 0 ? 0 : errno;
}

}  // namespace

int ReplaceRuntimeFile(const char* path, const std::string& content, mode_t mode) {
  // A file that already holds content with mode stays: a start and the
  // share change that follows it write the same text. Only this user's own
  // plain file with one name, never a link: whoever owns it could change
  // it afterwards.
  std::string current;
  struct stat st;
  if (klibc_internal::ReadPlainFile(path, &current, &st) == 0 && current == content &&
      (st.st_mode & 07777) == mode && st.st_uid == ::geteuid() && st.st_nlink == 1)
    return 0;
  std::string temp;
  if (PrepareRuntimeFile(path, content, mode, &temp) != 0) return -1;
  return PutRuntimeFileInPlace(temp, path);
}

int PrepareRuntimeFile(const char* path, const std::string& content, mode_t mode,
                       std::string* temp) {
  // Made anew by every start, these files need no flush to disk: a crash
  // that loses the change loses nothing the next start does not write again.
  // The temporary file has a new name of the form the sweep knows
  // (".<name>.XXXXXX", made with O_EXCL, so never a link's target), and the
  // rename replaces whatever stands at path, a link included, never what it
  // points to.
  (void)klibc_internal::RemoveStaleTempFiles(path);
  const std::string target = path;
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string name = folder + "/." + base + ".XXXXXX";
  int fd = ::mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return KLIBC_FAIL_ERRNO(errno);
  int err = 0;
  for (size_t done = 0; err == 0 && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(name.c_str());
    return KLIBC_FAIL_ERRNO(err);
  }
  *temp = name;
  return 0;
}

int PutRuntimeFileInPlace(const std::string& temp, const char* path) {
  const int err = PutInPlace(temp, path);
  if (err == 0) return 0;
  ::unlink(temp.c_str());
  return KLIBC_FAIL_ERRNO(err);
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

namespace {

// A path that a shell takes as one word as it is (the hooks' command lines).
bool IsShellWord(const std::string& path) {
  return !path.empty() && path[0] == '/' &&
         path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                "/._-+@,") == std::string::npos;
}

}  // namespace

std::string BuildSessionHook(const std::string& pending) {
  std::string refused;
  for (const char* const* option = kInPlaceOptions; *option; ++option)
    refused += (refused.empty() ? "" : "|") + std::string(*option);
  return
      "# The rsync daemon's session hook of the sandbox appliance (sh session-hook pre|post).\n"
      "# Written by its service manager: edits here are lost.\n"
      "pending='" + pending + "'\n"
      "case \"$RSYNC_PID\" in ''|*[!0-9]*) exit 0 ;; esac\n"
      "session=\"$pending/.session.$RSYNC_PID\"\n"
      "case \"$1\" in\n"
      "pre)\n"
      "  i=1\n"
      "  sender=no\n"
      "  while eval \"[ \\\"\\${RSYNC_ARG$i+set}\\\" = set ]\"; do\n"
      "    eval \"arg=\\$RSYNC_ARG$i\"\n"
      "    case \"$arg\" in\n"
      "    .) break ;;\n"
      "    " + refused + ")\n"
      "      echo \"" + InPlaceRefusal("$arg") + "\"\n"
      "      exit 1 ;;\n"
      "    --sender) sender=yes ;;\n"
      "    esac\n"
      "    i=$((i + 1))\n"
      "  done\n"
      "  [ \"$sender\" = yes ] || printf '%s' \"$RSYNC_USER_NAME\" > \"$session\"\n"
      "  ;;\n"
      "post)\n"
      "  if [ -e \"$session\" ]; then\n"
      "    rm -f \"$session\"\n"
      "    case \"$RSYNC_USER_NAME\" in ''|.*|*/*) ;; *) : > \"$pending/$RSYNC_USER_NAME\" ;; esac\n"
      "  fi\n"
      "  ;;\n"
      "esac\n"
      "exit 0\n";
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
      "lock file = " + settings.folder + "/rsyncd.lock\n";
  // No rsync "timeout": the listener ends silent connections itself.
  if (settings.as_root) {
    out += "uid = " + std::to_string(settings.uid) + "\n"
           "gid = " + std::to_string(settings.gid) + "\n";
  }
  for (const RsyncdModule& module : settings.modules) {
    if (!orba_shares::IsValidShareName(module.name) || !IsSafeValue(module.folder)) return false;
    const bool versions = !module.versions_root.empty();
    if (versions && (!IsSafeValue(module.versions_root) || !IsShellWord(settings.folder)))
      return false;
    // The login's own folder: rsync puts the authenticated name in, and
    // only names of the secrets file log in (no '/', none starting with '.').
    const std::string own = module.own_folders ? "/%RSYNC_USER_NAME%" : "";
    std::string refused = module.fake_super ? "" : "devices";
    if (versions) refused += std::string(refused.empty() ? "" : " ") + "inplace append append-verify write-devices";
    const std::string common =
        "list = no\n"
        "auth users = *\n"
        "secrets file = " + settings.folder + "/rsyncd.secrets\n"
        "strict modes = yes\n"
        "munge symlinks = yes\n" +
        std::string(module.fake_super ? "fake super = yes\n" : "");
    out += "\n[" + module.name + "]\n"
           "path = " + module.folder + own + "\n"
           "read only = no\n" + common +
           (refused.empty() ? "" : "refuse options = " + refused + "\n");
    if (!versions) continue;
    const std::string hook = "/bin/sh " + settings.folder + "/session-hook";
    out += "pre-xfer exec = " + hook + " pre\n"
           "post-xfer exec = " + hook + " post\n"
           "\n[" + module.name + "-versions]\n"
           "path = " + module.versions_root + (module.own_folders ? "/accounts" + own : "/share") + "\n"
           "read only = yes\n" + common +
           (module.fake_super ? "" : "refuse options = devices\n");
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
  RsyncdSettings settings;
  settings.folder = orba_paths::Absolute(kRsyncdFolderPath);
  settings.as_root = ::geteuid() == 0;
  if (settings.as_root) UnprivilegedUser(&settings.uid, &settings.gid);
  const NetBackupSettings backup = ReadNetBackupSettings();
  for (const std::string& share : shares) {
    std::string folder;
    int found = orba_shares::ResolveShareFolder(share, &folder);
    if (found < 0) return -1;
    if (found == 0) continue;
    if (settings.as_root && GiveFolder(folder, settings.uid, settings.gid) != 0) return -1;
    bool keeps = KeepsAttributes(folder);
    if (!keeps)
      syslog(LOG_WARNING, "service manager: %s keeps no extended attributes: the rsync daemon "
             "refuses device nodes there, but stores fifos and sockets as sent", folder.c_str());
    RsyncdModule module;
    module.name = share;
    module.folder = folder;
    module.fake_super = keeps;
    if (share == kBackupShare) {
      module.own_folders = backup.own_folders;
      if (backup.versions) module.versions_root = orba_versions::VersionsRootFor(folder);
      if (PrepareBackupFolders(module, settings.as_root ? settings.uid : ::geteuid(),
                               settings.as_root ? settings.gid : ::getegid()) != 0)
        return -1;
    }
    settings.modules.push_back(module);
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
    if (module.name == kBackupShare) served = &module;
  }
  SshServed ssh;
  if (served) {
    ssh.folder = served->folder;
    ssh.fake_super = served->fake_super;
    ssh.own_folders = served->own_folders;
    ssh.versions_root = served->versions_root;
    if (!ssh.versions_root.empty()) {
      ssh.pending = orba_paths::Absolute(kPendingPath);
      klibc_internal::FileLock hook_lock;
      if (hook_lock.Acquire(kRsyncdSessionHook) != 0 ||
          ReplaceRuntimeFile(kRsyncdSessionHook, BuildSessionHook(ssh.pending), 0644) != 0)
        return -1;
    }
  }
  return WriteSshCommand(ssh);
}

}  // namespace orba_services
