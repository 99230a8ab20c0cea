#include "appliance/shares/share_admin.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "appliance/shares/appliance_path.h"
#include "appliance/shares/table_file.h"
#include "appliance/system/klibc_error.h"
#include "appliance/system/tree_guard.h"
#include "orba_share.h"

namespace orba_shares {

const char kVolumeTable[] = ORBA_ROOT "/etc/orba/volumes.conf";
const char kShareTable[] = ORBA_ROOT "/etc/orba/shares.conf";
const char kShareLinkTable[] = ORBA_ROOT "/etc/orba/share_links.conf";
const char kVolumeServiceMap[] = ORBA_ROOT "/etc/orba/volume_services.conf";

namespace {

bool ParseFlags(const std::string& text, uint32_t* flags) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFul) return false;
  *flags = static_cast<uint32_t>(value);
  return true;
}

std::string FlagsText(uint32_t flags) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", flags);
  return text;
}

// Creates the folder of an appliance path and its missing parents.
int MakeFolders(const std::string& path) {
  size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    std::string folder = orba_paths::OnDisk(path.substr(0, end));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return KLIBC_FAIL_ERRNO(errno);
  }
  return orba_paths::IsFolder(path) ? 0 : KLIBC_FAIL(KLIBC_ERR_EXISTS);
}

}  // namespace

int ReadVolumes(std::vector<Volume>* volumes) {
  std::vector<orba_tables::Entry> entries;
  if (orba_tables::ReadTable(kVolumeTable, &entries) != 0) return -1;
  std::vector<Volume> result;
  for (const orba_tables::Entry& entry : entries) {
    Volume volume{entry.key, 0};
    if (orba_paths::IsClean(volume.path) && ParseFlags(entry.value, &volume.flags))
      result.push_back(volume);
  }
  volumes->swap(result);
  return 0;
}

int AddVolume(const std::string& path, uint32_t flags) {
  if (!orba_paths::IsClean(path)) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  if (MakeFolders(path) != 0) return -1;
  return orba_tables::Set(kVolumeTable, path, FlagsText(flags));
}

int RemoveVolume(const std::string& path) {
  int removed = orba_tables::Remove(kVolumeTable, path);
  return removed < 0 ? -1 : (removed > 0 ? 1 : 0);
}

int LookUpSharePath(const std::string& name, std::string* path) {
  std::string value;
  int found = orba_tables::LookUp(kShareTable, name, &value);
  if (found <= 0) return found;
  if (!orba_paths::IsClean(value)) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  *path = value;
  return 1;
}

namespace {

// The folder that holds path ("/" for "/"), or "" when path has none.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Run by root: true when every existing folder from "/" down to folder
// (an absolute path) can be changed by root alone, so that nobody else can
// swap any of them, or put a link in its place, between a check and a use.
// A sticky folder that root owns passes above strict (the volume: /tmp is
// fine on the way to a tree); at or below it none does. A link on the way
// is passed over: the folder holding it is root's, so root made it, and
// the caller checks the real path it leads to as well. The first missing
// folder ends the walk: only root can make it.
bool IsRootsWay(const std::string& folder, const std::string& strict, std::string* error) {
  std::vector<std::string> way = {"/"};
  for (size_t end = folder.find('/', 1); folder.size() > 1; end = folder.find('/', end + 1)) {
    way.push_back(folder.substr(0, end));
    if (end == std::string::npos) break;
  }
  for (const std::string& step : way) {
    struct stat st;
    if (::lstat(step.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      *error = "cannot check " + step + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (!orba_tree::IsRootsFolder(step, !orba_paths::IsWithin(step, strict), error)) return false;
  }
  return true;
}

}  // namespace

int ResolveFolderOf(const std::string& name, const std::string& path, const char* use,
                    unsigned int outside_code, std::string* folder) {
  std::vector<Volume> volumes;
  if (ReadVolumes(&volumes) != 0) return -1;
  const Volume* volume = nullptr;
  for (const Volume& listed : volumes) {
    if (orba_paths::IsWithin(path, listed.path) && listed.path != path &&
        (volume == nullptr || listed.path.size() > volume->path.size()))
      volume = &listed;
  }
  const std::string absolute = orba_paths::Absolute(path);
  // A share on no listed volume must at least stay in the tree.
  std::string volume_folder = orba_paths::Absolute(volume ? volume->path : "/");
  if (volume_folder.size() > 1 && volume_folder.back() == '/') volume_folder.pop_back();
  const bool as_root = ::geteuid() == 0;
  std::string unsafe;
  // Run by root, the share's folder is given to the daemon's user and served
  // by its path, each connection anew: no one else may be able to change
  // the way to it, as written or as its links resolve.
  if (as_root && !IsRootsWay(ParentOf(absolute), volume_folder, &unsafe)) {
    syslog(LOG_ERR, "share library: the share %s is not %s: %s", name.c_str(), use,
           unsafe.c_str());
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  // A missing folder is judged by the folder it would be made in.
  char real[PATH_MAX], real_volume[PATH_MAX];
  bool missing = false;
  if (::realpath(absolute.c_str(), real) == nullptr) {
    if (errno != ENOENT) return KLIBC_FAIL_ERRNO(errno);
    missing = true;
    if (::realpath(ParentOf(absolute).c_str(), real) == nullptr) {
      if (errno != ENOENT) return KLIBC_FAIL_ERRNO(errno);
      *folder = absolute;  // nothing there yet that could lead anywhere
      return 1;
    }
  }
  const std::string resolved = real;
  if (::realpath(volume_folder.c_str(), real_volume) == nullptr ||
      !orba_paths::IsWithin(resolved, real_volume) || (!missing && resolved == real_volume)) {
    syslog(LOG_ERR, "share library: the folder of the share %s, %s, leads to %s%s, outside its "
           "volume %s (a symbolic link leads out): not %s; put the folder itself there",
           name.c_str(), absolute.c_str(), resolved.c_str(),
           missing ? absolute.substr(absolute.rfind('/')).c_str() : "", volume_folder.c_str(),
           use);
    return KLIBC_FAIL(outside_code);
  }
  if (as_root && !IsRootsWay(missing ? resolved : ParentOf(resolved), real_volume, &unsafe)) {
    syslog(LOG_ERR, "share library: the share %s is not %s: %s", name.c_str(), use,
           unsafe.c_str());
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  *folder = missing ? absolute : resolved;
  return 1;
}

int ResolveShareFolder(const std::string& name, std::string* folder) {
  std::string path;
  int found = LookUpSharePath(name, &path);
  if (found <= 0) return found;
  return ResolveFolderOf(name, path, "served", KLIBC_ERR_BAD_PARAMETER, folder);
}

bool IsValidShareName(const std::string& name) {
  if (name.empty() || name.size() >= ORBA_SHARE_NAME_MAX) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orba_shares
