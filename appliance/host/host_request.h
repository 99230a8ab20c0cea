// Turning an HTTP request into a web API call: which API, version and
// method, and the parameters as JSON values.
//
// Two forms are understood:
//  - fields (query string, urlencoded or multipart form): "api", "version",
//    "method" and one field per parameter whose value is a JSON text
//    (name="alice", name_list=["a","b"], enable=true);
//  - a JSON body {"api":..., "version":1, "method":..., "params":{...}}.
// version is a positive integer, written 1 or "1".
#ifndef ORBA_APPLIANCE_HOST_HOST_REQUEST_H_
#define ORBA_APPLIANCE_HOST_HOST_REQUEST_H_

#include <json/json.h>

#include <map>
#include <string>

namespace orba_host {

struct ApiCall {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

// Field name -> raw text value; a name may occur more than once.
using FieldMap = std::multimap<std::string, std::string>;

// On success fills *call and returns true. On a malformed request returns
// false with a short reason in *reason that names fields but never repeats
// a value (values may be passwords); *call then partly filled.
bool ParseFieldCall(const FieldMap& fields, ApiCall* call, std::string* reason);
bool ParseJsonCall(const std::string& body, ApiCall* call, std::string* reason);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_REQUEST_H_
