/*
 * Answers GET requests outside the module's API, either as an appliance call, which is audited, or
 * as a file of the management page, which is not recorded here.
 */
#include "appliance/host/host_page_routes.h"

#include "appliance/host/host_appliance_api.h"
#include "appliance/host/host_static.h"

namespace orba_host {
namespace {

void Send(const PlainAnswer& answer, httplib::Response* res) {
  res->status = answer.status;
  for (const auto& header : answer.headers) res->set_header(header.first, header.second);
  res->set_content(answer.body, answer.content_type.c_str());
}

}  // namespace

void AddPageRoutes(httplib::Server* server, const std::string* web_root, AuditLog* audit,
                   const std::string* token) {
  // The pattern matches every path and httplib tries handlers in the order they were added, so a
  // GET route added later is not reached. The handler keeps the three pointers, which must outlive
  // the server.
  server->Get(".*", [web_root, audit, token](const httplib::Request& req,
                                              httplib::Response& res) {
    if (IsAppliancePath(req.path)) {
      ApplianceAnswer call = AnswerApplianceCall(req.path, req.get_header_value("Host"),
                                                 req.get_header_value("Authorization"), *token);
      Send(call.answer, &res);
      audit->Record(req.remote_addr, "appliance", call.method, call.code);
      return;
    }
    Send(AnswerPageFile(*web_root, req.path, req.get_header_value("Host")), &res);
  });
}

}  // namespace orba_host
