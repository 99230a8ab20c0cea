// The host's own small read-only API, apart from the module's web APIs: what
// the management page needs to know about the appliance itself.
//
//   GET /appliance/v1/users  the system users of the user database:
//     {"success":true,"data":{"users":[{"name":"alice","uid":1001,
//       "kind":"local","description":"Alice, local user"}, ...]}}
//   GET /appliance/v1/info   where the rsync daemon listens:
//     {"success":true,"data":{"rsync_daemon":{"host":"127.0.0.1",
//       "port":8873,"share":"NetBackup"}}}
//   GET /appliance/v1/netbackup  the network backup settings (own folders,
//     versions, retention: value, source, range), the free space of the
//     versions' volume and the last failure to take a version
//   GET /appliance/v1/versions[/<account>]  the versions of the share, or
//     of an account when accounts have their own folders, newest first:
//     name, time, files, bytes added and the commands that restore it
//
// All need the host's token (Authorization: Bearer) and a loopback Host
// header, as every module call does, and answer the host's codes: 105 (401),
// 107 (403), 102 (404, no such call), 100 (500, with "reason", when the user
// database or the port table cannot be read). Transport-neutral: the caller
// hands in the request's path and headers and sends the answer.
#ifndef ORBA_APPLIANCE_HOST_HOST_APPLIANCE_API_H_
#define ORBA_APPLIANCE_HOST_HOST_APPLIANCE_API_H_

#include <string>

#include "appliance/host/host_http.h"
#include "appliance/host/host_router.h"
#include "appliance/host/host_static.h"

namespace orba_host {

extern const char kAppliancePathPrefix[];  // "/appliance/"

struct ApplianceAnswer {
  PlainAnswer answer;
  std::string method;  // for the audit line: "users", "info", or "" when unknown
  int code = 0;        // for the audit line: 0 for success, else the host's code
};

// A call's answer as the host sends it: JSON, never cached, with the call's
// own headers first; method and code for the audit line.
ApplianceAnswer FromCallAnswer(const CallAnswer& call, const std::string& method);

// True when path belongs to this API (starts with kAppliancePathPrefix).
bool IsAppliancePath(const std::string& path);

// "GET", "POST" or "GET, POST": the HTTP methods the calls at path take;
// nullptr for no call of this API.
const char* ApplianceHttpMethods(const std::string& path);

// Answers one call of this API, asked with the HTTP method it takes (the
// caller answers another one 405). Reads run under lock shared, changes
// (POST with a JSON body) alone, as the module's calls do.
ApplianceAnswer AnswerApplianceCall(const HttpRequest& request, const std::string& token,
                                    WriterFirstLock* lock);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_APPLIANCE_API_H_
