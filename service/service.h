// The Chronar backup server switch: one key, "enable_server", of the Chronar
// server configuration file. Nothing here starts or stops a process; the
// switch is only recorded in the file.
#ifndef ORBA_SERVICE_SERVICE_H_
#define ORBA_SERVICE_SERVICE_H_

#include "common/module_export.h"
#include "orba_root.h"

#define ORBA_CHRONAR_CONF_DIR ORBA_ROOT "/usr/orba/etc/chronar/"
#define ORBA_CHRONAR_CONF_FILE ORBA_ROOT "/usr/orba/etc/chronar//server.conf"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the appliance has the Chronar server capability and the file says
// "yes" (any case); 0 otherwise, also when the file cannot be read.
ORBA_EXPORT int ORBAChronarServiceIsEnable(void);

// Records the server as enabled, creating the configuration folder (0755)
// when missing. 0 on success; -1 when the folder cannot be created (logged)
// or the key cannot be written.
ORBA_EXPORT int ORBAChronarServiceEnable(void);

// Records the server as disabled. 0 on success; -1 when the key cannot be
// written.
ORBA_EXPORT int ORBAChronarServiceDisable(void);

#ifdef __cplusplus
}
#endif

#endif  // ORBA_SERVICE_SERVICE_H_
