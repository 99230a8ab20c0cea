/*
 * Answers the calls under /appliance/ with JSON: users, connection details, backup settings,
 * versions, the daemon's state, port and limits, and SSH keys. AnswerApplianceCall finds the call
 * in kCalls by path and method, with the versions' paths handled apart, checks the Host header and
 * then the token, and runs the handler under the caller's lock, shared for reads and exclusive for
 * changes. Handlers return a CallAnswer, which FromCallAnswer turns into the HTTP answer. They
 * keep no state of their own: what they share is the stored files and the running service. A
 * changing call checks its whole input before it writes.
 */
#include "appliance/host/host_appliance_api.h"

#include <json/json.h>

#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "appliance/host/host_router.h"
#include "appliance/host/host_server.h"
#include "appliance/host/host_token.h"
#include "appliance/rsyncd/rsyncd_limits.h"
#include "appliance/rsyncd/netbackup_settings.h"
#include "appliance/rsyncd/own_folders.h"
#include "appliance/rsyncd/rsyncd_ssh.h"
#include "appliance/shares/table_file.h"
#include "appliance/services/daemon_port.h"
#include "appliance/services/service_ports.h"
#include "appliance/services/service_state.h"
#include "appliance/users/user_db.h"
#include "appliance/users/user_json.h"
#include "klib_service.h"

namespace orba_host {

const char kAppliancePathPrefix[] = "/appliance/";

// Carries the module's answer over to HTTP. The method is the call's short name from kCalls,
// "versions", or empty for an unknown path, and is kept beside the answer rather than in its body.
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

namespace {

const char kUsersPath[] = "/appliance/v1/users";
const char kInfoPath[] = "/appliance/v1/info";
const char kServicePath[] = "/appliance/v1/service";
const char kDaemonPortPath[] = "/appliance/v1/service/daemon-port";
const char kLimitsPath[] = "/appliance/v1/service/limits";
const char kKeysPath[] = "/appliance/v1/ssh-keys";
const char kKeyAddPath[] = "/appliance/v1/ssh-keys/add";
const char kKeyRemovePath[] = "/appliance/v1/ssh-keys/remove";
// The limit is inclusive: ParseBody takes a body of exactly 65536 bytes and turns down one of
// 65537.
const size_t kMaxBodyBytes = 64 * 1024;
const char kNetBackupPath[] = "/appliance/v1/netbackup";
const char kVersionsPath[] = "/appliance/v1/versions";  // + "/<account>" with own folders
// The rsync daemon of the sandbox listens on loopback only.
const char kDaemonHost[] = "127.0.0.1";
const char kBackupShare[] = "NetBackup";

CallAnswer Success(const Json::Value& data) {
  CallAnswer answer;
  answer.body["success"] = true;
  answer.body["data"] = data;
  return answer;
}

// Used for failed writes as well as failed reads. HostError fills in the error object, and the
// reason is added as one more member of it.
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
  // Only -2 means that the file could not be read. Any other result that is not positive leaves
  // the call successful and makes the port null below.
  if (ssh_port == -2) return Unreadable("etc/orbainfo.conf cannot be read");
  data["rsync_ssh"]["host"] = kDaemonHost;
  data["rsync_ssh"]["port"] = ssh_port > 0 ? Json::Value(ssh_port) : Json::Value();
  data["rsync_ssh"]["share"] = kBackupShare;
  // What a client checks the server by (null until the host key is made).
  orba_services::SshHostKey key;
  const bool has_key = orba_services::ReadSshHostKey(&key);
  data["rsync_ssh"]["host_key_fingerprint"] = has_key ? Json::Value(key.fingerprint) : Json::Value();
  // The line is made from both the key and the port, so it is null when either is missing, while
  // the fingerprint above needs the key alone.
  data["rsync_ssh"]["known_hosts"] =
      has_key && ssh_port > 0
          ? Json::Value(orba_services::KnownHostsLine(key, kDaemonHost, ssh_port))
          : Json::Value();
  return Success(data);
}

// The settings of the network backup service, with where each comes from,
// and the state of the versions' volume; false when the file cannot be read.
bool NetBackupJson(Json::Value* answer) {
  orba_services::NetBackupFile file;
  if (orba_services::InspectNetBackupSettings(&file) != 0) return false;
  Json::Value& data = *answer;
  data["settings"] = Json::Value(Json::objectValue);
  for (const orba_services::NetBackupReading& reading : file.readings) {
    Json::Value item;
    const orba_services::NetBackupSetting& setting = *reading.setting;
    // Switches are shown as JSON booleans and carry no range; the other settings are numbers with
    // their lowest and highest value beside them.
    item["value"] = setting.is_switch ? Json::Value(reading.value != 0) : Json::Value(reading.value);
    item["source"] = orba_services::NetBackupSource(reading.state);
    if (!setting.is_switch) {
      item["min"] = setting.low;
      item["max"] = setting.high;
    }
    data["settings"][setting.key] = item;
  }
  orba_versions::SessionConfig config;
  bool versions_on = false;
  // Both members are set to null first, so a client finds them in each answer, even when no
  // session configuration is to be had or the volume's state is not known.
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
  return true;
}

CallAnswer NetBackup() {
  Json::Value data;
  if (!NetBackupJson(&data)) return Unreadable("etc/orba/netbackup.conf cannot be read");
  return Success(data);
}

// A word of a shell command line as it is, or in single quotes.
std::string ShellWord(const std::string& word) {
  // A word made only of these characters means the same to a shell with or without quotes. The
  // empty word must be quoted, or it would vanish from the command line.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789@%+=:,./_-") == std::string::npos)
    return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each quote in the word closes the string, adds
  // an escaped quote and opens the string again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The versions of an account (own folders: account given) or of the share,
// each with the commands that restore it.
CallAnswer Versions(bool with_account, const std::string& account) {
  // The account is the raw tail of the request's path, so it must pass as a folder name before
  // StoreOf picks a store by it.
  if (with_account && !orba_versions::IsFolderName(account)) return HostError(kHostUnknownApi);
  orba_services::NetBackupFile file;
  // Only the return value matters here: an unreadable settings file ends the call with its own
  // reason before the session configuration is asked for.
  if (orba_services::InspectNetBackupSettings(&file) != 0)
    return Unreadable("etc/orba/netbackup.conf cannot be read");
  orba_versions::SessionConfig config;
  bool versions_on = false;
  const bool served = orba_services::CurrentSessionConfig(&config, &versions_on);
  // The form of the path must fit the setting. When versions are served, both mismatches are
  // refused with a hint to the other path. When they are not, an account without own folders is
  // still refused, but the plain path gets through with own folders on and receives the empty list
  // below.
  if (config.own_folders != with_account && (served || with_account)) {
    CallAnswer answer = HostError(kHostUnknownApi);
    answer.body["error"]["reason"] =
        config.own_folders ? "accounts have their own folders: ask for /appliance/v1/versions/<account>"
                           : "accounts share the folder: ask for /appliance/v1/versions";
    return answer;
  }
  // Nothing being served is a successful answer with an empty array, not an error; "enabled" tells
  // whether versions are switched on.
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
  // With a shared folder no account is known here, so the commands carry the word USER for the
  // reader to replace.
  const std::string user = account.empty() ? "USER" : account;
  Json::Value data;
  data["enabled"] = versions_on;
  data["own_folders"] = config.own_folders;
  data["account"] = account.empty() ? Json::Value() : Json::Value(account);
  data["versions"] = Json::Value(Json::arrayValue);
  // Walks the list backwards, so the answer has the reverse of the order that ListVersions gives.
  for (auto version = versions.rbegin(); version != versions.rend(); ++version) {
    Json::Value item;
    item["name"] = version->name;
    item["time"] = static_cast<Json::Int64>(version->time);
    // A negative count means that the number is not known and becomes null; 0 is a real count and
    // stays 0. The same holds for bytes_added.
    item["files"] = version->files >= 0 ? Json::Value(static_cast<Json::Int64>(version->files))
                                        : Json::Value();
    item["bytes_added"] = version->bytes_added >= 0
                              ? Json::Value(static_cast<Json::Int64>(version->bytes_added))
                              : Json::Value();
    item["restore_daemon"] =
        "rsync -a " + ShellWord("rsync://" + user + "@" + kDaemonHost + ":" + std::to_string(port) +
                                "/NetBackup-versions/" + version->name + "/") +
        " restored/";
    // Without a usable SSH port the member is left out altogether, not set to null. The remote
    // shell has to reach rsync as one argument, so for port 2222 ShellWord yields -e 'ssh -p
    // 2222', quoted because of the spaces.
    if (ssh_port > 0)
      item["restore_ssh"] = "rsync -a -e " + ShellWord("ssh -p " + std::to_string(ssh_port)) + " " +
                            ShellWord(user + "@" + kDaemonHost + ":NetBackup-versions/" +
                                      version->name + "/") +
                            " restored/";
    data["versions"].append(item);
  }
  return Success(data);
}

// For a well-formed request that a check or the present state turns down, such as an unknown user
// or a port that is taken. A body of the wrong shape gets BadBody instead.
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
  // The size is checked before the parser sees the text, so an oversized body costs no parsing.
  if (body.size() > kMaxBodyBytes) {
    *error = HostError(kHostRequestTooLarge);
    return false;
  }
  Json::CharReaderBuilder builder;
  // Makes a repeated key a parse error. Otherwise {"port": 1, "port": 2} would be taken with one
  // of the two values silently dropped.
  builder["rejectDupKeys"] = true;
  std::string errors;
  std::istringstream in(body);
  // Valid JSON such as [1] or 5 is refused too: the handlers look up members by name right away,
  // which jsoncpp allows only on an object or null.
  if (!Json::parseFromStream(builder, in, value, &errors) || !value->isObject()) {
    *error = BadBody("the body must be one JSON object");
    return false;
  }
  return true;
}

// {KEY: VALUE, ...}: the network backup settings to change, all in one
// change of the file or none, with the admin command's checks and words
// (netbackup set). The service reads them when it starts.
CallAnswer ChangeNetBackup(const Json::Value& body) {
  // Collects the settings as key and text pairs, since PlanNetBackupChange takes the same words as
  // the admin command. Unknown keys are passed on as well, so that its error answers for them.
  std::vector<std::pair<std::string, std::string>> given;
  for (const std::string& key : body.getMemberNames()) {
    const Json::Value& value = body[key];
    const orba_services::NetBackupSetting* setting = orba_services::FindNetBackupSetting(key);
    // A boolean for a switch becomes yes or no, the words the file uses. For any other key it is
    // passed on as true or false and left for the plan to judge. Whole numbers become decimal text
    // and strings go through as they are; null, lists, objects and fractions are refused.
    if (value.isBool() && setting != nullptr && setting->is_switch)
      given.emplace_back(key, value.asBool() ? "yes" : "no");
    else if (value.isBool()) given.emplace_back(key, value.asBool() ? "true" : "false");
    else if (value.isInt64()) given.emplace_back(key, std::to_string(value.asInt64()));
    else if (value.isUInt64()) given.emplace_back(key, std::to_string(value.asUInt64()));
    else if (value.isString()) given.emplace_back(key, value.asString());
    else return BadBody("field \"" + key + "\" must be true, false or a whole number");
  }
  if (given.empty()) return BadBody("name at least one setting; the settings are " +
                                    orba_services::NetBackupKeys());
  std::vector<orba_tables::Entry> entries;
  std::string error;
  // The plan covers all the given settings before the file is touched, so one bad value leaves
  // every setting as it was.
  if (!orba_services::PlanNetBackupChange(given, &entries, &error)) return Refused(error);
  // Must be read before the change is written: afterwards it would show the new value, and a
  // switch of own folders could no longer be told from setting the same value again.
  const bool own_before = orba_services::ReadNetBackupSettings().own_folders;
  // Stays -1 when the change does not name own folders, 0 for no and 1 for yes. Going from no to
  // yes gives own 1 against own_before false, so the switch is described; yes given again gives no
  // words and a null member.
  int own = -1;
  for (const orba_tables::Entry& entry : entries) {
    if (entry.key == orba_services::kNetBackupSettingTable[orba_services::kOwnFolders].key)
      own = entry.value == "yes" ? 1 : 0;
  }
  if (orba_tables::Change(orba_services::kNetBackupSettings, entries, {}) != 0)
    return Unreadable("etc/orba/netbackup.conf cannot be written");
  Json::Value data;
  // The file is read again, so the answer shows what is stored now, with sources and ranges, and
  // not an echo of the request.
  if (!NetBackupJson(&data)) return Unreadable("etc/orba/netbackup.conf cannot be read");
  // Zero and negative results both count as off, so an enquiry that fails does not announce a
  // waiting restart.
  const bool service_on = KLIBServiceIsEnabled("rsyncd") > 0;
  data["waits_for_restart"] = service_on;
  data["applies"] = "stored; " + orba_services::NetBackupWhenItApplies(service_on);
  // Switching own folders says what becomes of what the share holds.
  const std::string switched =
      own >= 0 && (own != 0) != own_before ? orba_services::OwnFoldersSwitchWords(own != 0) : "";
  data["own_folders_switch"] = switched.empty() ? Json::Value() : Json::Value(switched);
  return Success(data);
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
  // The range is checked in the widest integer type, so 4294967297 is refused here and asInt below
  // only meets values from 1 to 65535.
  if (!given.isIntegral() || given.asLargestInt() < 1 || given.asLargestInt() > 65535)
    return BadBody("field \"port\" must be a whole number from 1 to 65535");
  // A missing "now" counts as false, but a null that is given is no boolean and is refused.
  const Json::Value& now = body.get("now", false);
  if (!now.isBool()) return BadBody("field \"now\" must be true or false");
  const int port = static_cast<int>(given.asInt());
  const std::string text = std::to_string(port);
  orba_services::DaemonPortCheck check;
  std::string holder;
  // The return value tells whether the check could be made at all, and check holds its result.
  // Both are looked at before anything is stored, so a port that is refused leaves the table
  // unchanged.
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
  // The write is skipped when the table has this port already. The call still goes on, because a
  // running daemon may not have taken it up yet, and "now" can then move it.
  if (stored != port && orba_services::SetRsyncDaemonPort(port) != 0)
    return Unreadable("the service port table cannot be written");
  orba_services::ServiceLiveState live;
  (void)orba_services::ReadServiceLiveState(&live);
  Json::Value data;
  data["port"] = port;
  data["moved"] = false;
  // Compares the port the daemon runs on with the new one, not with the stored one. With a daemon
  // on 8730, storing 8800 without "now" answers moved false and waits_for_restart true; with "now"
  // and a good restart it is the other way round.
  data["waits_for_restart"] = live.running && live.daemon_port != port;
  data["connections_cut"] = 0;
  if (live.running && live.daemon_port != port && now.asBool()) {
    // The new port has to be in the table before this restart. When the restart fails the port
    // stays stored, which is what the refusal tells the caller.
    if (KLIBServiceRestart("rsyncd") != 0)
      return Refused("port " + text + " is stored, but the rsync daemon did not start on it "
                     "(see var/orba/rsyncd/rsyncd.log); the service manager tries again");
    data["moved"] = true;
    data["waits_for_restart"] = false;
    // Counts the connections that were open when the live state was read, before the restart ended
    // them.
    data["connections_cut"] = static_cast<Json::UInt>(live.connections.size());
  }
  return Success(data);
}

// ---- the daemon's limits: the admin command's daemon-limits ----------------

using orba_services::RsyncdLimitKeys;

CallAnswer Limits() {
  orba_services::RsyncdLimitsFile file;
  if (orba_services::InspectRsyncdLimits(&file) != 0)
    return Unreadable("etc/orba/rsyncd_limits.conf cannot be read");
  return Success(orba_services::RsyncdLimitsJson(file, true));
}

// {"set": {KEY: VALUE, ...}, "reset": [KEY, ...]}: all of it in one change of
// the file, or nothing when one is wrong. A change waits for the service's
// next start, as with the admin command: a restart would cut the transfers.
CallAnswer ChangeLimits(const Json::Value& body) {
  // Both fields may be left out and then count as empty. get returns a copy, which the const
  // reference keeps alive until the end of the function.
  const Json::Value& set = body.get("set", Json::Value(Json::objectValue));
  const Json::Value& reset = body.get("reset", Json::Value(Json::arrayValue));
  if (!set.isObject()) return BadBody("field \"set\" must be an object of limits and values");
  if (!reset.isArray()) return BadBody("field \"reset\" must be an array of limits");
  orba_services::RsyncdLimitsFile file;
  // Read first for its unknown keys, which the reset loop below accepts beside the known limits.
  if (orba_services::InspectRsyncdLimits(&file) != 0)
    return Unreadable("etc/orba/rsyncd_limits.conf cannot be read");
  std::vector<orba_tables::Entry> entries;
  for (const std::string& key : set.getMemberNames()) {
    const Json::Value& given = set[key];
    // Strings and whole numbers go through one check as text. Any other type is replaced by a text
    // that is no number, so CheckRsyncdLimit judges it like the rest.
    const std::string text = given.isString() ? given.asString()
                             : given.isIntegral() ? given.asString() : std::string("(not a number)");
    int value = 0;
    std::string error;
    if (!orba_services::CheckRsyncdLimit(key, text, &value, &error)) return Refused(error);
    // Writes the checked number and not the caller's text, so the file gets a plain decimal.
    entries.push_back(orba_tables::Entry{key, std::to_string(value)});
  }
  std::vector<std::string> drop;
  for (const Json::Value& item : reset) {
    if (!item.isString()) return BadBody("field \"reset\" must be an array of limits");
    const std::string key = item.asString();
    bool unknown_in_file = false;
    for (const std::string& unknown : file.unknown_keys) unknown_in_file |= unknown == key;
    // A key that is no known limit may still be reset when the file holds it; that is how a stray
    // or misspelt entry can be removed through this call.
    if (orba_services::FindRsyncdLimit(key) == nullptr && !unknown_in_file)
      return Refused("unknown limit '" + key + "'; the limits are " + RsyncdLimitKeys());
    // Set and reset together have no clear order in a single change, so the pair is refused and
    // neither is applied.
    if (set.isMember(key)) return Refused(key + " is both set and reset; give each limit once");
    drop.push_back(key);
  }
  // Reached only when every key has passed. With nothing to set or reset the file is not written,
  // and the answer simply shows the current limits.
  if ((!entries.empty() || !drop.empty()) &&
      orba_tables::Change(orba_services::kRsyncdLimits, entries, drop) != 0)
    return Unreadable("etc/orba/rsyncd_limits.conf cannot be written");
  orba_services::RsyncdLimitsFile after;
  if (orba_services::InspectRsyncdLimits(&after) != 0)
    return Unreadable("etc/orba/rsyncd_limits.conf cannot be read");
  Json::Value data = orba_services::RsyncdLimitsJson(after, true);
  orba_services::ServiceLiveState live;
  (void)orba_services::ReadServiceLiveState(&live);
  data["waits_for_restart"] = live.running;
  return Success(data);
}

// ---- SSH keys: the admin command's user key ---------------------------------

CallAnswer Keys() {
  std::vector<orba_users::User> users;
  if (orba_users::ListUsers(&users) != 0) return Unreadable("the user database cannot be read");
  Json::Value list(Json::arrayValue);
  for (const orba_users::User& user : users) {
    std::vector<orba_services::PublicKey> keys;
    std::string error;
    // One user whose keys cannot be read fails the whole call, so that a list with a gap is not
    // mistaken for a full one.
    if (!orba_services::ReadUserKeys(user.name, &keys, &error)) return Unreadable(error);
    Json::Value item;
    item["user"] = user.name;
    // Starting from an empty array makes a user without keys show [] and not null.
    item["keys"] = Json::Value(Json::arrayValue);
    for (const orba_services::PublicKey& key : keys)
      item["keys"].append(orba_services::PublicKeyJson(key));
    list.append(item);
  }
  Json::Value data;
  data["users"] = list;
  return Success(data);
}

// The user and key text of a key call's body; a refusal when there is none.
bool KeyCallFields(const Json::Value& body, std::string* user, std::string* key,
                   CallAnswer* refusal) {
  // Looking up a missing member of a const value gives null, so an absent field and one of the
  // wrong type end in the same refusal. An empty key text passes here and is left to the caller's
  // own check.
  const Json::Value& given_user = body["user"];
  const Json::Value& given_key = body["key"];
  if (!given_user.isString() || given_user.asString().empty()) {
    *refusal = BadBody("field \"user\" must be a user's name");
    return false;
  }
  if (!given_key.isString()) {
    *refusal = BadBody("field \"key\" must be a public key line");
    return false;
  }
  *user = given_user.asString();
  *key = given_key.asString();
  std::vector<orba_users::User> users;
  if (orba_users::ListUsers(&users) != 0) {
    *refusal = Unreadable("the user database cannot be read");
    return false;
  }
  // The name must match a database entry exactly, case included. Both key calls do this before
  // they touch any keys, so none are stored for a name that is not a user.
  for (const orba_users::User& known : users) {
    if (known.name == *user) return true;
  }
  *refusal = Refused("there is no user called " + *user);
  return false;
}

CallAnswer AddKey(const Json::Value& body) {
  std::string user, text, error;
  CallAnswer refusal;
  if (!KeyCallFields(body, &user, &text, &refusal)) return refusal;
  orba_services::PublicKey key;
  // Parsing comes first, so a text that is no acceptable key never reaches the user's stored keys.
  if (!orba_services::ParsePublicKey(text, &key, &error)) return Refused("key refused: " + error);
  bool added = false;
  if (!orba_services::AddUserKey(user, key, &added, &error)) return Refused(error);
  Json::Value data = orba_services::PublicKeyJson(key);
  data["user"] = user;
  data["added"] = added;  // false: the user had this key already
  return Success(data);
}

CallAnswer RemoveKey(const Json::Value& body) {
  std::string user, text, error;
  CallAnswer refusal;
  if (!KeyCallFields(body, &user, &text, &refusal)) return refusal;
  // text: the key line, or its fingerprint as the list shows it.
  bool found = false;
  if (!orba_services::RemoveUserKey(user, text, &found, &error)) return Refused(error);
  // Removing a key that is not there is refused, while AddKey treats a key that is already there
  // as a success with added false.
  if (!found) return Refused(user + " has no such key");
  Json::Value data;
  data["user"] = user;
  data["removed"] = true;
  return Success(data);
}

// An entry sets read or change, the one that fits its changes flag, and leaves the other null.
// AnswerApplianceCall goes by the flag alone and does not test the pointer, so a new entry must
// keep the two in step.
struct Call {
  const char* path;
  const char* name;  // for the audit line
  bool changes;      // POST with a JSON body, serialised with the module's changes
  CallAnswer (*read)();
  CallAnswer (*change)(const Json::Value& body);
};

// A path that can be both read and changed has two entries with different names. The reading one
// stands first, and FindCall returns it when no method is given. The versions' paths are not
// listed, because an account may follow them and entries are compared whole.
const Call kCalls[] = {
    {kUsersPath, "users", false, Users, nullptr},
    {kInfoPath, "info", false, Info, nullptr},
    {kNetBackupPath, "netbackup", false, NetBackup, nullptr},
    {kNetBackupPath, "netbackup-change", true, nullptr, ChangeNetBackup},
    {kServicePath, "service", false, Service, nullptr},
    {kDaemonPortPath, "daemon-port", true, nullptr, DaemonPort},
    {kLimitsPath, "limits", false, Limits, nullptr},
    {kLimitsPath, "limits-change", true, nullptr, ChangeLimits},
    {kKeysPath, "ssh-keys", false, Keys, nullptr},
    {kKeyAddPath, "ssh-key-add", true, nullptr, AddKey},
    {kKeyRemovePath, "ssh-key-remove", true, nullptr, RemoveKey},
};

// True for the versions' paths: /appliance/v1/versions, and with an
// account after it (own folders).
bool IsVersionsPath(const std::string& path) {
  // The slash belongs to the prefix, so /appliance/v1/versions/anna fits but
  // /appliance/v1/versionsold does not.
  const std::string prefix = std::string(kVersionsPath) + "/";
  return path == kVersionsPath || path.compare(0, prefix.size(), prefix) == 0;
}

// The call at path for http_method ("" for any); the first that fits.
const Call* FindCall(const std::string& path, const std::string& http_method = "") {
  // Any method other than POST, when one is given, looks for a reading call.
  const bool posts = http_method == "POST";
  for (const Call& call : kCalls) {
    if (path == call.path && (http_method.empty() || call.changes == posts)) return &call;
  }
  return nullptr;
}

}  // namespace

bool IsAppliancePath(const std::string& path) {
  // sizeof counts the closing zero byte, hence 12 - 1 = 11 characters. This works because the
  // prefix is an array; with a pointer sizeof would give the pointer's size. A bare /appliance
  // does not fit.
  return path.compare(0, sizeof kAppliancePathPrefix - 1, kAppliancePathPrefix) == 0;
}

// Lists the methods a path takes: "GET, POST" for the limits, "GET" for the key list, "POST" for
// adding a key, and null for a path that no call has.
const char* ApplianceHttpMethods(const std::string& path) {
  const bool reads = FindCall(path, "GET") != nullptr || IsVersionsPath(path);
  const bool changes = FindCall(path, "POST") != nullptr;
  return reads && changes ? "GET, POST" : changes ? "POST" : reads ? "GET" : nullptr;
}

ApplianceAnswer AnswerApplianceCall(const HttpRequest& request, const std::string& token,
                                    WriterFirstLock* lock) {
  const Call* call = FindCall(request.path, request.method == "POST" ? "POST" : "GET");
  // The second search ignores the method, so a known path asked with the other method still finds
  // its entry and even the refusals below carry a name. From here on the entry's changes flag
  // decides how the request is handled.
  if (call == nullptr) call = FindCall(request.path);
  const bool versions = IsVersionsPath(request.path);
  const std::string method = call != nullptr ? call->name : versions ? "versions" : "";
  if (!IsLoopbackHostHeader(request.Header("Host")))
    return FromCallAnswer(HostError(kHostForbiddenHost), method);
  // The login is checked before anything is said about the call itself.
  if (!AuthorizationMatches(request.Header("Authorization"), token)) {
    return FromCallAnswer(HostError(kHostNotLoggedIn), method);
  }
  // Must come before the test for a missing call, because the versions' paths have no entry in
  // kCalls. The tail after the slash is the account: /appliance/v1/versions is 22 characters long,
  // so substr(23) of /appliance/v1/versions/anna gives anna.
  if (versions) {
    const std::string& path = request.path;
    std::shared_lock<WriterFirstLock> shared(*lock);
    return FromCallAnswer(
        Versions(path != kVersionsPath,
                 path == kVersionsPath ? "" : path.substr(std::string(kVersionsPath).size() + 1)),
        method);
  }
  if (call == nullptr) return FromCallAnswer(HostError(kHostUnknownApi), method);
  if (!call->changes) {
    // Reads share the lock and can run side by side, but none runs during a change, so a handler
    // that reads several files does not see a change made by these calls half done.
    std::shared_lock<WriterFirstLock> shared(*lock);
    return FromCallAnswer(call->read(), method);
  }
  Json::Value body;
  CallAnswer error;
  // The body is parsed before the lock is taken, so a large or malformed one does not hold up
  // other calls.
  if (!ParseBody(request.body, &body, &error)) return FromCallAnswer(error, method);
  // The changing handlers check, write and then read back, and nothing else under this lock may
  // come in between. It is held until the answer is built, so the restart in DaemonPort also keeps
  // the other calls waiting.
  std::unique_lock<WriterFirstLock> exclusive(*lock);
  return FromCallAnswer(call->change(body), method);
}

}  // namespace orba_host
