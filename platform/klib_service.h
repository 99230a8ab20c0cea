/* The service manager: the appliance's system services, each with an enable
 * state that survives restarts of the appliance, a process that runs while
 * the service is on, and the shared folders registered to it.
 *
 * The services are named by short texts ("rsyncd": the rsync daemon that
 * receives network backups). A name the manager does not know fails with
 * KLIBC_ERR_SERVICE.
 *
 * Every function is safe for concurrent use by several threads and several
 * processes: the changes of one service are serialised.
 *
 * Results: a result below 0 is a failure unless a function says otherwise.
 * Every failure sets the calling thread's last-error record (platform/klibc.h:
 * KLIBCErrGet, KLIBCErrorGetFile, KLIBCErrorGetLine); a success leaves it as
 * it was. A service's process lives no longer than the process that started
 * it.
 */
#ifndef ORBA_PLATFORM_KLIB_SERVICE_H_
#define ORBA_PLATFORM_KLIB_SERVICE_H_

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the service is enabled (it is started at boot), 0 when it is not or
 * the manager does not know it; below 0 when service is null
 * (KLIBC_ERR_BAD_PARAMETER) or the stored states cannot be read. Reads the
 * stored state only: ORBA_ROOT "/etc/orba/services.conf", lines
 * "<service>=yes" or "<service>=no". */
int KLIBServiceIsEnabled(const char* service);

/* Starts the service and stores it as enabled. Returns 0 once its process
 * serves (for "rsyncd": accepts TCP connections); an already running
 * service is left running and succeeds. On failure (KLIBC_ERR_SERVICE: the
 * process did not come up, the reason is logged) no process is left and the
 * stored state is as it was. flags must be 0. */
int KLIBServiceStart(const char* service, int flags);

/* Stops the service's process, waiting until it is gone, and stores the
 * service as disabled. A service that is not running succeeds. Returns 0,
 * or below 0 on failure (KLIBC_ERR_SERVICE: the process could not be
 * ended) with the stored state as it was. flags must be 0. */
int KLIBServiceStop(const char* service, int flags);

/* Stops the service's process if it runs, then starts it again with the
 * current settings, and stores it as enabled. Returns 0, or below 0 as
 * KLIBServiceStart fails (no process is then left). */
int KLIBServiceRestart(const char* service);

/* Attaches the registered shared folder share to the service (for "rsyncd":
 * the daemon serves it, from the next connection on). Attaching it again
 * succeeds. Returns 0; non-zero on failure (KLIBC_ERR_SERVICE for an unknown
 * service, KLIBC_ERR_NO_SHARE for a share that is not registered), with
 * nothing changed. */
int KLIBServiceShareRegister(const char* service, const char* share);

/* Detaches share from the service; a share that is not attached succeeds.
 * Returns 0; non-zero on failure with nothing changed. */
int KLIBServiceShareUnregister(const char* service, const char* share);

#ifdef __cplusplus
}
#endif

#endif /* ORBA_PLATFORM_KLIB_SERVICE_H_ */
