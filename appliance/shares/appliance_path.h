// Appliance paths ("/volume1/NetBackup") and where their folders lie in the
// sandbox tree. A path read from a table is used only when it is clean, so
// no table entry leads out of the tree.
#ifndef ORBA_APPLIANCE_SHARES_APPLIANCE_PATH_H_
#define ORBA_APPLIANCE_SHARES_APPLIANCE_PATH_H_

#include <string>

namespace orba_paths {

// True when path starts with "/", is not "/" alone, has no empty, "." or
// ".." element, no trailing "/", no line break and fits ORBA_SHARE_PATH_MAX.
bool IsClean(const std::string& path);

// The folder of an appliance path inside the tree: ORBA_ROOT + path.
std::string OnDisk(const std::string& path);

// The same as an absolute path of this machine (the working directory in
// front of a relative ORBA_ROOT), for programs that run elsewhere.
std::string Absolute(const std::string& path);

// True when path is within (or is) folder; both clean.
bool IsWithin(const std::string& path, const std::string& folder);

// True when the folder of an appliance path exists as a folder.
bool IsFolder(const std::string& path);

}  // namespace orba_paths

#endif  // ORBA_APPLIANCE_SHARES_APPLIANCE_PATH_H_
