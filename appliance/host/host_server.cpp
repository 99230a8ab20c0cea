#include "appliance/host/host_server.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "appliance/host/host_activity_api.h"
#include "appliance/host/host_appliance_api.h"
#include "appliance/host/host_gzip.h"
#include "appliance/host/json_text.h"
#include "appliance/host/host_static.h"
#include "appliance/host/host_token.h"

namespace orba_host {
namespace {

HttpAnswer Finish(const CallAnswer& answer) {
  HttpAnswer out;
  out.status = answer.http_status;
  out.headers = answer.headers;
  out.headers.emplace_back("Cache-Control", "no-store");
  out.body = ToJsonText(answer.body);
  return out;
}

HttpAnswer FromPlain(const PlainAnswer& plain) {
  HttpAnswer out;
  out.status = plain.status;
  out.content_type = plain.content_type;
  out.headers = plain.headers;
  out.body = plain.body;
  return out;
}

bool IsGet(const HttpRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// The 405 for an HTTP method the path does not take: "use <allowed>" and
// Allow: allowed, and the connection closed after it.
HttpAnswer MethodRefusal(const std::string& allowed) {
  CallAnswer refusal = HostError(kHostBadRequest, "HTTP method not allowed here; use " + allowed);
  refusal.http_status = 405;
  refusal.headers.emplace_back("Allow", allowed);
  HttpAnswer answer = Finish(refusal);
  answer.close = true;
  return answer;
}

CallAnswer BadRequest(const std::string& reason) {
  CallAnswer answer = HostError(kHostBadRequest);
  answer.body["error"]["reason"] = reason;
  return answer;
}

}  // namespace

namespace {

// An output stream's buffer that appends to a string the caller owns, so the
// answer's text is written once and moved out, and no thread keeps a buffer
// of the biggest answer it ever wrote.
class StringSink : public std::streambuf {
 public:
  explicit StringSink(std::string* text) : text_(text) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    text_->append(data, static_cast<size_t>(size));
    return size;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    text_->push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::string* text_;
};

}  // namespace

std::string ToJsonText(const Json::Value& value) {
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::string text;
  if (AppendCompactJson(value, &text)) return text;
  StringSink sink(&text);
  std::ostream out(&sink);
  writer->write(value, &out);
  return text;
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

// A head whose framing is ambiguous, a call (the module's, or a changing
// one of the host's own) from a name other than loopback's or without the
// token, and a body sent anywhere but to a call are refused as soon as the head is in: not a byte of their body is read
// or kept, and the connection closes. What a client without the token can
// make the host hold is thus its head, in the transport's bounded buffer.
//
// The size limit counts only bodies of a stated Content-Length: a chunked
// body has no size to check before it is read, and a compressed one unpacks
// to any size. Such requests are refused before their body is read (the
// transport then closes the connection, since the unread body is still on
// it), as is a stated length over the limit.
bool HostService::RefuseHead(const HttpRequest& request, HttpAnswer* answer) {
  CallAnswer at_once;
  if (!request.framing_fault.empty()) {
    at_once = BadRequest(request.framing_fault);
  } else if (request.path == kWebApiPath ||
             (request.method == "POST" && ApplianceHttpMethods(request.path) != nullptr &&
              std::strstr(ApplianceHttpMethods(request.path), "POST") != nullptr)) {
    // A call: the module's, or a changing one of the host's own.
    if (!IsLoopbackHostHeader(request.Header("Host"))) {
      at_once = HostError(kHostForbiddenHost);
    } else if (!AuthorizationMatches(request.Header("Authorization"), *token_)) {
      at_once = HostError(kHostNotLoggedIn);
    }
  } else if (AllowedHttpMethods(request.path) != nullptr &&
             !IsAllowedHttpMethod(request.path, request.method)) {
    // answered 405 below
  } else if (request.HasHeader("Transfer-Encoding") ||
             request.Header("Content-Length").find_first_not_of('0') != std::string::npos) {
    at_once = BadRequest("only a call (" + std::string(kWebApiPath) + ") takes a body");
  }
  if (at_once.code != 0) {
    *answer = Finish(at_once);
    answer->close = true;
    answer->before_body = true;
    audit_->Record(request.peer, "", "", at_once.code);
    return true;
  }
  // A served path asked with another HTTP method is answered 405 before any
  // body is read.
  if (AllowedHttpMethods(request.path) != nullptr &&
      !IsAllowedHttpMethod(request.path, request.method)) {
    *answer = Finish(HttpMethodNotAllowed(request.path));
    answer->close = true;
    audit_->Record(request.peer, "", "", kHostBadRequest);
    return true;
  }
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
  MemoryTrimmer::NoteRequest();
  if (request.path == kWebApiPath) {
    ApiCall call;
    CallAnswer answer = HandleCall(request, &call);
    audit_->Record(request.peer, call.api, call.method, answer.code);
    HttpAnswer out = Finish(answer);
    const size_t text_bytes = out.body.size();
    CompressForClient(request, &out);
    // The tree (10,000 entries of a list take a few hundred microseconds to
    // free) goes once the answer is out, not before it is sent, while the
    // trees waiting so fit their budget; past it, it goes here.
    out.release_after_send = held_trees_.Hold(std::move(answer.body), text_bytes);
    return out;
  }
  if (request.path == kOpenApiPath) {
    if (!IsLoopbackHostHeader(request.Header("Host"))) return Finish(HostError(kHostForbiddenHost));
    HttpAnswer document;
    document.body.assign(kOpenApiDocument, std::strlen(kOpenApiDocument));
    return document;
  }
  if (IsActivityPath(request.path)) {
    // Read-only: the HTTP method first, before Host and token.
    if (!IsGet(request)) {
      audit_->Record(request.peer, "", "", kHostBadRequest);
      return MethodRefusal("GET");
    }
    ApplianceAnswer call = AnswerActivityCall(request.path, request.query, request.Header("Host"),
                                              request.Header("Authorization"), *token_);
    audit_->Record(request.peer, "appliance", call.method, call.code);
    return FromPlain(call.answer);
  }
  if (IsAppliancePath(request.path)) {
    // The HTTP method first, before Host and token, as for the page.
    const std::string allowed =
        ApplianceHttpMethods(request.path) != nullptr ? ApplianceHttpMethods(request.path) : "GET";
    const bool takes = request.method == "POST" ? allowed.find("POST") != std::string::npos
                       : IsGet(request)        ? allowed.find("GET") != std::string::npos
                                               : false;
    if (!takes) {
      audit_->Record(request.peer, "", "", kHostBadRequest);
      return MethodRefusal(allowed);
    }
    ApplianceAnswer call = AnswerApplianceCall(request, *token_, &router_->StateLock());
    audit_->Record(request.peer, "appliance", call.method, call.code);
    return FromPlain(call.answer);
  }
  // The management page is read-only.
  if (!IsGet(request)) {
    audit_->Record(request.peer, "", "", kHostBadRequest);
    return MethodRefusal("GET");
  }
  return FromPlain(AnswerPageFile(*web_root_, request.path, request.Header("Host"),
                                  request.Header("If-None-Match")));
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
