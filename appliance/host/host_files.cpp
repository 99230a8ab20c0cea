/*
 * Prepares the folders above a file and writes whole buffers to a descriptor, stopping at the
 * first failure.
 */
#include "appliance/host/host_files.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace orba_host {

bool MakeParentDirs(const std::string& path, mode_t leaf_mode, std::string* error) {
  // For "/var/log/x/a.log" leaf is the slash before "a.log", so only "/var/log/x" gets leaf_mode.
  // A folder that already exists keeps its mode.
  const size_t leaf = path.rfind('/');
  size_t slash = path.find('/', 1);
  while (slash != std::string::npos) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), slash == leaf ? leaf_mode : 0755) != 0 && errno != EEXIST) {
      *error = "cannot create folder " + dir + ": " + std::strerror(errno);
      return false;
    }
    // EEXIST also comes back for a regular file, so the type is checked separately.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = dir + " is not a folder";
      return false;
    }
    slash = path.find('/', slash + 1);
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace orba_host
