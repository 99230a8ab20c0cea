#include "appliance/host/host_server.h"

#include <strings.h>

#include <memory>
#include <sstream>

#include "appliance/host/host_token.h"

namespace orba_host {
namespace {

const char kWebApiPath[] = "/webapi";

HttpAnswer Finish(const CallAnswer& answer) {
  HttpAnswer out;
  out.status = answer.http_status;
  out.headers.emplace_back("Cache-Control", "no-store");
  out.body = ToJsonText(answer.body);
  return out;
}

CallAnswer BadRequest(const std::string& reason) {
  CallAnswer answer = HostError(kHostBadRequest);
  answer.body["error"]["reason"] = reason;
  return answer;
}

}  // namespace

std::string ToJsonText(const Json::Value& value) {
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  thread_local std::ostringstream out;
  out.str(std::string());
  writer->write(value, &out);
  return out.str();
}

bool IsLoopbackHostHeader(const std::string& value) {
  std::string name = value;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    std::string rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(0, close + 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  return name == "127.0.0.1" || strcasecmp(name.c_str(), "localhost") == 0 || name == "[::1]";
}

// The size limit counts only bodies of a stated Content-Length: a chunked
// body has no size to check before it is read, and a compressed one unpacks
// to any size. Such requests are refused before their body is read (the
// transport then closes the connection, since the unread body is still on
// it), as is a stated length over the limit.
bool HostService::RefuseHead(const HttpRequest& request, HttpAnswer* answer) {
  const std::string& encoding = request.Header("Content-Encoding");
  const std::string& length = request.Header("Content-Length");
  int status = request.HasHeader("Transfer-Encoding") ? 411
               : !encoding.empty() && strcasecmp(encoding.c_str(), "identity") != 0 ? 415
               : length.size() > 9 || (!length.empty() && std::stoul("0" + length) >
                                                               kMaxRequestBytes)
                   ? 413
                   : 0;
  if (status == 0) return false;
  CallAnswer refusal = status == 413 ? HostError(kHostRequestTooLarge)
                       : BadRequest(status == 411 ? "a body needs a Content-Length"
                                                  : "a body must not be encoded");
  refusal.http_status = status;
  *answer = Finish(refusal);
  answer->close = true;
  audit_->Record(request.peer, "", "", refusal.code);
  return true;
}

HttpAnswer HostService::Handle(const HttpRequest& request) {
  CallAnswer answer;
  ApiCall call;
  if (request.path == kWebApiPath && (request.method == "GET" || request.method == "POST")) {
    answer = HandleCall(request, &call);
  } else {
    answer = HostError(kHostBadRequest);
    answer.http_status = 404;
    answer.body["error"]["reason"] = "no such path";
  }
  audit_->Record(request.peer, call.api, call.method, answer.code);
  return Finish(answer);
}

CallAnswer HostService::HandleCall(const HttpRequest& request, ApiCall* call) {
  if (!IsLoopbackHostHeader(request.Header("Host"))) return HostError(kHostForbiddenHost);
  const std::string& type = request.Header("Content-Type");
  bool too_large = request.body.size() > kMaxRequestBytes ||
                   (MediaType(type) == "application/x-www-form-urlencoded" &&
                    request.body.size() > kMaxFormBytes);
  std::string reason;
  bool parsed = !too_large && DecodeCall(request.query, type, request.body, call, &reason);
  // The login is checked before anything is said about the call itself.
  if (!AuthorizationMatches(request.Header("Authorization"), *token_)) {
    return HostError(kHostNotLoggedIn);
  }
  if (too_large) return HostError(kHostRequestTooLarge);
  if (!parsed) return BadRequest(reason);
  return router_->Dispatch(*call);
}

}  // namespace orba_host
