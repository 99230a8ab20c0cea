// "ORBA.Backup.Service.Chronar", version 1: whether the Chronar backup server
// is enabled. The handlers sit on the switch functions and log nothing.
#include <json/json.h>

#include "api/handlers.h"
#include "service/service.h"

namespace {
const int kErrSwitchFailed = 117;
}  // namespace

void ChronarGet_v1(ORBA::APIRequest* /*request*/, ORBA::APIResponse* response) {
  Json::Value data;
  data["enable"] = Json::Value(ORBAChronarServiceIsEnable() != 0);
  response->SetSuccess(data);
}

void ChronarSet_v1(ORBA::APIRequest* request, ORBA::APIResponse* response) {
  const bool wanted = request->GetParam("enable", Json::Value()).asBool();
  const bool current = ORBAChronarServiceIsEnable() != 0;
  if (current == wanted) {
    response->SetSuccess(Json::Value());
    return;
  }
  const int result = wanted ? ORBAChronarServiceEnable() : ORBAChronarServiceDisable();
  if (result < 0) {
    response->SetError(kErrSwitchFailed, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}
