/*
 * Turns a request's query string, Content-Type and body into an ApiCall, or into a reason for
 * refusing it. DecodeCall is the way in: a JSON body goes straight to ParseJsonCall, while other
 * requests are gathered into one FieldMap by the form decoders and then read by ParseFieldCall.
 * The map keeps repeated names, so a duplicate is found there and refused instead of one value
 * silently winning. Both forms share ParseJsonText and VersionFromJson, and so the same JSON
 * limits and version rules. Only the JSON reader of each thread lives on between calls.
 */
#include "appliance/host/host_request.h"

#include <cctype>
#include <memory>

namespace orba_host {
namespace {

// The JSON reader recurses into nested arrays and objects, so this bounds the stack a request's
// text can use.
const int kMaxJsonDepth = 64;

// One reader per thread, built once: building a reader costs more than
// parsing the short texts of a call.
Json::CharReader& ThreadReader() {
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowSpecialFloats"] = false;
    // Text left over after the value fails the parse: 1 2 is refused, not read as 1.
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["stackLimit"] = kMaxJsonDepth;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

// False covers both bad syntax and excess depth. The reader's own message, which may quote the
// text, is dropped; callers word their own reasons.
bool ParseJsonText(const std::string& text, Json::Value* value) {
  std::string errors;
  try {
    return ThreadReader().parse(text.data(), text.data() + text.size(), value, &errors);
  } catch (const Json::Exception&) {
    return false;  // nested deeper than kMaxJsonDepth
  }
}

// 1 and "1" name version 1; anything else (0, -1, 1.5, "x") is no version.
bool VersionFromJson(const Json::Value& value, int* version) {
  // The JSON library counts 1.0 as integral, so it passes as version 1. isInt keeps asInt from
  // throwing on a number outside int's range.
  if (value.isIntegral() && value.isInt() && value.asInt() > 0) {
    *version = value.asInt();
    return true;
  }
  if (!value.isString()) return false;
  const std::string text = value.asString();
  // Nine digits reach at most 999999999, which fits an int, so stoi below cannot throw.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *version = std::stoi(text);
  return *version > 0;
}

// api and method may be sent bare (api=ORBA.X) or as a JSON string.
std::string NameFromField(const std::string& raw) {
  Json::Value parsed;
  // Only text that opens with a quote is parsed, so a bare name such as true or 12 stays text.
  // Quoted text that is no JSON string is returned as it came.
  if (raw.size() >= 2 && raw.front() == '"' && ParseJsonText(raw, &parsed) && parsed.isString()) {
    return parsed.asString();
  }
  return raw;
}

// An empty value passes here as present; ParseFieldCall refuses it later for api and method.
bool SingleField(const FieldMap& fields, const std::string& name, std::string* value,
                 std::string* reason) {
  size_t count = fields.count(name);
  if (count == 0) {
    *reason = "missing field \"" + name + "\"";
    return false;
  }
  if (count > 1) {
    *reason = "field \"" + name + "\" given more than once";
    return false;
  }
  *value = fields.find(name)->second;
  return true;
}

// These names never become parameters in the field form. A JSON body can still carry them inside
// params.
bool IsCallField(const std::string& name) {
  return name == "api" || name == "version" || name == "method";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the half-open range [begin, end) of text.
bool PercentDecode(const std::string& text, size_t begin, size_t end, std::string* out) {
  out->clear();
  out->reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c != '%') {
      out->push_back(c);
    } else {
      // The whole escape must lie before end, so "%4" at the end of a value is refused and never
      // borrows from the next pair. A bad first digit makes low -1 too, so one test covers both.
      // "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
      int high = i + 2 < end ? HexDigit(text[i + 1]) : -1;
      int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
      if (low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return true;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 may be;
  // hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The value of the parameter `key` (lower case) in a header value of the form
// "token; key=value; key="quoted value"", or false when it has none.
bool HeaderParameter(const std::string& header, const std::string& key, std::string* value) {
  size_t at = header.find(';');
  while (at != std::string::npos) {
    size_t start = header.find_first_not_of(" \t", at + 1);
    if (start == std::string::npos) return false;
    size_t equals = header.find('=', start);
    if (equals == std::string::npos) return false;
    std::string name = Lower(Trim(header.substr(start, equals - start)));
    size_t pos = header.find_first_not_of(" \t", equals + 1);
    std::string text;
    if (pos != std::string::npos && header[pos] == '"') {
      for (++pos; pos < header.size() && header[pos] != '"'; ++pos) {
        // A backslash is dropped and the character after it kept, so an escaped quote does not end
        // the value.
        if (header[pos] == '\\' && pos + 1 < header.size()) ++pos;
        text.push_back(header[pos]);
      }
      if (pos >= header.size()) return false;  // no closing quote
      // The search resumes at the closing quote, so a ';' inside the quotes does not split the
      // value.
      at = header.find(';', pos);
    } else {
      at = header.find(';', equals);
      size_t stop = at == std::string::npos ? header.size() : at;
      text = pos == std::string::npos || pos > stop ? "" : Trim(header.substr(pos, stop - pos));
    }
    if (name == key) {
      *value = text;
      return true;
    }
  }
  return false;
}

}  // namespace

bool DecodeUrlEncoded(const std::string& text, FieldMap* fields, std::string* reason) {
  size_t begin = 0;
  // With <=, empty text and a trailing '&' each give one last empty pair, which is skipped; begin
  // then becomes size + 1 and ends the loop.
  while (begin <= text.size()) {
    size_t end = text.find('&', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) {
      size_t equals = text.find('=', begin);
      // The '=' found may belong to a later pair: in "a&b=1" the search for "a" finds index 3,
      // past its end at 1, so "a" gets an empty value.
      if (equals == std::string::npos || equals > end) equals = end;
      std::string name, value;
      // Decoding comes after splitting, so %26 and %3D put '&' and '=' into a name or value
      // without dividing it.
      if (!PercentDecode(text, begin, equals, &name) ||
          (equals < end && !PercentDecode(text, equals + 1, end, &value))) {
        *reason = "bad %-escape in a form field";
        return false;
      }
      fields->emplace(std::move(name), std::move(value));
    }
    begin = end + 1;
  }
  return true;
}

bool DecodeMultipart(const std::string& content_type, const std::string& body, FieldMap* fields,
                     std::string* reason) {
  std::string boundary;
  if (!HeaderParameter(content_type, "boundary", &boundary) || boundary.empty() ||
      boundary.size() > 200) {
    *reason = "multipart body without a usable boundary";
    return false;
  }
  const std::string delimiter = "--" + boundary;
  // The line break before a delimiter belongs to the delimiter, so it is not counted as part of
  // the content.
  const std::string next_delimiter = "\r\n" + delimiter;
  size_t pos;
  if (body.compare(0, delimiter.size(), delimiter) == 0) {
    pos = delimiter.size();
  } else {
    pos = body.find(next_delimiter);  // after a preamble
    if (pos == std::string::npos) {
      *reason = "multipart body without its boundary";
      return false;
    }
    pos += next_delimiter.size();
  }
  // At the top of each round pos is just past a delimiter and at most body.size(), so compare
  // cannot throw; near the end it just finds no match.
  for (;;) {
    if (body.compare(pos, 2, "--") == 0) return true;  // the close delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.compare(pos, 2, "\r\n") != 0) {
      *reason = "malformed multipart delimiter";
      return false;
    }
    pos += 2;
    // A blank line at once means a part without headers: the loop below does not run and the part
    // is refused as unnamed.
    size_t headers_end = body.compare(pos, 2, "\r\n") == 0 ? pos : body.find("\r\n\r\n", pos);
    if (headers_end == std::string::npos) {
      *reason = "multipart part without the end of its headers";
      return false;
    }
    std::string name;
    bool named = false;
    for (size_t line = pos; line < headers_end;) {
      // Always found, at headers_end at the latest, since the blank line starts with a line break
      // there.
      size_t line_end = body.find("\r\n", line);
      std::string header = body.substr(line, line_end - line);
      size_t colon = header.find(':');
      if (colon != std::string::npos &&
          Lower(Trim(header.substr(0, colon))) == "content-disposition") {
        std::string value = header.substr(colon + 1);
        named = Lower(Trim(value.substr(0, value.find(';')))) == "form-data" &&
                HeaderParameter(value, "name", &name);
      }
      line = line_end + 2;
    }
    if (!named) {
      *reason = "multipart part without a form-data name";
      return false;
    }
    size_t content = headers_end + (headers_end == pos ? 2 : 4);
    size_t content_end = body.find(next_delimiter, content);
    if (content_end == std::string::npos) {
      *reason = "multipart part without a closing boundary";
      return false;
    }
    // The bytes are taken as they stand; '+' and '%' have no special meaning in this form.
    fields->emplace(std::move(name), body.substr(content, content_end - content));
    pos = content_end + next_delimiter.size();
  }
}

std::string MediaType(const std::string& content_type) {
  return Lower(Trim(content_type.substr(0, content_type.find(';'))));
}

bool DecodeCall(const std::string& query, const std::string& content_type,
                const std::string& body, ApiCall* call, std::string* reason) {
  const std::string media = MediaType(content_type);
  // The query string is not read in this case, so fields in it neither add to the JSON call nor
  // clash with it.
  if (media == "application/json") return ParseJsonCall(body, call, reason);
  FieldMap fields;
  if (!DecodeUrlEncoded(query, &fields, reason)) return false;
  if (media == "application/x-www-form-urlencoded") {
    if (!DecodeUrlEncoded(body, &fields, reason)) return false;
  } else if (media == "multipart/form-data") {
    if (!DecodeMultipart(content_type, body, &fields, reason)) return false;
  }
  return ParseFieldCall(fields, call, reason);
}

bool ParseFieldCall(const FieldMap& fields, ApiCall* call, std::string* reason) {
  std::string api, version, method;
  if (!SingleField(fields, "api", &api, reason) ||
      !SingleField(fields, "version", &version, reason) ||
      !SingleField(fields, "method", &method, reason)) {
    return false;
  }
  call->api = NameFromField(api);
  call->method = NameFromField(method);
  if (call->api.empty() || call->method.empty()) {
    *reason = "empty api or method";
    return false;
  }
  Json::Value version_json;
  // Text that is no JSON is judged as a string, so x fails with the reason about version, like any
  // other wrong version.
  if (!ParseJsonText(version, &version_json)) version_json = version;
  if (!VersionFromJson(version_json, &call->version)) {
    *reason = "version is not a positive integer";
    return false;
  }
  call->params = Json::Value(Json::objectValue);
  for (const auto& field : fields) {
    if (IsCallField(field.first)) continue;
    if (fields.count(field.first) > 1) {
      *reason = "parameter \"" + field.first + "\" given more than once";
      return false;
    }
    Json::Value value;
    // Bare text is not taken for a string: alice is refused and "alice" accepted, which keeps 12
    // and "12" apart. An empty value is refused too.
    if (!ParseJsonText(field.second, &value)) {
      *reason = "parameter \"" + field.first + "\" is not a JSON text";
      return false;
    }
    call->params[field.first] = value;
  }
  return true;
}

bool ParseJsonCall(const std::string& body, ApiCall* call, std::string* reason) {
  Json::Value root;
  // The object test must come first: looking up a member by name in an array or a number throws.
  if (!ParseJsonText(body, &root) || !root.isObject()) {
    *reason = "body is not a JSON object";
    return false;
  }
  // On a non-const value, a lookup of a missing member adds it as null, so a missing api or method
  // fails the string test below. Adding members later leaves these references valid.
  const Json::Value& api = root["api"];
  const Json::Value& method = root["method"];
  if (!api.isString() || api.asString().empty() || !method.isString() ||
      method.asString().empty()) {
    *reason = "api and method must be non-empty strings";
    return false;
  }
  if (!VersionFromJson(root["version"], &call->version)) {
    *reason = "version is not a positive integer";
    return false;
  }
  const Json::Value& params = root["params"];
  if (!params.isNull() && !params.isObject()) {
    *reason = "params must be an object";
    return false;
  }
  call->api = api.asString();
  call->method = method.asString();
  // Missing and null params both become an empty object, so params is an object in either form of
  // call.
  call->params = params.isObject() ? params : Json::Value(Json::objectValue);
  return true;
}

}  // namespace orba_host
