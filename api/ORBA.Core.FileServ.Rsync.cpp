// "ORBA.Core.FileServ.Rsync.Account", version 1: list, create, change and
// delete rsync accounts. The handlers are thin: they check that the required
// parameters are present, call the account store, and turn the store's error
// code into a web API error code. Names and passwords are judged by the store.
#include <json/json.h>

#include <list>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "common/module_log.h"
#include "rsync_account/rsync_account.h"

namespace {

const int kErrUnknown = 6700;
const int kErrBadParameter = 6701;
const int kErrFailed = 6702;
const int kErrNotExist = 6705;
const int kErrExist = 6706;
const int kErrCipher = 6707;

// The account error mapping: a store's error code as a web API error code.
int MapAccountError(int error) {
  switch (error) {
    case 0: return kErrUnknown;
    case ERR_ACCOUNT_BAD_PARAMETER: return kErrBadParameter;
    case ERR_ACCOUNT_NOT_EXIST: return kErrNotExist;
    case ERR_ACCOUNT_EXIST: return kErrExist;
    case ERR_ACCOUNT_CIPHER: return kErrCipher;
    default: return kErrFailed;
  }
}

void AnswerError(ORBA::APIResponse* response, int code) { response->SetError(code, Json::Value()); }

void AnswerStoreFailure(ORBA::APIResponse* response, const RsyncAccount& account) {
  AnswerError(response, MapAccountError(account.getError()));
}

// True when the request carries every parameter of names, asked in order;
// the first missing one is answered 6701, without a log line.
bool RequireParams(ORBA::APIRequest* request, ORBA::APIResponse* response,
                   std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!request->HasParam(name)) {
      AnswerError(response, kErrBadParameter);
      return false;
    }
  }
  return true;
}

std::string TextParam(ORBA::APIRequest* request, const char* name) {
  return request->GetParam(name, Json::Value()).asString();
}

}  // namespace

void RsyncAccountList_v1(ORBA::APIRequest* /*request*/, ORBA::APIResponse* response) {
  std::list<RsyncAccount> accounts;
  if (!RsyncAccount::listAll(accounts)) {
    MODULE_LOG(LOG_ERR, "Failed to RsyncAccount::list");
    AnswerError(response, kErrFailed);
    return;
  }
  // Built in place (static keys, no entry copied) and handed to the
  // response whole.
  static const Json::StaticString kAccountList("account_list");
  static const Json::StaticString kName("name");
  static const Json::StaticString kDescription("description");
  Json::Value data(Json::objectValue);
  Json::Value& list = data[kAccountList] = Json::Value(Json::arrayValue);
  for (const RsyncAccount& account : accounts) {
    Json::Value& entry = list.append(Json::Value(Json::objectValue));
    entry[kName] = account.getName();
    entry[kDescription] = account.getDesc();
  }
  response->SetSuccess(std::move(data));
}

void RsyncAccountCreate_v1(ORBA::APIRequest* request, ORBA::APIResponse* response) {
  if (!RequireParams(request, response, {"name", "password"})) return;
  const std::string name = TextParam(request, "name");
  const std::string password = TextParam(request, "password");

  RsyncAccount account;
  if (!account.create(name, password)) {
    MODULE_LOG(LOG_ERR, "Failed to RsyncAccount::create");
    AnswerStoreFailure(response, account);
    return;
  }
  response->SetSuccess(Json::Value());
}

void RsyncAccountSet_v1(ORBA::APIRequest* request, ORBA::APIResponse* response) {
  if (!RequireParams(request, response, {"name", "password"})) return;
  const std::string name = TextParam(request, "name");
  const std::string password = TextParam(request, "password");

  RsyncAccount account;
  if (!account.load(name)) {
    MODULE_LOG(LOG_ERR, "Failed to RsyncAccount::load");
    AnswerStoreFailure(response, account);
    return;
  }
  if (!account.setPassword(password)) {
    MODULE_LOG(LOG_ERR, "Failed to RsyncAccount::setPassword");
    AnswerStoreFailure(response, account);
    return;
  }
  response->SetSuccess(Json::Value());
}

void RsyncAccountDelete_v1(ORBA::APIRequest* request, ORBA::APIResponse* response) {
  if (!RequireParams(request, response, {"name_list"})) return;
  const Json::Value list = request->GetParam("name_list", Json::Value());
  // A value that is not an array would read as an empty list and delete
  // nothing while answering success; refuse it before any account is touched.
  if (!list.isArray()) {
    AnswerError(response, kErrBadParameter);
    return;
  }
  // Every name is converted before the first removal, so an element that has
  // no text form stops the request before anything is deleted.
  std::vector<std::string> names;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) names.push_back(list[i].asString());

  for (const std::string& name : names) {
    if (name.empty()) {
      MODULE_LOG(LOG_ERR, "Failed to get empty name");
      AnswerError(response, kErrFailed);
      return;
    }
    RsyncAccount account;
    if (!account.load(name)) {
      MODULE_LOG(LOG_ERR, "Failed to RsyncAccount::load");
      AnswerStoreFailure(response, account);
      return;
    }
    if (!account.remove()) {
      MODULE_LOG(LOG_ERR, "Failed to RsyncAccount::remove");
      AnswerStoreFailure(response, account);
      return;
    }
  }
  response->SetSuccess(Json::Value());
}
