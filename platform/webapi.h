// The web API host's interface to the modules it loads.
//
// A module hands the host a table of APITableEntry rows (see GetAPITable in
// the module); for each request whose API name, version and method match a
// row, the host calls that row's handler with an APIRequest and an
// APIResponse. A handler reads its parameters from the request and records
// exactly one outcome on the response.
//
// Objects of these classes are not shared between threads: the host builds a
// fresh pair for every call. IsPortConflict is safe for concurrent use.
#ifndef ORBA_PLATFORM_WEBAPI_H_
#define ORBA_PLATFORM_WEBAPI_H_

#include <json/json.h>

#include <string>

namespace ORBA {

// The parameters of one call, each already parsed into a JSON value.
class APIRequest {
 public:
  // params must be a JSON object (name -> value) or null for "no parameters".
  explicit APIRequest(const Json::Value& params);

  APIRequest(const APIRequest&) = delete;
  APIRequest& operator=(const APIRequest&) = delete;

  // True if and only if the request carries the parameter, whatever its value
  // (a JSON null included).
  bool HasParam(const std::string& name) const;

  // The parameter's value, or a copy of defaultValue when the request lacks it.
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;

  // For the host: the name GetParam was last asked for ("" before the first
  // call). Handlers convert a value right after reading it, so when a
  // conversion fails this names the parameter at fault.
  const std::string& LastParamName() const { return last_param_; }

 private:
  Json::Value params_;
  mutable std::string last_param_;
};

// The outcome of one call. A handler records it once; the host reads it back.
class APIResponse {
 public:
  APIResponse() = default;

  APIResponse(const APIResponse&) = delete;
  APIResponse& operator=(const APIResponse&) = delete;

  // Records success with a copy of data (null, or an object for reading methods).
  void SetSuccess(const Json::Value& data);
  // The same, taking data over without a copy (a big answer is built once,
  // handed over, written once and freed once).
  void SetSuccess(Json::Value&& data);

  // Records failure with a web API error code; data is kept as given (null).
  void SetError(int code, const Json::Value& data);

  // For the host and tests: how many times SetSuccess or SetError was called,
  // and what the last of those calls recorded.
  int OutcomeCount() const { return outcomes_; }
  bool IsSuccess() const { return success_; }
  int ErrorCode() const { return error_code_; }
  const Json::Value& Data() const { return data_; }

 private:
  int outcomes_ = 0;
  bool success_ = false;
  int error_code_ = 0;
  Json::Value data_;
};

}  // namespace ORBA

namespace WebUtils {

// Non-zero when the port lies in [portFrom, portTo] and is held by another
// appliance service or already listened on by some process of this machine;
// 0 when it is free. A port that the asking service itself holds never
// conflicts. service names the asking service (for example "ssh").
int IsPortConflict(const char* service, int portFrom, int portTo);

}  // namespace WebUtils

// One row of a module's API table: laid out as a plain C record so that a
// host built apart from the module reads it with the same layout. The table
// ends with a row whose four fields are all zero.
typedef void (*APIHandler)(ORBA::APIRequest* request, ORBA::APIResponse* response);

struct APITableEntry {
  const char* api;
  int version;
  const char* method;
  APIHandler handler;
};

// The symbol every module exports; the host looks it up by this plain name.
#define ORBA_API_TABLE_SYMBOL "GetAPITable"
typedef const APITableEntry* (*GetAPITableFunc)(void);

#endif  // ORBA_PLATFORM_WEBAPI_H_
