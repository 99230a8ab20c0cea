#include "appliance/host/host_request.h"

#include <memory>

namespace orba_host {
namespace {

const int kMaxJsonDepth = 64;

// One reader per thread, built once: building a reader costs more than
// parsing the short texts of a call.
Json::CharReader& ThreadReader() {
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowSpecialFloats"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["stackLimit"] = kMaxJsonDepth;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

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
  if (value.isIntegral() && value.isInt() && value.asInt() > 0) {
    *version = value.asInt();
    return true;
  }
  if (!value.isString()) return false;
  const std::string text = value.asString();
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
  if (raw.size() >= 2 && raw.front() == '"' && ParseJsonText(raw, &parsed) && parsed.isString()) {
    return parsed.asString();
  }
  return raw;
}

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

bool IsCallField(const std::string& name) {
  return name == "api" || name == "version" || name == "method";
}

}  // namespace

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
  if (!ParseJsonText(body, &root) || !root.isObject()) {
    *reason = "body is not a JSON object";
    return false;
  }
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
  call->params = params.isObject() ? params : Json::Value(Json::objectValue);
  return true;
}

}  // namespace orba_host
