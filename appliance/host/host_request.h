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

// The decoders below are pure: bytes in, fields or a call out, so that any
// transport can use them and a fuzzer can drive them. Each returns false
// with a reason (naming no value) on malformed input, and may then have
// added some fields to *fields.

// application/x-www-form-urlencoded text (a query string or a form body):
// pairs split at '&', each at its first '=' ("a=b=c" is the field "a" with
// the value "b=c"); '+' is a space and %XX a byte. Empty pairs are skipped;
// a pair without '=' is a field with an empty value. A bad %-escape is
// refused. Every pair is kept, also one that repeats another.
bool DecodeUrlEncoded(const std::string& text, FieldMap* fields, std::string* reason);

// A multipart/form-data body whose Content-Type header is content_type:
// one field per part, named by its Content-Disposition, its content the
// value (a file part is a field like any other).
bool DecodeMultipart(const std::string& content_type, const std::string& body, FieldMap* fields,
                     std::string* reason);

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(const std::string& content_type);

// The call a request carries. A body of type application/json is the call
// (ParseJsonCall); otherwise the fields of the query string and of a
// urlencoded or multipart body together make it (ParseFieldCall), so a
// field given in both is given twice. A body of another type is ignored.
bool DecodeCall(const std::string& query, const std::string& content_type,
                const std::string& body, ApiCall* call, std::string* reason);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_REQUEST_H_
