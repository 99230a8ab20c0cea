// Small file helpers of the host program.
#ifndef ORBA_APPLIANCE_HOST_HOST_FILES_H_
#define ORBA_APPLIANCE_HOST_HOST_FILES_H_

#include <sys/types.h>

#include <string>

namespace orba_host {

// Creates every missing folder above path (like mkdir -p of its dirname):
// the folder holding path with leaf_mode, those above it with 0755. Returns true when they all exist as folders; false
// with a reason in *error otherwise (a regular file in the way, say).
bool MakeParentDirs(const std::string& path, mode_t leaf_mode, std::string* error);

// Writes all of text to fd, retrying short writes. False on an error.
bool WriteAll(int fd, const std::string& text);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_FILES_H_
