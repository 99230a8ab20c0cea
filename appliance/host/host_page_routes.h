// The HTTP routes of the management page on the host's server: the host's
// own API (host_appliance_api.h) and the page's files (host_static.h).
#ifndef ORBA_APPLIANCE_HOST_HOST_PAGE_ROUTES_H_
#define ORBA_APPLIANCE_HOST_HOST_PAGE_ROUTES_H_

#include <httplib.h>

#include <string>

#include "appliance/host/host_audit.h"

namespace orba_host {

// Adds GET /appliance/... and GET of every other path as a page file from
// web_root. Call after ConfigureServer, whose /webapi routes come first.
// web_root, audit and token must outlive the server.
void AddPageRoutes(httplib::Server* server, const std::string* web_root, AuditLog* audit,
                   const std::string* token);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_PAGE_ROUTES_H_
