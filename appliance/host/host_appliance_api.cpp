#include "appliance/host/host_appliance_api.h"

#include <json/json.h>

#include <vector>

#include "appliance/host/host_router.h"
#include "appliance/host/host_server.h"
#include "appliance/host/host_token.h"
#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/services/service_ports.h"
#include "appliance/users/user_db.h"
#include "appliance/users/user_json.h"

namespace orba_host {

const char kAppliancePathPrefix[] = "/appliance/";

namespace {

const char kUsersPath[] = "/appliance/v1/users";
const char kInfoPath[] = "/appliance/v1/info";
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

}  // namespace

bool IsAppliancePath(const std::string& path) {
  return path.compare(0, sizeof kAppliancePathPrefix - 1, kAppliancePathPrefix) == 0;
}

ApplianceAnswer AnswerApplianceCall(const std::string& path, const std::string& host_header,
                                    const std::string& authorization, const std::string& token) {
  const std::string method = path == kUsersPath ? "users" : path == kInfoPath ? "info" : "";
  if (!IsLoopbackHostHeader(host_header)) return FromCallAnswer(HostError(kHostForbiddenHost), method);
  // The login is checked before anything is said about the call itself.
  if (!AuthorizationMatches(authorization, token)) {
    return FromCallAnswer(HostError(kHostNotLoggedIn), method);
  }
  if (method == "users") return FromCallAnswer(Users(), method);
  if (method == "info") return FromCallAnswer(Info(), method);
  return FromCallAnswer(HostError(kHostUnknownApi), method);
}

}  // namespace orba_host
