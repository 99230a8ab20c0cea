// Every handler of the module's API table with parameters that hold any JSON
// value (each parameter is a JSON text, as the host hands them over): the
// handlers' conversions of names, passwords, name lists, switches and ports.
// Promises checked: a call records exactly one outcome, or throws the JSON
// library's conversion error (the host answers 108) having written nothing;
// an error is one of the module's codes; reading methods answer an object;
// a name or password holding a NUL never becomes an account.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/json.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appliance/system/platform_seam.h"
#include "fuzz_support.h"
#include "webapi.h"

extern "C" const APITableEntry* GetAPITable(void);

namespace {

const char* const kParams[] = {"name",   "password",        "name_list",
                               "enable", "rsync_sshd_port", "enable_rsync_account"};
const char* const kStateFiles[] = {
    "usr/orba/etc/rsyncd.account", "etc/orbainfo.conf",   "usr/orba/etc/chronar/server.conf",
    "etc/orba/services.conf",      "etc/orba/shares.conf", "etc/orba/service_shares.conf",
};
const std::set<int> kModuleCodes = {117,  6700, 6701, 6702, 6704,
                                    6705, 6706, 6707, 6708, 6709};

std::vector<const APITableEntry*> g_rows;

void ResetTree() {
  orba_fuzz::PutFile("usr/orba/etc/rsyncd.account", "", 0600);
  orba_fuzz::PutFile("etc/orbainfo.conf", "rsync_account=no\n");
  orba_fuzz::PutFile("usr/orba/etc/chronar/server.conf", "enable_server=no\n");
  orba_fuzz::PutFile("etc/orba/services.conf", "rsyncd=no\n");
  for (const char* file : {"etc/orba/shares.conf", "etc/orba/service_shares.conf",
                           "etc/orba/share_links.conf", "etc/orba/volume_services.conf"})
    orba_fuzz::RemoveFile(file);
}

std::vector<std::string> Snapshot() {
  std::vector<std::string> contents;
  for (const char* file : kStateFiles) contents.push_back(orba_fuzz::GetFile(file));
  return contents;
}

// The value of one parameter from its JSON text; a text that is no JSON
// value is taken as a JSON string, as if quoted.
Json::Value ParamValue(const std::string& text) {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 64;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value value;
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return value;
  } catch (const Json::Exception&) {
    // nested deeper than the host reads (it refuses such a parameter)
  }
  return Json::Value(text);
}

bool HoldsNul(const Json::Value& value) {
  return value.isString() && value.asString().find('\0') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orba_fuzz::EnterScratchTree();
  orba_fuzz::PutFile("etc/orba/users",
                     "admin:1000:local:Administrator\nalice:1001:local:Alice\n"
                     "bob:1002:domain:Bob\n7:7:ldap:Seven\n");
  orba_fuzz::PutFile("etc/orba/support.conf", "support_chronar_server=yes\nsupport_usb_volume=yes\n");
  orba_fuzz::PutFile("etc/orba/volumes.conf", "/volume1=0\n/usb1=0x4\n");
  orba_fuzz::PutFile("etc/orba/ports.conf", "ssh=22,2222\nftp=21\nrsyncd=8873\n");
  orba_fuzz::PutFile("volume1/.keep", "");
  orba_fuzz::PutFile("usb1/.keep", "");
  // No daemon is ever started: the service manager's start, stop and
  // restart answer success without running anything.
  for (const char* call : {"KLIBServiceStart", "KLIBServiceStop", "KLIBServiceRestart"})
    orba_seam::InjectFault(call, 0, 0);
  for (const APITableEntry* row = GetAPITable(); row->api; ++row) g_rows.push_back(row);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  ResetTree();
  // Sometimes alice has an account already.
  const bool alice_first = in.ConsumeBool();
  if (alice_first) {
    Json::Value params;
    params["name"] = "alice";
    params["password"] = "pw";
    ORBA::APIRequest create(params);
    ORBA::APIResponse response;
    for (const APITableEntry* row : g_rows)
      if (std::string(row->method) == "create") row->handler(&create, &response);
  }
  for (int call = 0; call < 3 && in.remaining_bytes() > 0; ++call) {
    const APITableEntry* row = g_rows[in.ConsumeIntegralInRange<size_t>(0, g_rows.size() - 1)];
    Json::Value params(Json::objectValue);
    for (const char* name : kParams)
      if (in.ConsumeBool()) params[name] = ParamValue(in.ConsumeRandomLengthString(64));
    const std::vector<std::string> before = Snapshot();
    ORBA::APIRequest request(params);
    ORBA::APIResponse response;
    try {
      row->handler(&request, &response);
    } catch (const Json::Exception&) {
      FUZZ_CHECK(Snapshot() == before, std::string(row->api) + " " + row->method +
                                           ": wrote before its conversion failed");
      continue;
    }
    const std::string what = std::string(row->api) + " " + row->method;
    FUZZ_CHECK(response.OutcomeCount() == 1, what + ": not exactly one outcome");
    if (!response.IsSuccess()) {
      FUZZ_CHECK(kModuleCodes.count(response.ErrorCode()) == 1, what + ": unknown error code");
      FUZZ_CHECK(response.Data().isNull(), what + ": error data not null");
      continue;
    }
    const std::string method = row->method;
    if (method == "get" || method == "list")
      FUZZ_CHECK(response.Data().isObject(), what + ": reading method without an object");
    else
      FUZZ_CHECK(response.Data().isNull(), what + ": changing method with data");
    if ((method == "create" || method == "set") &&
        std::string(row->api) == "ORBA.Core.FileServ.Rsync.Account")
    {
      FUZZ_CHECK(!HoldsNul(params["name"]) && !HoldsNul(params["password"]),
                 what + ": took a text holding a NUL");
      FUZZ_CHECK(params["password"].asString().find_first_of("\r\n") == std::string::npos,
                 what + ": took a password holding a line break");
    }
    if (method == "set" && std::string(row->api) == "ORBA.Backup.Service.NetworkBackup" &&
        params.isMember("rsync_sshd_port")) {
      // A port text that was taken reads back whole.
      const std::string port = params["rsync_sshd_port"].asString();
      ORBA::APIRequest get_request{Json::Value()};
      ORBA::APIResponse got;
      for (const APITableEntry* other : g_rows)
        if (std::string(other->api) == row->api && std::string(other->method) == "get")
          other->handler(&get_request, &got);
      FUZZ_CHECK(port.empty() || got.Data()["rsync_sshd_port"].asString() == port,
                 "a stored port text reads back as another");
    }
  }
  return 0;
}
