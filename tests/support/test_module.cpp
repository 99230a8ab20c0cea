// A small web API module for the host's tests: one row per kind of handler
// behaviour the host must cope with.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/module_export.h"
#include "webapi.h"

namespace {

// Echoes the parameters the tests send, and which of them are present.
void EchoV1(ORBA::APIRequest* request, ORBA::APIResponse* response) {
  Json::Value data(Json::objectValue);
  for (const char* name : {"name", "name_list", "enable", "count"}) {
    if (request->HasParam(name)) data[name] = request->GetParam(name, Json::Value());
  }
  response->SetSuccess(data);
}

void EchoV2(ORBA::APIRequest*, ORBA::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["version"] = 2;
  response->SetSuccess(data);
}

void Boom(ORBA::APIRequest*, ORBA::APIResponse*) { throw std::runtime_error("boom"); }

void NoOutcome(ORBA::APIRequest*, ORBA::APIResponse*) {}

void TwoOutcomes(ORBA::APIRequest*, ORBA::APIResponse* response) {
  response->SetSuccess(Json::Value());
  response->SetError(6700, Json::Value());
}

void Refuse(ORBA::APIRequest*, ORBA::APIResponse* response) {
  response->SetError(6701, Json::Value());
}

// A counter whose "set" is a slow read-modify-write: calls that overlap
// lose increments unless the host runs them one at a time.
int gCounter = 0;

void CounterGet(ORBA::APIRequest*, ORBA::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["value"] = gCounter;
  response->SetSuccess(data);
}

void CounterSet(ORBA::APIRequest*, ORBA::APIResponse* response) {
  int seen = gCounter;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gCounter = seen + 1;
  response->SetSuccess(Json::Value());
}

const APITableEntry kTable[] = {
    {"Test.Echo",    1, "echo",  EchoV1},
    {"Test.Echo",    2, "echo",  EchoV2},
    {"Test.Throw",   1, "boom",  Boom},
    {"Test.Silent",  1, "none",  NoOutcome},
    {"Test.Twice",   1, "twice", TwoOutcomes},
    {"Test.Refuse",  1, "set",   Refuse},
    {"Test.Counter", 1, "get",   CounterGet},
    {"Test.Counter", 1, "set",   CounterSet},
    {nullptr,        0, nullptr, nullptr},
};

}  // namespace

extern "C" ORBA_EXPORT const APITableEntry* GetAPITable(void) { return kTable; }
