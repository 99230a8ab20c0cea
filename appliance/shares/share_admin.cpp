#include "appliance/shares/share_admin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "appliance/shares/appliance_path.h"
#include "appliance/shares/table_file.h"
#include "appliance/system/klibc_error.h"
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
