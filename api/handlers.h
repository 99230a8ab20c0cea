// The module's web API handlers. Each serves one method of one API, keeps
// nothing between calls and records exactly one outcome on the response.
#ifndef ORBA_API_HANDLERS_H_
#define ORBA_API_HANDLERS_H_

#include "common/module_export.h"
#include "webapi.h"

// "ORBA.Core.FileServ.Rsync.Account", version 1.
ORBA_EXPORT void RsyncAccountList_v1(ORBA::APIRequest* request, ORBA::APIResponse* response);
ORBA_EXPORT void RsyncAccountCreate_v1(ORBA::APIRequest* request, ORBA::APIResponse* response);
ORBA_EXPORT void RsyncAccountSet_v1(ORBA::APIRequest* request, ORBA::APIResponse* response);
ORBA_EXPORT void RsyncAccountDelete_v1(ORBA::APIRequest* request, ORBA::APIResponse* response);

// "ORBA.Backup.Service.NetworkBackup", version 1.
ORBA_EXPORT void NetworkBackupGet_v1(ORBA::APIRequest* request, ORBA::APIResponse* response);
ORBA_EXPORT void NetworkBackupSet_v1(ORBA::APIRequest* request, ORBA::APIResponse* response);

// "ORBA.Backup.Service.Chronar", version 1.
ORBA_EXPORT void ChronarGet_v1(ORBA::APIRequest* request, ORBA::APIResponse* response);
ORBA_EXPORT void ChronarSet_v1(ORBA::APIRequest* request, ORBA::APIResponse* response);

#endif  // ORBA_API_HANDLERS_H_
