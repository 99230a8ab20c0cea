// The seam between the HTTP transport and what the host serves: the
// transport turns each request into an HttpRequest, asks an HttpHandler for
// the HttpAnswer and sends it. Nothing on either side of the seam knows the
// other's library.
#ifndef ORBA_APPLIANCE_HOST_HOST_HTTP_H_
#define ORBA_APPLIANCE_HOST_HOST_HTTP_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orba_host {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target's path, %-escapes decoded, without the query
  std::string query;   // the raw text after '?', empty when none
  HttpHeaders headers; // as received, in order
  std::string body;    // empty until the transport has read it
  std::string peer;    // the client's address, e.g. "127.0.0.1"
  // Why the head's framing is ambiguous (RFC 9112: two Content-Length or
  // Host fields, Content-Length with Transfer-Encoding, a field name that
  // is no token, a folded line), or "" when it is not. Such a request is
  // answered 400 before its body is read, and its connection closed.
  std::string framing_fault;

  // The value of the first header of that name (names compare without
  // case), or "" when there is none.
  const std::string& Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  HttpHeaders headers;  // besides Content-Type and Content-Length
  std::string body;
  bool close = false;   // close the connection after this answer
  // A refusal (RefuseHead) sent as soon as the head is in, before any byte
  // of the body is read; the connection then closes. Without it a refused
  // body of a stated length is read and dropped first.
  bool before_body = false;
  // What the answer was made from (a module's answer tree), released only
  // once the answer has been sent, so the client does not wait for it.
  std::shared_ptr<void> release_after_send;
};

// Why a head's framing could be read in more than one way (RFC 9112): a
// field name that is no token (a blank before its colon), a folded line
// (`folded`: the transport sees those), two Content-Length fields (equal
// ones too), Content-Length with Transfer-Encoding, two Host fields; or ""
// when it cannot. The text is the reason a refusal gives.
std::string FramingFault(const HttpHeaders& headers, bool folded);

// What the transport calls. Both functions may run on many threads at once.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Called once the request line and the headers are in, before the body is
  // read (request.body is empty). Returns true with *answer filled when the
  // request is refused as it stands; the transport then sends that answer
  // without keeping the body and closes the connection. A request with a
  // framing_fault must be refused.
  virtual bool RefuseHead(const HttpRequest& request, HttpAnswer* answer) = 0;
  // Answers a whole request, body read.
  virtual HttpAnswer Handle(const HttpRequest& request) = 0;
};

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_HTTP_H_
