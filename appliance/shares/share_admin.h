// The share and volume library's own functions for the rest of the sandbox
// appliance: the administrator's command (volumes) and the service manager
// (the folder of a share). They make no platform call, so the seam sees none
// of them.
//
// Table files (see table_file.h for their syntax), all in the sandbox tree:
//   ORBA_ROOT "/etc/orba/volumes.conf"          <volume path>=<flags>
//   ORBA_ROOT "/etc/orba/shares.conf"           <share name>=<folder path>
//   ORBA_ROOT "/etc/orba/share_links.conf"      <share name>=<folder path>
//   ORBA_ROOT "/etc/orba/volume_services.conf"  <service name>=<volume path>
// Flags are a number in C notation (decimal, or hex with "0x"); bit 0x4
// marks a USB volume. A volume entry whose path is not clean or whose flags
// are not a number is ignored.
#ifndef ORBA_APPLIANCE_SHARES_SHARE_ADMIN_H_
#define ORBA_APPLIANCE_SHARES_SHARE_ADMIN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orba_shares {

extern const char kVolumeTable[];
extern const char kShareTable[];
extern const char kShareLinkTable[];
extern const char kVolumeServiceMap[];

struct Volume {
  std::string path;  // appliance path, for example "/volume1"
  uint32_t flags;    // VOLUME_FLAG_* bits
};

// The listed volumes in table order. Returns 0, or -1 with the last error
// recorded and *volumes untouched.
int ReadVolumes(std::vector<Volume>* volumes);

// Lists the volume path with flags (replacing the flags of a listed one)
// and creates its folder, with missing parents, in the tree. Returns 0, or
// -1 with the last error recorded (KLIBC_ERR_BAD_PARAMETER for a path that
// is not clean).
int AddVolume(const std::string& path, uint32_t flags);

// Takes the volume off the list; its folder and the shares on it stay.
// Returns 1 when it was listed, 0 when not, -1 with the last error recorded.
int RemoveVolume(const std::string& path);

// The registered folder of a share. Returns 1 with *path set, 0 when the
// share is not registered, -1 with the last error recorded
// (KLIBC_ERR_BAD_PARAMETER when the registered path is not clean).
int LookUpSharePath(const std::string& name, std::string* path);

// The folder at path, of the share name, as this machine finds it, for
// use (a creation, a service link, serving it; use says which, for the log):
// the real path (every link resolved) of its folder, which must lie
// strictly inside the real path of the listed volume that holds it (of the
// tree, for a share on no listed volume), so that no link in the tree makes
// a share of a folder elsewhere. Run by root, every folder on the way to
// it, as written and as resolved, must be root's alone
// (orba_tree::IsRootsFolder; a sticky one passes above the volume), so that
// nobody else can swap one for a link after this check. A missing folder
// is given by its absolute path, unresolved. Returns 1 with *folder set, or
// -1 with the last error recorded and a log line saying which folder it is:
// outside_code for a folder outside its volume, KLIBC_ERR_BAD_PARAMETER
// for a way that another user can change.
int ResolveFolderOf(const std::string& name, const std::string& path, const char* use,
                    unsigned int outside_code, std::string* folder);

// ResolveFolderOf for serving the registered share name (outside_code
// KLIBC_ERR_BAD_PARAMETER). Returns 1 with *folder set, 0 when the share is
// not registered, -1 with the last error recorded.
int ResolveShareFolder(const std::string& name, std::string* folder);

// True when name may name a share: 1 to 255 characters of A-Z, a-z, 0-9,
// '.', '_' and '-' (a share name is also the daemon's module name).
bool IsValidShareName(const std::string& name);

}  // namespace orba_shares

#endif  // ORBA_APPLIANCE_SHARES_SHARE_ADMIN_H_
