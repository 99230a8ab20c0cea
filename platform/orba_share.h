/* The share and volume library: the appliance's volumes, the shared folders
 * registered on them, the links of shares to services, and the volume
 * service map (which service keeps its data on which volume).
 *
 * Paths are the appliance's own absolute paths ("/volume1/NetBackup"); the
 * folder of a path lies at ORBA_ROOT followed by the path. A path holding an
 * empty, "." or ".." element, a line break, or not starting with "/" is
 * refused with KLIBC_ERR_BAD_PARAMETER, so no path ever leads out of the
 * appliance's tree.
 *
 * Volumes are listed, with their flags, in ORBA_ROOT "/etc/orba/volumes.conf"
 * (lines "<volume path>=<flags>", flags in C notation: "0", "0x4"); a volume
 * is usable when its folder exists. Shares are registered in ORBA_ROOT
 * "/etc/orba/shares.conf" (lines "<name>=<path>").
 *
 * Every function is safe for concurrent use by several threads and several
 * processes. Results: a result below 0 is a failure unless a function says
 * otherwise; every failure sets the calling thread's last-error record
 * (platform/klibc.h), a success leaves it as it was. Output buffers and
 * records are written only on success.
 */
#ifndef ORBA_PLATFORM_ORBA_SHARE_H_
#define ORBA_PLATFORM_ORBA_SHARE_H_

#include <stdint.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORBA_SHARE_NAME_MAX 256
#define ORBA_SHARE_PATH_MAX 4096

/* Bits of VolumePathInfo.flags. */
#define VOLUME_FLAG_USB 0x4u /* the volume is a USB disk */

/* One registered shared folder. */
typedef struct _ORBASHARE {
  char szName[ORBA_SHARE_NAME_MAX]; /* the share's name */
  char szPath[ORBA_SHARE_PATH_MAX]; /* its folder, an appliance path */
} ORBASHARE, *PORBASHARE;

/* The volume that holds a path. */
typedef struct _VolumePathInfo {
  char szVolumePath[ORBA_SHARE_PATH_MAX]; /* the volume's path, for example "/volume1" */
  uint32_t flags;                         /* VOLUME_FLAG_* bits of that volume */
} VolumePathInfo;

/* ---- Shares --------------------------------------------------------------- */

/* Looks the share up by name. Returns 0 with *holder pointing to a new record
 * (release it with ORBAShareFree); below 0 on failure with *holder untouched
 * (KLIBC_ERR_NO_SHARE: not registered; KLIBC_ERR_BAD_PARAMETER: the
 * registered path is not a valid path). */
int ORBAShareGet(const char* name, PORBASHARE* holder);

/* Releases a record of ORBAShareGet; null is accepted. */
void ORBAShareFree(PORBASHARE share);

/* Links the registered share name, whose folder is path, to the services
 * that serve it (ORBA_ROOT "/etc/orba/share_links.conf"). Returns 0; below 0
 * on failure (KLIBC_ERR_NO_SHARE: not registered; KLIBC_ERR_BAD_PARAMETER:
 * path is not the share's registered path; KLIBC_ERR_NO_FILE: the folder is
 * missing). */
int ORBAShareServiceLinkSet(const char* name, const char* path);

/* Writes the share repository path of the listed volume (the folder under
 * which its shares are created: the volume's own folder) into buffer (size
 * bytes including the NUL). Returns 0; below 0 on failure (KLIBC_ERR_NO_VOLUME:
 * not listed or its folder is missing; KLIBC_ERR_BUFFER_SMALL). */
int ORBAShareBinPathGet(const char* volume, char* buffer, int size);

/* Registers the share name with the folder path, which must lie inside a
 * listed volume, and creates the folder (mode 0755) when missing. A share
 * already registered with the same path succeeds. Returns 0; below 0 on
 * failure with nothing registered: KLIBC_ERR_EXISTS when the name is
 * registered with another path or path exists and is not a folder;
 * KLIBC_ERR_NO_VOLUME when no listed volume holds path; KLIBC_ERR_NO_FILE
 * when the folder's parent is missing. flags must be 0. */
int ORBAShareDefaultShareCreate(const char* name, const char* path, int flags);

/* ---- Volumes ---------------------------------------------------------------- */

/* Chooses the volume that the service or share name keeps its data on: the
 * first usable volume in the order of the volume table. Writes its path into
 * buffer (size bytes including the NUL) and returns 1; returns 0 when no
 * volume is listed or none is usable (KLIBC_ERR_NO_VOLUME), below 0 on other
 * failures (KLIBC_ERR_BAD_PARAMETER, KLIBC_ERR_BUFFER_SMALL). */
int ORBAVolumeServiceVolumeDecide(const char* name, char* buffer, int size);

/* Fills *info with the listed volume that holds path (the volume itself or a
 * path inside it; the longest such volume). Returns 0; below 0 on failure
 * (KLIBC_ERR_NO_VOLUME: no listed volume holds it) with *info untouched. */
int VolumePathParseEx(const char* path, VolumePathInfo* info);

/* ---- Volume service map (ORBA_ROOT "/etc/orba/volume_services.conf") ----- */

/* Enters the service name with the volume of *info in the map, replacing its
 * earlier entry. Returns 0; below 0 on failure (KLIBC_ERR_NO_VOLUME: the
 * volume is not listed). flags must be 0. */
int ORBAServiceVolumeRegister(const char* name, const VolumePathInfo* info, int flags);

/* Removes the service name from the map; a name without an entry succeeds.
 * Returns 0, or below 0 on failure. flags must be 0. */
int ORBAServiceVolumeUnregister(const char* name, int flags);

#ifdef __cplusplus
}
#endif

#endif /* ORBA_PLATFORM_ORBA_SHARE_H_ */
