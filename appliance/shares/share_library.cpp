// The sandbox share and volume library (platform/orba_share.h) over the
// table files of share_admin.h.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "appliance/shares/appliance_path.h"
#include "appliance/shares/share_admin.h"
#include "appliance/shares/table_file.h"
#include "appliance/system/file_util.h"
#include "appliance/system/klibc_error.h"
#include "appliance/system/platform_seam.h"
#include "orba_share.h"

namespace {

using orba_shares::Volume;

// Copies text into buffer of size bytes; KLIBC_ERR_BUFFER_SMALL when it
// does not fit.
int CopyOut(const std::string& text, char* buffer, int size) {
  // The terminating NUL counts: a text of 7 characters needs a size of 8. Both callers refuse a
  // size of 0 or less first, so the cast cannot turn a negative size into a huge one.
  if (text.size() + 1 > static_cast<size_t>(size)) return KLIBC_FAIL(KLIBC_ERR_BUFFER_SMALL);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

// The listed volume that holds path (the longest one), or false.
bool FindVolumeOf(const std::vector<Volume>& volumes, const std::string& path, Volume* found) {
  // Until any is set, found holds nothing to compare with. With /a and /a/b listed, /a/b/c gets
  // /a/b in either order of the list.
  bool any = false;
  for (const Volume& volume : volumes) {
    if (orba_paths::IsWithin(path, volume.path) &&
        (!any || volume.path.size() > found->path.size())) {
      *found = volume;
      any = true;
    }
  }
  return any;
}

// Compares the whole text, so a folder inside a volume does not count as listed.
bool IsListedVolume(const std::vector<Volume>& volumes, const std::string& path) {
  for (const Volume& volume : volumes) {
    if (volume.path == path) return true;
  }
  return false;
}

// Gives a new share its folder: an existing folder is taken as it is.
int EnsureShareFolder(const std::string& path) {
  std::string on_disk = orba_paths::OnDisk(path);
  // mkdir makes the last folder of the path only; a missing parent fails here and its errno is
  // passed on.
  if (::mkdir(on_disk.c_str(), 0755) == 0) return 0;
  int err = errno;
  if (err == EEXIST) return orba_paths::IsFolder(path) ? 0 : KLIBC_FAIL(KLIBC_ERR_EXISTS);
  return KLIBC_FAIL_ERRNO(err);
}

// ORBAShareDefaultShareCreate once its arguments are checked; the caller
// holds the creation lock.
int CreateShare(const std::string& name, const std::string& path) {
  std::string registered;
  int found = orba_shares::LookUpSharePath(name, &registered);
  // The name was checked before this call, so a bad-parameter failure of the lookup is reported as
  // the name being taken. Other failures keep the error that was recorded.
  if (found < 0) return KLIBCErrGet() == KLIBC_ERR_BAD_PARAMETER ? KLIBC_FAIL(KLIBC_ERR_EXISTS) : -1;
  // The same name with the same path is no conflict: the call goes on, makes the folder again if
  // it is gone, and leaves the table alone.
  if (found == 1 && registered != path) return KLIBC_FAIL(KLIBC_ERR_EXISTS);
  std::vector<Volume> volumes;
  if (orba_shares::ReadVolumes(&volumes) != 0) return -1;
  Volume volume;
  // A volume's own top folder cannot be a share. The second test reads volume only once
  // FindVolumeOf has filled it.
  if (!FindVolumeOf(volumes, path, &volume) || volume.path == path)
    return KLIBC_FAIL(KLIBC_ERR_NO_VOLUME);
  // Nothing is made or registered through a link that leads out of the
  // volume (the path is taken then), nor on a way another user can change.
  std::string folder;
  if (orba_shares::ResolveFolderOf(name, path, "created", KLIBC_ERR_EXISTS, &folder) < 0)
    return -1;
  // The folder comes before the table entry, so a failed mkdir registers nothing. If the table
  // write fails instead, the folder stays and a repeated call takes it as it is.
  if (EnsureShareFolder(path) != 0) return -1;
  if (found == 1) return 0;
  return orba_tables::Set(orba_shares::kShareTable, name, path);
}

}  // namespace

extern "C" {

// *holder is written only on success; the record then belongs to the caller, who gives it back
// through ORBAShareFree.
int ORBAShareGet(const char* name, PORBASHARE* holder) {
  int r;
  // When the entry macro yields true, the call ends with the value in r, before its arguments are
  // checked.
  if (ORBA_PLATFORM_ENTRY("ORBAShareGet", name, &r)) return r;
  if (name == nullptr || holder == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::string path;
  int found = orba_shares::LookUpSharePath(name, &path);
  if (found < 0) return -1;
  if (found == 0) return KLIBC_FAIL(KLIBC_ERR_NO_SHARE);
  // The limit counts the terminating NUL, so the longest name taken is one character shorter; the
  // strcpy below relies on this.
  if (std::strlen(name) >= ORBA_SHARE_NAME_MAX) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  // Zeroed memory, so whatever is not filled in below reads as zero. It must come from the C
  // allocator, since ORBAShareFree uses free.
  auto* share = static_cast<PORBASHARE>(std::calloc(1, sizeof(ORBASHARE)));
  if (share == nullptr) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  std::strcpy(share->szName, name);
  std::memcpy(share->szPath, path.c_str(), path.size() + 1);  // a clean path fits
  *holder = share;
  return 0;
}

void ORBAShareFree(PORBASHARE share) {
  (void)ORBA_PLATFORM_ENTRY("ORBAShareFree", nullptr, nullptr);
  std::free(share);
}

int ORBAShareServiceLinkSet(const char* name, const char* path) {
  int r;
  if (ORBA_PLATFORM_ENTRY("ORBAShareServiceLinkSet", name, &r)) return r;
  if (name == nullptr || path == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::string registered;
  int found = orba_shares::LookUpSharePath(name, &registered);
  if (found < 0) return -1;
  if (found == 0) return KLIBC_FAIL(KLIBC_ERR_NO_SHARE);
  // The caller's path only confirms the registered one and must match it character for character;
  // the steps below use the registered text.
  if (registered != path) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::string folder;
  if (orba_shares::ResolveFolderOf(name, registered, "linked to a service",
                                   KLIBC_ERR_BAD_PARAMETER, &folder) < 0)
    return -1;
  if (!orba_paths::IsFolder(registered)) return KLIBC_FAIL(KLIBC_ERR_NO_FILE);
  return orba_tables::Set(orba_shares::kShareLinkTable, name, registered);
}

int ORBAShareBinPathGet(const char* volume, char* buffer, int size) {
  int r;
  if (ORBA_PLATFORM_ENTRY("ORBAShareBinPathGet", nullptr, &r)) return r;
  if (volume == nullptr || buffer == nullptr || size <= 0)
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::vector<Volume> volumes;
  if (orba_shares::ReadVolumes(&volumes) != 0) return -1;
  // On success the buffer receives the volume's path itself, with nothing appended.
  if (!IsListedVolume(volumes, volume) || !orba_paths::IsFolder(volume))
    return KLIBC_FAIL(KLIBC_ERR_NO_VOLUME);
  return CopyOut(volume, buffer, size);
}

int ORBAShareDefaultShareCreate(const char* name, const char* path, int flags) {
  int r;
  if (ORBA_PLATFORM_ENTRY("ORBAShareDefaultShareCreate", name, &r)) return r;
  if (name == nullptr || path == nullptr || flags != 0 || !orba_shares::IsValidShareName(name) ||
      !orba_paths::IsClean(path))
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  // One creation at a time, so that two callers cannot both register a name.
  klibc_internal::FileLock lock;
  // The lock has a name of its own because Set, called inside CreateShare, takes the lock of the
  // table file itself. It is held over the lookup, the folder and the table write together.
  if (lock.Acquire((std::string(orba_shares::kShareTable) + ".create").c_str()) != 0) return -1;
  return CreateShare(name, path);
}

// Returns 1 with the path in buffer, 0 when no listed volume has a folder, or -1 on failure. The
// name does not influence the choice.
int ORBAVolumeServiceVolumeDecide(const char* name, char* buffer, int size) {
  int r;
  if (ORBA_PLATFORM_ENTRY("ORBAVolumeServiceVolumeDecide", name, &r)) return r;
  if (name == nullptr || buffer == nullptr || size <= 0)
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::vector<Volume> volumes;
  if (orba_shares::ReadVolumes(&volumes) != 0) return -1;
  for (const Volume& volume : volumes) {
    if (!orba_paths::IsFolder(volume.path)) continue;
    // The first volume with a folder decides: if its path does not fit, the call fails instead of
    // trying the next one.
    return CopyOut(volume.path, buffer, size) == 0 ? 1 : -1;
  }
  // Called only to record the error; the answer here is 0, not the macro's failure value.
  KLIBC_FAIL(KLIBC_ERR_NO_VOLUME);
  return 0;
}

int VolumePathParseEx(const char* path, VolumePathInfo* info) {
  int r;
  if (ORBA_PLATFORM_ENTRY("VolumePathParseEx", nullptr, &r)) return r;
  if (path == nullptr || info == nullptr || !orba_paths::IsClean(path))
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::vector<Volume> volumes;
  if (orba_shares::ReadVolumes(&volumes) != 0) return -1;
  Volume volume;
  if (!FindVolumeOf(volumes, path, &volume)) return KLIBC_FAIL(KLIBC_ERR_NO_VOLUME);
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->szVolumePath, volume.path.c_str(), volume.path.size() + 1);
  info->flags = volume.flags;
  return 0;
}

int ORBAServiceVolumeRegister(const char* name, const VolumePathInfo* info, int flags) {
  int r;
  if (ORBA_PLATFORM_ENTRY("ORBAServiceVolumeRegister", name, &r)) return r;
  // The array must hold a NUL before it is used as a string below, or reading it would run past
  // its end.
  if (name == nullptr || info == nullptr || flags != 0 ||
      std::memchr(info->szVolumePath, '\0', sizeof info->szVolumePath) == nullptr)
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::vector<Volume> volumes;
  if (orba_shares::ReadVolumes(&volumes) != 0) return -1;
  // Only the listing counts here; the volume's folder need not exist at this moment.
  if (!IsListedVolume(volumes, info->szVolumePath)) return KLIBC_FAIL(KLIBC_ERR_NO_VOLUME);
  return orba_tables::Set(orba_shares::kVolumeServiceMap, name, info->szVolumePath);
}

int ORBAServiceVolumeUnregister(const char* name, int flags) {
  int r;
  if (ORBA_PLATFORM_ENTRY("ORBAServiceVolumeUnregister", name, &r)) return r;
  if (name == nullptr || flags != 0) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  // Remove returns a count, which is folded to 0, so unregistering a name that has no entry
  // succeeds too.
  return orba_tables::Remove(orba_shares::kVolumeServiceMap, name) < 0 ? -1 : 0;
}

}  // extern "C"
