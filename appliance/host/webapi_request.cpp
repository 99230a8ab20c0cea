// ORBA::APIRequest: a call's parameters, parsed once by the host.
#include "webapi.h"

namespace ORBA {

APIRequest::APIRequest(const Json::Value& params)
    : params_(params.isObject() ? params : Json::Value(Json::objectValue)) {}

bool APIRequest::HasParam(const std::string& name) const {
  return params_.isMember(name);
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  last_param_ = name;
  const Json::Value* found = params_.find(name.data(), name.data() + name.size());
  return found != nullptr ? *found : defaultValue;
}

}  // namespace ORBA
