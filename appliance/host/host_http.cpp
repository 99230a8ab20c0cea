#include "appliance/host/host_http.h"

#include <strings.h>

namespace orba_host {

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

}  // namespace orba_host
