/*
 * Checks appliance paths and maps them into the tree by putting ORBA_ROOT in front. IsClean and
 * IsWithin compare text alone and follow no links; IsFolder asks the disk.
 */
#include "appliance/shares/appliance_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "orba_share.h"

namespace orba_paths {

bool IsClean(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.size() >= ORBA_SHARE_PATH_MAX) return false;
  // The explicit length 3 keeps the null character in the searched set.
  if (path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  size_t begin = 1;
  // The "<=" catches a trailing slash: "/volume1/" leaves begin at 9, its size, and the empty last
  // element is refused.
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string element = path.substr(begin, end - begin);
    if (element.empty() || element == "." || element == "..") return false;
    begin = end + 1;
  }
  return true;
}

std::string OnDisk(const std::string& path) { return std::string(ORBA_ROOT) + path; }

std::string Absolute(const std::string& path) {
  std::string on_disk = OnDisk(path);
  if (!on_disk.empty() && on_disk[0] == '/') return on_disk;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return on_disk;
  std::string relative = on_disk.compare(0, 2, "./") == 0 ? on_disk.substr(2) : on_disk;
  std::string base(cwd);
  if (base != "/") base += "/";
  return base + relative;
}

bool IsWithin(const std::string& path, const std::string& folder) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  // The slash test keeps "/volume10" from counting as inside "/volume1".
  return path.size() == folder.size() || path[folder.size()] == '/';
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(OnDisk(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace orba_paths
