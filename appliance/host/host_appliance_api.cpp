#include "appliance/host/host_appliance_api.h"

#include <json/json.h>

#include <vector>

#include "appliance/host/host_router.h"
#include "appliance/host/host_server.h"
#include "appliance/host/host_token.h"
#include "appliance/rsyncd/netbackup_settings.h"
#include "appliance/rsyncd/own_folders.h"
#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/services/service_ports.h"
#include "appliance/users/user_db.h"
#include "appliance/users/user_json.h"

namespace orba_host {

const char kAppliancePathPrefix[] = "/appliance/";

namespace {

const char kUsersPath[] = "/appliance/v1/users";
const char kInfoPath[] = "/appliance/v1/info";
const char kNetBackupPath[] = "/appliance/v1/netbackup";
const char kVersionsPath[] = "/appliance/v1/versions";  // + "/<account>" with own folders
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

// The settings of the network backup service, with where each comes from,
// and the state of the versions' volume.
CallAnswer NetBackup() {
  orba_services::NetBackupFile file;
  if (orba_services::InspectNetBackupSettings(&file) != 0)
    return Unreadable("etc/orba/netbackup.conf cannot be read");
  Json::Value data;
  data["settings"] = Json::Value(Json::objectValue);
  for (const orba_services::NetBackupReading& reading : file.readings) {
    Json::Value item;
    const orba_services::NetBackupSetting& setting = *reading.setting;
    item["value"] = setting.is_switch ? Json::Value(reading.value != 0) : Json::Value(reading.value);
    item["source"] = reading.state == orba_services::NetBackupReading::kSet       ? "set"
                     : reading.state == orba_services::NetBackupReading::kIgnored ? "ignored"
                                                                                  : "default";
    if (!setting.is_switch) {
      item["min"] = setting.low;
      item["max"] = setting.high;
    }
    data["settings"][setting.key] = item;
  }
  orba_versions::SessionConfig config;
  bool versions_on = false;
  data["space"] = Json::Value();
  data["last_failure"] = Json::Value();
  if (orba_services::CurrentSessionConfig(&config, &versions_on)) {
    const orba_versions::SpaceStatus space = orba_versions::ReadSpaceStatus(config);
    if (space.known) {
      data["space"]["free_percent"] = static_cast<int>(space.free_percent);
      data["space"]["free_bytes"] = static_cast<Json::UInt64>(space.free_bytes);
      data["space"]["low"] = space.low;
    }
    if (!space.last_failure.empty()) {
      data["last_failure"]["message"] = space.last_failure;
      data["last_failure"]["time"] = space.last_failure_time;
    }
  }
  return Success(data);
}

// A word of a shell command line as it is, or in single quotes.
std::string ShellWord(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789@%+=:,./_-") == std::string::npos)
    return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The versions of an account (own folders: account given) or of the share,
// each with the commands that restore it.
CallAnswer Versions(bool with_account, const std::string& account) {
  if (with_account && !orba_versions::IsFolderName(account)) return HostError(kHostUnknownApi);
  orba_services::NetBackupFile file;
  if (orba_services::InspectNetBackupSettings(&file) != 0)
    return Unreadable("etc/orba/netbackup.conf cannot be read");
  orba_versions::SessionConfig config;
  bool versions_on = false;
  const bool served = orba_services::CurrentSessionConfig(&config, &versions_on);
  if (config.own_folders != with_account && (served || with_account)) {
    CallAnswer answer = HostError(kHostUnknownApi);
    answer.body["error"]["reason"] =
        config.own_folders ? "accounts have their own folders: ask for /appliance/v1/versions/<account>"
                           : "accounts share the folder: ask for /appliance/v1/versions";
    return answer;
  }
  if (!served) {
    Json::Value data;
    data["enabled"] = versions_on;
    data["own_folders"] = config.own_folders;
    data["account"] = Json::Value();
    data["versions"] = Json::Value(Json::arrayValue);
    return Success(data);
  }
  std::vector<orba_versions::Version> versions;
  std::string error;
  if (!orba_versions::ListVersions(orba_versions::StoreOf(config, account), &versions, &error))
    return Unreadable("the versions cannot be read");
  const int port = orba_services::RsyncDaemonPort();
  std::string stored;
  const int ssh_port = orba_services::StoredSshPort(&stored);
  const std::string user = account.empty() ? "USER" : account;
  Json::Value data;
  data["enabled"] = versions_on;
  data["own_folders"] = config.own_folders;
  data["account"] = account.empty() ? Json::Value() : Json::Value(account);
  data["versions"] = Json::Value(Json::arrayValue);
  for (auto version = versions.rbegin(); version != versions.rend(); ++version) {
    Json::Value item;
    item["name"] = version->name;
    item["time"] = static_cast<Json::Int64>(version->time);
    item["files"] = version->files >= 0 ? Json::Value(static_cast<Json::Int64>(version->files))
                                        : Json::Value();
    item["bytes_added"] = version->bytes_added >= 0
                              ? Json::Value(static_cast<Json::Int64>(version->bytes_added))
                              : Json::Value();
    item["restore_daemon"] =
        "rsync -a " + ShellWord("rsync://" + user + "@" + kDaemonHost + ":" + std::to_string(port) +
                                "/NetBackup-versions/" + version->name + "/") +
        " restored/";
    if (ssh_port > 0)
      item["restore_ssh"] = "rsync -a -e " + ShellWord("ssh -p " + std::to_string(ssh_port)) + " " +
                            ShellWord(user + "@" + kDaemonHost + ":NetBackup-versions/" +
                                      version->name + "/") +
                            " restored/";
    data["versions"].append(item);
  }
  return Success(data);
}

}  // namespace

bool IsAppliancePath(const std::string& path) {
  return path.compare(0, sizeof kAppliancePathPrefix - 1, kAppliancePathPrefix) == 0;
}

ApplianceAnswer AnswerApplianceCall(const std::string& path, const std::string& host_header,
                                    const std::string& authorization, const std::string& token) {
  const std::string versions_prefix = std::string(kVersionsPath) + "/";
  const bool versions = path == kVersionsPath || path.compare(0, versions_prefix.size(), versions_prefix) == 0;
  const std::string method = path == kUsersPath       ? "users"
                             : path == kInfoPath      ? "info"
                             : path == kNetBackupPath ? "netbackup"
                             : versions               ? "versions"
                                                      : "";
  if (!IsLoopbackHostHeader(host_header)) return FromCallAnswer(HostError(kHostForbiddenHost), method);
  // The login is checked before anything is said about the call itself.
  if (!AuthorizationMatches(authorization, token)) {
    return FromCallAnswer(HostError(kHostNotLoggedIn), method);
  }
  if (method == "users") return FromCallAnswer(Users(), method);
  if (method == "info") return FromCallAnswer(Info(), method);
  if (method == "netbackup") return FromCallAnswer(NetBackup(), method);
  if (method == "versions")
    return FromCallAnswer(
        Versions(path != kVersionsPath,
                 path == kVersionsPath ? "" : path.substr(versions_prefix.size())),
        method);
  return FromCallAnswer(HostError(kHostUnknownApi), method);
}

}  // namespace orba_host
