// What the host serves, transport aside: POST and GET /webapi, each call
// checked (loopback Host header, token), decoded, routed, answered as JSON
// and recorded in the audit log; GET /openapi.json, the API reference,
// which needs no token; the management page's files and the host's own
// calls under /appliance/v1/. The HTTP transport (host_transport.h) hands
// every request to HostService through the HttpHandler seam.
//
// A new path goes in HostService::Handle (the switch on request.path); a
// header every answer carries goes in Finish; a refusal that must come
// before the body is read goes in RefuseHead.
#ifndef ORBA_APPLIANCE_HOST_HOST_SERVER_H_
#define ORBA_APPLIANCE_HOST_HOST_SERVER_H_

#include <json/json.h>

#include <string>

#include "appliance/host/host_audit.h"
#include "appliance/host/host_http.h"
#include "appliance/host/host_memory.h"
#include "appliance/host/host_router.h"

namespace orba_host {

// The API reference served at kOpenApiPath: docs/openapi.json, embedded
// at build time (NUL-terminated).
extern const char kOpenApiDocument[];

// Largest request body served; larger ones get kHostRequestTooLarge.
const size_t kMaxRequestBytes = 1 << 20;
// Largest urlencoded form body served (a form carries short texts).
const size_t kMaxFormBytes = 8 << 10;

// True when the Host header value names 127.0.0.1, localhost or [::1], with
// or without a port. Refusing other names keeps web pages on other sites
// from reaching the host through a name that resolves to loopback.
bool IsLoopbackHostHeader(const std::string& value);

// value as compact JSON text. Each thread keeps one writer, built once, and
// nothing of the texts it wrote.
std::string ToJsonText(const Json::Value& value);

class HostService : public HttpHandler {
 public:
  // router, audit, token and web_root (the page's folder) must outlive the
  // service.
  HostService(Router* router, AuditLog* audit, const std::string* token,
              const std::string* web_root)
      : router_(router), audit_(audit), token_(token), web_root_(web_root) {}

  bool RefuseHead(const HttpRequest& request, HttpAnswer* answer) override;
  HttpAnswer Handle(const HttpRequest& request) override;

 private:
  CallAnswer HandleCall(const HttpRequest& request, ApiCall* call);

  // The answers' trees that wait for their texts to go out.
  HeldTrees held_trees_{HeldTrees::kDefaultBudget};
  Router* router_;
  AuditLog* audit_;
  const std::string* token_;
  const std::string* web_root_;
};

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_SERVER_H_
