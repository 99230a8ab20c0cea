#include "appliance/host/host_server.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "appliance/host/host_token.h"

namespace orba_host {
namespace {

const time_t kIoTimeoutSeconds = 5;
// Also bounds how long a stop waits for idle keep-alive connections.
const time_t kKeepAliveSeconds = 2;
const size_t kKeepAliveMaxRequests = 1000;

size_t WorkerCount() {
  return std::max<size_t>(16, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

std::string ToJsonText(const Json::Value& value) {
  static const Json::StreamWriterBuilder* const kWriter = [] {
    auto* builder = new Json::StreamWriterBuilder();
    (*builder)["indentation"] = "";
    return builder;
  }();
  return Json::writeString(*kWriter, value);
}

void SendAnswer(const CallAnswer& answer, httplib::Response* res) {
  res->status = answer.http_status;
  res->set_header("Cache-Control", "no-store");
  for (const auto& header : answer.headers) res->set_header(header.first, header.second);
  res->set_content(ToJsonText(answer.body), "application/json");
}

bool IsJsonBody(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  return strncasecmp(type.c_str(), "application/json", 16) == 0;
}

// The fields of a query string, urlencoded form or multipart form.
FieldMap FieldsOf(const httplib::Request& req) {
  FieldMap fields(req.params.begin(), req.params.end());
  for (const auto& part : req.files) fields.emplace(part.first, part.second.content);
  return fields;
}

struct Handled {
  ApiCall call;
  CallAnswer answer;
};

Handled HandleCall(const httplib::Request& req, Router* router, const std::string& token) {
  Handled out;
  if (!IsLoopbackHostHeader(req.get_header_value("Host"))) {
    out.answer = HostError(kHostForbiddenHost);
    return out;
  }
  std::string reason;
  bool parsed = IsJsonBody(req) ? ParseJsonCall(req.body, &out.call, &reason)
                                : ParseFieldCall(FieldsOf(req), &out.call, &reason);
  // The login is checked before anything is said about the call itself.
  if (!AuthorizationMatches(req.get_header_value("Authorization"), token)) {
    out.answer = HostError(kHostNotLoggedIn);
    return out;
  }
  if (!parsed) {
    out.answer = HostError(kHostBadRequest);
    out.answer.body["error"]["reason"] = reason;
    return out;
  }
  out.answer = router->Dispatch(out.call);
  return out;
}

// Answers httplib's own refusals (body too large, bad request line, no
// such path) in the host's JSON form; leaves answers that have a body alone.
httplib::Server::HandlerResponse AnswerServerError(const httplib::Request& req,
                                                   httplib::Response& res, AuditLog* audit) {
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  HostCode code = res.status == 413 ? kHostRequestTooLarge
                  : res.status >= 500 ? kHostInternalError
                                      : kHostBadRequest;
  CallAnswer answer = HostError(code);
  answer.http_status = res.status;
  SendAnswer(answer, &res);
  audit->Record(req.remote_addr, "", "", code);
  return httplib::Server::HandlerResponse::Handled;
}

// The payload limit counts only bodies of a stated Content-Length: the
// server library reads a chunked body, and unpacks a compressed one, whole
// and without bound before any handler runs. Such requests are refused
// before their body is read, and the client is told to close the
// connection, since the unread body is still on it.
httplib::Server::HandlerResponse RefuseUnboundedBody(const httplib::Request& req,
                                                     httplib::Response& res, AuditLog* audit) {
  const std::string encoding = req.get_header_value("Content-Encoding");
  int status = req.has_header("Transfer-Encoding") ? 411
               : !encoding.empty() && strcasecmp(encoding.c_str(), "identity") != 0 ? 415
                                                                                     : 0;
  if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
  CallAnswer answer = HostError(kHostBadRequest);
  answer.http_status = status;
  answer.body["error"]["reason"] =
      status == 411 ? "a body needs a Content-Length" : "a body must not be encoded";
  SendAnswer(answer, &res);
  res.set_header("Connection", "close");
  audit->Record(req.remote_addr, "", "", kHostBadRequest);
  return httplib::Server::HandlerResponse::Handled;
}

// A served path asked with another HTTP method is answered 405 before any
// body is read (so the connection is closed after the answer).
httplib::Server::HandlerResponse RefuseHttpMethod(const httplib::Request& req,
                                                  httplib::Response& res, AuditLog* audit) {
  if (AllowedHttpMethods(req.path) == nullptr || IsAllowedHttpMethod(req.path, req.method))
    return httplib::Server::HandlerResponse::Unhandled;
  SendAnswer(HttpMethodNotAllowed(req.path), &res);
  res.set_header("Connection", "close");
  audit->Record(req.remote_addr, "", "", kHostBadRequest);
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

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

void ConfigureServer(httplib::Server* server, Router* router, AuditLog* audit,
                     const std::string* token) {
  httplib::Server::Handler serve = [router, audit, token](const httplib::Request& req,
                                                         httplib::Response& res) {
    Handled handled = HandleCall(req, router, *token);
    SendAnswer(handled.answer, &res);
    audit->Record(req.remote_addr, handled.call.api, handled.call.method, handled.answer.code);
  };
  server->Post(kWebApiPath, serve);
  server->Get(kWebApiPath, serve);
  server->Get(kOpenApiPath, [](const httplib::Request& req, httplib::Response& res) {
    if (!IsLoopbackHostHeader(req.get_header_value("Host"))) {
      SendAnswer(HostError(kHostForbiddenHost), &res);
      return;
    }
    res.set_content(kOpenApiDocument, std::strlen(kOpenApiDocument), "application/json");
  });

  httplib::Server::HandlerWithResponse on_error = [audit](const httplib::Request& req,
                                                          httplib::Response& res) {
    return AnswerServerError(req, res, audit);
  };
  server->set_error_handler(on_error);
  server->set_pre_routing_handler([audit](const httplib::Request& req, httplib::Response& res) {
    if (RefuseHttpMethod(req, res, audit) == httplib::Server::HandlerResponse::Handled)
      return httplib::Server::HandlerResponse::Handled;
    return RefuseUnboundedBody(req, res, audit);
  });
  server->set_exception_handler([audit](const httplib::Request& req, httplib::Response& res,
                                        std::exception_ptr) {
    SendAnswer(HostError(kHostInternalError), &res);
    audit->Record(req.remote_addr, "", "", kHostInternalError);
  });

  server->set_payload_max_length(kMaxRequestBytes);
  server->set_read_timeout(kIoTimeoutSeconds);
  server->set_write_timeout(kIoTimeoutSeconds);
  server->set_keep_alive_max_count(kKeepAliveMaxRequests);
  server->set_keep_alive_timeout(kKeepAliveSeconds);
  server->set_tcp_nodelay(true);
  const size_t workers = WorkerCount();
  server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

}  // namespace orba_host
