// ORBA::APIResponse: the outcome a handler records. Each call counts, so the
// host can tell "no outcome" and "more than one outcome" from a proper call.
#include "webapi.h"

namespace ORBA {

void APIResponse::SetSuccess(const Json::Value& data) {
  ++outcomes_;
  success_ = true;
  error_code_ = 0;
  data_ = data;
}

void APIResponse::SetSuccess(Json::Value&& data) {
  ++outcomes_;
  success_ = true;
  error_code_ = 0;
  data_ = Json::Value();
  data_.swap(data);
}

void APIResponse::SetError(int code, const Json::Value& data) {
  ++outcomes_;
  success_ = false;
  error_code_ = code;
  data_ = data;
}

}  // namespace ORBA
