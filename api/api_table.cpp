// The module's entry point and its API table: a row per web API method the
// module serves, ended by an all-zero row. The host finds the handler of a
// request by the row's API name, version and method.
#include "api/handlers.h"
#include "common/module_export.h"
#include "webapi.h"

extern "C" {

ORBA_EXPORT extern const APITableEntry gTable[];

const APITableEntry gTable[] = {
    {"ORBA.Core.FileServ.Rsync.Account", 1, "list", RsyncAccountList_v1},
    {"ORBA.Core.FileServ.Rsync.Account", 1, "create", RsyncAccountCreate_v1},
    {"ORBA.Core.FileServ.Rsync.Account", 1, "set", RsyncAccountSet_v1},
    {"ORBA.Core.FileServ.Rsync.Account", 1, "delete", RsyncAccountDelete_v1},
    {"ORBA.Backup.Service.NetworkBackup", 1, "get", NetworkBackupGet_v1},
    {"ORBA.Backup.Service.NetworkBackup", 1, "set", NetworkBackupSet_v1},
    {"ORBA.Backup.Service.Chronar", 1, "get", ChronarGet_v1},
    {"ORBA.Backup.Service.Chronar", 1, "set", ChronarSet_v1},
    {nullptr, 0, nullptr, nullptr},
};

// The first row of gTable; the same address on every call.
ORBA_EXPORT const APITableEntry* GetAPITable(void) { return gTable; }

}  // extern "C"
