#include "appliance/host/host_appliance_api.h"

#include <json/json.h>

#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "appliance/host/host_router.h"
#include "appliance/host/host_server.h"
#include "appliance/host/host_token.h"
#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/services/daemon_port.h"
#include "appliance/services/service_ports.h"
#include "appliance/services/service_state.h"
#include "appliance/users/user_db.h"
#include "appliance/users/user_json.h"
#include "klib_service.h"

namespace orba_host {

const char kAppliancePathPrefix[] = "/appliance/";

namespace {

const char kUsersPath[] = "/appliance/v1/users";
const char kInfoPath[] = "/appliance/v1/info";
const char kServicePath[] = "/appliance/v1/service";
const char kDaemonPortPath[] = "/appliance/v1/service/daemon-port";
const size_t kMaxBodyBytes = 64 * 1024;
// The rsync daemon of the sandbox listens on loopback only.
const char kDaemonHost[] = "127.0.0.1";
const char kBackupShare[] = "NetBackup";

ApplianceAnswer FromCallAnswer(const CallAnswer& call, const std::string& method) {
  ApplianceAnswer out;
  out.method = method;
  out.code = call.code;
  out.answer.status = call.http_status;
  out.answer.content_type = "application/json";
  // The call's own headers (a 401's WWW-Authenticate) come first.
  out.answer.headers = call.headers;
  out.answer.headers.emplace_back("Cache-Control", "no-store");
  out.answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.answer.body = ToJsonText(call.body);
  return out;
}

CallAnswer Success(const Json::Value& data) {
  CallAnswer answer;
  answer.body["success"] = true;
  answer.body["data"] = data;
  return answer;
}

CallAnswer Unreadable(const std::string& reason) {
  CallAnswer answer = HostError(kHostInternalError);
  answer.body["error"]["reason"] = reason;
  return answer;
}

CallAnswer Users() {
  std::vector<orba_users::User> users;
  if (orba_users::ListUsers(&users) != 0) return Unreadable("the user database cannot be read");
  Json::Value data;
  data["users"] = orba_users::UsersJson(users);
  return Success(data);
}

CallAnswer Info() {
  const int port = orba_services::RsyncDaemonPort();
  if (port < 0) return Unreadable("the service port table cannot be read");
  Json::Value data;
  data["rsync_daemon"]["host"] = kDaemonHost;
  data["rsync_daemon"]["port"] = port;
  data["rsync_daemon"]["share"] = kBackupShare;
  // rsync over SSH at the stored port (null when the stored text is no port).
  std::string stored;
  const int ssh_port = orba_services::StoredSshPort(&stored);
  if (ssh_port == -2) return Unreadable("etc/orbainfo.conf cannot be read");
  data["rsync_ssh"]["host"] = kDaemonHost;
  data["rsync_ssh"]["port"] = ssh_port > 0 ? Json::Value(ssh_port) : Json::Value();
  data["rsync_ssh"]["share"] = kBackupShare;
  // What a client checks the server by (null until the host key is made).
  orba_services::SshHostKey key;
  const bool has_key = orba_services::ReadSshHostKey(&key);
  data["rsync_ssh"]["host_key_fingerprint"] = has_key ? Json::Value(key.fingerprint) : Json::Value();
  data["rsync_ssh"]["known_hosts"] =
      has_key && ssh_port > 0
          ? Json::Value(orba_services::KnownHostsLine(key, kDaemonHost, ssh_port))
          : Json::Value();
  return Success(data);
}

CallAnswer Refused(const std::string& reason) {
  CallAnswer answer = HostError(kHostRefused);
  answer.body["error"]["reason"] = reason;
  return answer;
}

CallAnswer BadBody(const std::string& reason) {
  CallAnswer answer = HostError(kHostBadRequest);
  answer.body["error"]["reason"] = reason;
  return answer;
}

// The JSON object of a changing call's body; false with *error set.
bool ParseBody(const std::string& body, Json::Value* value, CallAnswer* error) {
  if (body.size() > kMaxBodyBytes) {
    *error = HostError(kHostRequestTooLarge);
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["rejectDupKeys"] = true;
  std::string errors;
  std::istringstream in(body);
  if (!Json::parseFromStream(builder, in, value, &errors) || !value->isObject()) {
    *error = BadBody("the body must be one JSON object");
    return false;
  }
  return true;
}

CallAnswer Service() {
  orba_services::ServiceLiveState state;
  if (orba_services::ReadServiceLiveState(&state) != 0)
    return Unreadable("the service or port tables cannot be read");
  return Success(orba_services::ServiceLiveStateJson(state));
}

// {"port": N, "now": bool}: stores the daemon's port; a running daemon on
// another port is moved at once with "now" (its transfers are cut), else
// it keeps its port until the service restarts.
CallAnswer DaemonPort(const Json::Value& body) {
  const Json::Value& given = body["port"];
  if (!given.isIntegral() || given.asLargestInt() < 1 || given.asLargestInt() > 65535)
    return BadBody("field \"port\" must be a whole number from 1 to 65535");
  const Json::Value& now = body.get("now", false);
  if (!now.isBool()) return BadBody("field \"now\" must be true or false");
  const int port = static_cast<int>(given.asInt());
  const std::string text = std::to_string(port);
  orba_services::DaemonPortCheck check;
  std::string holder;
  if (orba_services::CheckDaemonPort(port, &check, &holder) != 0)
    return Unreadable("the service port table cannot be read");
  if (check == orba_services::DaemonPortCheck::kOtherService)
    return Refused("port " + text + " belongs to " + holder +
                   " in etc/orba/ports.conf; choose another port");
  if (check == orba_services::DaemonPortCheck::kSomethingListens)
    return Refused("something listens on port " + text + " already (another program, or the "
                   "rsync daemon of another sandbox); choose another port");
  const int stored = orba_services::RsyncDaemonPort();
  if (stored < 0) return Unreadable("the service port table cannot be read");
  if (stored != port && orba_services::SetRsyncDaemonPort(port) != 0)
    return Unreadable("the service port table cannot be written");
  orba_services::ServiceLiveState live;
  (void)orba_services::ReadServiceLiveState(&live);
  Json::Value data;
  data["port"] = port;
  data["moved"] = false;
  data["waits_for_restart"] = live.running && live.daemon_port != port;
  data["connections_cut"] = 0;
  if (live.running && live.daemon_port != port && now.asBool()) {
    if (KLIBServiceRestart("rsyncd") != 0)
      return Refused("port " + text + " is stored, but the rsync daemon did not start on it "
                     "(see var/orba/rsyncd/rsyncd.log); the service manager tries again");
    data["moved"] = true;
    data["waits_for_restart"] = false;
    data["connections_cut"] = static_cast<Json::UInt>(live.connections.size());
  }
  return Success(data);
}

struct Call {
  const char* path;
  const char* name;  // for the audit line
  bool changes;      // POST with a JSON body, serialised with the module's changes
  CallAnswer (*read)();
  CallAnswer (*change)(const Json::Value& body);
};

const Call kCalls[] = {
    {kUsersPath, "users", false, Users, nullptr},
    {kInfoPath, "info", false, Info, nullptr},
    {kServicePath, "service", false, Service, nullptr},
    {kDaemonPortPath, "daemon-port", true, nullptr, DaemonPort},
};

const Call* FindCall(const std::string& path) {
  for (const Call& call : kCalls) {
    if (path == call.path) return &call;
  }
  return nullptr;
}

}  // namespace

bool IsAppliancePath(const std::string& path) {
  return path.compare(0, sizeof kAppliancePathPrefix - 1, kAppliancePathPrefix) == 0;
}

const char* ApplianceHttpMethods(const std::string& path) {
  const Call* call = FindCall(path);
  if (call == nullptr) return nullptr;
  return call->changes ? "POST" : "GET";
}

ApplianceAnswer AnswerApplianceCall(const HttpRequest& request, const std::string& token,
                                    WriterFirstLock* lock) {
  const Call* call = FindCall(request.path);
  const std::string method = call != nullptr ? call->name : "";
  if (!IsLoopbackHostHeader(request.Header("Host")))
    return FromCallAnswer(HostError(kHostForbiddenHost), method);
  // The login is checked before anything is said about the call itself.
  if (!AuthorizationMatches(request.Header("Authorization"), token)) {
    return FromCallAnswer(HostError(kHostNotLoggedIn), method);
  }
  if (call == nullptr) return FromCallAnswer(HostError(kHostUnknownApi), method);
  if (!call->changes) {
    std::shared_lock<WriterFirstLock> shared(*lock);
    return FromCallAnswer(call->read(), method);
  }
  Json::Value body;
  CallAnswer error;
  if (!ParseBody(request.body, &body, &error)) return FromCallAnswer(error, method);
  std::unique_lock<WriterFirstLock> exclusive(*lock);
  return FromCallAnswer(call->change(body), method);
}

}  // namespace orba_host
