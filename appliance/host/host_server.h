// The HTTP face of the host: POST and GET /webapi, each call checked
// (loopback Host header, token), parsed, routed, answered as JSON and
// recorded in the audit log; and GET /openapi.json, the API reference,
// which needs no token.
#ifndef ORBA_APPLIANCE_HOST_HOST_SERVER_H_
#define ORBA_APPLIANCE_HOST_HOST_SERVER_H_

#include <httplib.h>

#include <string>

#include "appliance/host/host_audit.h"
#include "appliance/host/host_router.h"

namespace orba_host {

// The API reference served at kOpenApiPath: docs/openapi.json, embedded
// at build time (NUL-terminated).
extern const char kOpenApiDocument[];

// Largest request body served; larger ones get kHostRequestTooLarge.
const size_t kMaxRequestBytes = 1 << 20;

// True when the Host header value names 127.0.0.1, localhost or [::1], with
// or without a port. Refusing other names keeps web pages on other sites
// from reaching the host through a name that resolves to loopback.
bool IsLoopbackHostHeader(const std::string& value);

// Sets up server: routes, limits, timeouts, keep-alive and worker pool.
// router, audit and token must outlive the server.
void ConfigureServer(httplib::Server* server, Router* router, AuditLog* audit,
                     const std::string* token);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_SERVER_H_
