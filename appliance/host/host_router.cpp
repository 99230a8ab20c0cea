#include "appliance/host/host_router.h"

#include <json/json.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <vector>
#include <shared_mutex>

#include "appliance/log/orba_log.h"
#include "appliance/system/call_scope.h"

namespace orba_host {
namespace {

bool IsTerminator(const APITableEntry& row) {
  return row.api == nullptr && row.version == 0 && row.method == nullptr && row.handler == nullptr;
}

// response is the router's own and goes after this: its data is moved into
// the answer, not copied (a list of many accounts is a big tree).
CallAnswer AnswerFromOutcome(const ApiCall& call, ORBA::APIResponse& response) {
  if (response.OutcomeCount() != 1) {
    syslog(LOG_ERR, "%s %s recorded %d outcomes instead of one", call.api.c_str(),
           call.method.c_str(), response.OutcomeCount());
    return HostError(kHostInternalError);
  }
  CallAnswer answer;
  answer.body["success"] = response.IsSuccess();
  if (response.IsSuccess()) {
    // The response is not const (Dispatch owns it); only its accessor is.
    answer.body["data"].swap(const_cast<Json::Value&>(response.Data()));
  } else {
    answer.code = response.ErrorCode();
    answer.body["error"]["code"] = response.ErrorCode();
  }
  return answer;
}

// The distinct texts of items in first-seen order, joined by ", ".
std::string JoinDistinct(const std::vector<std::string>& items) {
  std::set<std::string> seen;
  std::string joined;
  for (const std::string& item : items) {
    if (!seen.insert(item).second) continue;
    joined += (joined.empty() ? "" : ", ") + item;
  }
  return joined;
}

}  // namespace

const char kWebApiPath[] = "/webapi";
const char kOpenApiPath[] = "/openapi.json";

const char* AllowedHttpMethods(const std::string& path) {
  if (path == kWebApiPath) return "GET, POST";
  if (path == kOpenApiPath) return "GET";
  return nullptr;
}

bool IsAllowedHttpMethod(const std::string& path, const std::string& http_method) {
  const char* allowed = AllowedHttpMethods(path);
  if (allowed == nullptr) return false;
  if (http_method == "GET" || http_method == "HEAD") return true;
  return http_method == "POST" && path == kWebApiPath;
}

CallAnswer HttpMethodNotAllowed(const std::string& path) {
  const char* allowed = AllowedHttpMethods(path);
  CallAnswer answer = HostError(kHostBadRequest, std::string("HTTP method not allowed here; use ") +
                                                     (allowed != nullptr ? allowed : "GET"));
  answer.http_status = 405;
  answer.headers.emplace_back("Allow", allowed != nullptr ? allowed : "GET");
  return answer;
}

int HttpStatusFor(HostCode code) {
  switch (code) {
    case kHostInternalError: return 500;
    case kHostBadRequest:
    case kHostWrongParamType: return 400;
    case kHostUnknownApi:
    case kHostUnknownMethod:
    case kHostUnknownVersion: return 404;
    case kHostNotLoggedIn: return 401;
    case kHostRequestTooLarge: return 413;
    case kHostForbiddenHost: return 403;
    case kHostRefused: return 409;
  }
  return 500;
}

CallAnswer HostError(HostCode code, const std::string& reason) {
  CallAnswer answer;
  answer.http_status = HttpStatusFor(code);
  answer.code = code;
  answer.body["success"] = false;
  answer.body["error"]["code"] = static_cast<int>(code);
  if (!reason.empty()) answer.body["error"]["reason"] = reason;
  if (code == kHostNotLoggedIn) answer.headers.emplace_back("WWW-Authenticate", "Bearer");
  return answer;
}

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

WriterFirstLock::~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }

void WriterFirstLock::lock() { pthread_rwlock_wrlock(&lock_); }
void WriterFirstLock::unlock() { pthread_rwlock_unlock(&lock_); }
void WriterFirstLock::lock_shared() { pthread_rwlock_rdlock(&lock_); }
void WriterFirstLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

bool IsReadingMethod(const std::string& method) {
  return method == "get" || method == "list";
}

const APITableEntry* Router::Find(const ApiCall& call, HostCode* miss) const {
  *miss = kHostUnknownApi;
  for (const APITableEntry* row = table_; !IsTerminator(*row); ++row) {
    if (row->api == nullptr || call.api != row->api) continue;
    if (row->method == nullptr || call.method != row->method) continue;
    *miss = kHostUnknownVersion;
    if (row->version == call.version && row->handler != nullptr) return row;
  }
  if (*miss == kHostUnknownApi) {
    for (const APITableEntry* row = table_; !IsTerminator(*row); ++row) {
      if (row->api != nullptr && call.api == row->api) *miss = kHostUnknownMethod;
    }
  }
  return nullptr;
}

std::string Router::MissReason(const ApiCall& call, HostCode miss) const {
  std::vector<std::string> names;
  for (const APITableEntry* row = table_; !IsTerminator(*row); ++row) {
    if (row->api == nullptr || row->method == nullptr || row->handler == nullptr) continue;
    if (miss == kHostUnknownApi) {
      names.push_back(row->api);
    } else if (call.api == row->api) {
      if (miss == kHostUnknownMethod) names.push_back(row->method);
      else if (call.method == row->method) names.push_back(std::to_string(row->version));
    }
  }
  const std::string known = JoinDistinct(names);
  switch (miss) {
    case kHostUnknownApi:
      return "field \"api\" names no API of this host; the APIs are " + known;
    case kHostUnknownMethod:
      return "field \"method\" names no method of " + call.api + "; its methods are " + known;
    case kHostUnknownVersion:
      return "field \"version\" names no version of " + call.api + " " + call.method +
             "; its versions are " + known;
    default:
      return "";
  }
}

namespace {

// The module's answers to a caller's ordinary mistake, in words: the call
// was refused and nothing failed, so the module's own lines about it are
// filed at debug level under one notice, not as errors.
const char* OrdinaryRefusal(int code) {
  switch (code) {
    case 6701: return "a required value is missing or empty";
    case 6704: return "the port is taken by another service";
    case 6705: return "the user has no rsync account";
    case 6706: return "the user has an rsync account already";
    default: return nullptr;
  }
}

// Holds the lines the handler logs until its answer is known; lines of a
// call that threw go out as they came.
class HeldLines {
 public:
  HeldLines() { orba_log::HoldLines(); }
  ~HeldLines() { orba_log::ReleaseHeld(); }
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
};

}  // namespace

CallAnswer Router::Dispatch(const ApiCall& call) {
  HostCode miss;
  const APITableEntry* row = Find(call, &miss);
  if (row == nullptr) return HostError(miss, MissReason(call, miss));

  ORBA::APIRequest request(call.params);
  ORBA::APIResponse response;
  HeldLines held;
  try {
    // Each file the handler reads is checked once, at its first read: the
    // answer is one snapshot of the files, taken as the call began.
    orba_scope::CallScope scope;
    if (IsReadingMethod(call.method)) {
      std::shared_lock<WriterFirstLock> lock(state_lock_);
      row->handler(&request, &response);
    } else {
      std::unique_lock<WriterFirstLock> lock(state_lock_);
      row->handler(&request, &response);
    }
  } catch (const Json::LogicError&) {
    // Handlers convert parameters with the JSON library and make no type
    // tests of their own: a value it cannot convert is the caller's fault,
    // and the parameter read last is the one being converted.
    const std::string& name = request.LastParamName();
    return HostError(kHostWrongParamType,
                     name.empty() ? "a parameter has a JSON type the method cannot convert"
                                  : "parameter \"" + name +
                                        "\" has a JSON type the method cannot convert");
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "%s %s threw: %s", call.api.c_str(), call.method.c_str(), e.what());
    return HostError(kHostInternalError);
  } catch (...) {
    syslog(LOG_ERR, "%s %s threw", call.api.c_str(), call.method.c_str());
    return HostError(kHostInternalError);
  }
  CallAnswer answer = AnswerFromOutcome(call, response);
  if (const char* words = OrdinaryRefusal(answer.code)) {
    orba_log::ReleaseHeld(LOG_DEBUG);
    syslog(LOG_NOTICE, "%s %s refused (%d): %s", call.api.c_str(), call.method.c_str(),
           answer.code, words);
  }
  return answer;
}

}  // namespace orba_host
