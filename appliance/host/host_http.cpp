#include "appliance/host/host_http.h"

#include <strings.h>

#include <cstring>

namespace orba_host {

namespace {

// RFC 9110's token characters: all a field name may hold. A blank before
// the colon ("Content-Length : 3") leaves it in the name, so such a field
// is refused instead of being taken for another one.
bool IsFieldName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr)))
      return false;
  }
  return true;
}

}  // namespace

const std::string& HttpRequest::Header(const std::string& name) const {
  static const std::string kNone;
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
  }
  return kNone;
}

bool HttpRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// Two identical Content-Length fields, which RFC 9112 lets a recipient
// merge, are refused as well: a client has no reason to send them, and one
// reading for every head is simpler to trust.
std::string FramingFault(const HttpHeaders& headers, bool folded) {
  if (folded) return "a header field is folded onto a second line";
  int lengths = 0, hosts = 0;
  bool encoded = false;
  for (const auto& header : headers) {
    if (!IsFieldName(header.first))
      return "a header field name holds a blank or another character no name may hold";
    const char* name = header.first.c_str();
    if (strcasecmp(name, "Content-Length") == 0) ++lengths;
    if (strcasecmp(name, "Host") == 0) ++hosts;
    if (strcasecmp(name, "Transfer-Encoding") == 0) encoded = true;
  }
  if (lengths > 1) return "more than one Content-Length field";
  if (lengths > 0 && encoded) return "both Content-Length and Transfer-Encoding";
  if (hosts > 1) return "more than one Host field";
  return "";
}

}  // namespace orba_host
