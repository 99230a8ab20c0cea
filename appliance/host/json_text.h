// The host's answers as compact JSON text, the same bytes as the JSON
// library's stream writer with no indentation writes, in one pass over the
// tree into one string: no stream, no list of member names per object.
#ifndef ORBA_APPLIANCE_HOST_JSON_TEXT_H_
#define ORBA_APPLIANCE_HOST_JSON_TEXT_H_

#include <json/json.h>

#include <string>

namespace orba_host {

// Appends value's text to *out and returns true. Returns false, with *out
// as it was, for a value this writer leaves to the library: a number with a
// fraction, or a text with a byte outside ASCII (which the library writes
// as \u escapes of its code points).
bool AppendCompactJson(const Json::Value& value, std::string* out);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_JSON_TEXT_H_
