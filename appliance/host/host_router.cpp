#include "appliance/host/host_router.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace orba_host {
namespace {

bool IsTerminator(const APITableEntry& row) {
  return row.api == nullptr && row.version == 0 && row.method == nullptr && row.handler == nullptr;
}

CallAnswer AnswerFromOutcome(const ApiCall& call, const ORBA::APIResponse& response) {
  if (response.OutcomeCount() != 1) {
    std::fprintf(stderr, "orba-host: %s %s recorded %d outcomes instead of one\n",
                 call.api.c_str(), call.method.c_str(), response.OutcomeCount());
    return HostError(kHostInternalError);
  }
  CallAnswer answer;
  answer.body["success"] = response.IsSuccess();
  if (response.IsSuccess()) {
    answer.body["data"] = response.Data();
  } else {
    answer.code = response.ErrorCode();
    answer.body["error"]["code"] = response.ErrorCode();
  }
  return answer;
}

}  // namespace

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
  }
  return 500;
}

CallAnswer HostError(HostCode code) {
  CallAnswer answer;
  answer.http_status = HttpStatusFor(code);
  answer.code = code;
  answer.body["success"] = false;
  answer.body["error"]["code"] = static_cast<int>(code);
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

CallAnswer Router::Dispatch(const ApiCall& call) {
  HostCode miss;
  const APITableEntry* row = Find(call, &miss);
  if (row == nullptr) return HostError(miss);

  ORBA::APIRequest request(call.params);
  ORBA::APIResponse response;
  try {
    if (IsReadingMethod(call.method)) {
      std::shared_lock<WriterFirstLock> lock(state_lock_);
      row->handler(&request, &response);
    } else {
      std::unique_lock<WriterFirstLock> lock(state_lock_);
      row->handler(&request, &response);
    }
  } catch (const Json::LogicError&) {
    // Handlers convert parameters with the JSON library and make no type
    // tests of their own: a value it cannot convert is the caller's fault.
    return HostError(kHostWrongParamType);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orba-host: %s %s threw: %s\n", call.api.c_str(), call.method.c_str(),
                 e.what());
    return HostError(kHostInternalError);
  } catch (...) {
    std::fprintf(stderr, "orba-host: %s %s threw\n", call.api.c_str(), call.method.c_str());
    return HostError(kHostInternalError);
  }
  return AnswerFromOutcome(call, response);
}

}  // namespace orba_host
