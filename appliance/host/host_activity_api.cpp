/*
 * Answers the calls that report rsync activity: JSON for the activity summary and the session
 * list, Prometheus text for /metrics. AnswerActivityCall checks the Host header and then the token
 * before it lets a builder run. Each builder opens the activity record for itself, and the summary
 * and the metrics both collect their accounts through ReadAccounts. An unreadable record makes the
 * JSON calls fail, while the metrics still carry the service and share figures and report the
 * record as down.
 */
#include "appliance/host/host_activity_api.h"

#include <json/json.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "appliance/activity/account_folders.h"
#include "appliance/activity/activity_settings.h"
#include "appliance/activity/activity_store.h"
#include "appliance/activity/service_probe.h"
#include "appliance/host/host_request.h"
#include "appliance/host/host_router.h"
#include "appliance/host/host_server.h"
#include "appliance/host/host_token.h"
#include "appliance/users/user_db.h"

namespace orba_host {

const char kMetricsPath[] = "/metrics";

namespace {

const char kActivityPath[] = "/appliance/v1/activity";
const char kSessionsPath[] = "/appliance/v1/activity/sessions";
// SessionList repeats this bound in its four-digit length check and in its error text, so all
// three have to change together.
const int kMaxSessions = 1000;

using orba_activity::AccountActivity;

CallAnswer Failure(HostCode code, const std::string& reason) { return HostError(code, reason); }

// Zero or less becomes JSON null, so a client does not mistake an absent time for 1970.
Json::Value Time(int64_t seconds) {
  return seconds > 0 ? Json::Value(orba_activity::UtcText(seconds)) : Json::Value();
}

// Unlike Time, this keeps zero as a number: 0 stays 0, and only a negative value such as -1
// becomes null.
Json::Value Number(int64_t value) {
  return value >= 0 ? Json::Value(static_cast<Json::Int64>(value)) : Json::Value();
}

// The record, opened for this call.
std::unique_ptr<orba_activity::Store> OpenRecord(std::string* error) {
  return orba_activity::Store::Open(orba_activity::kActivityDatabase, error);
}

// Every account of the record and every system user, with their folders.
bool ReadAccounts(orba_activity::Store* store, const orba_activity::Settings& settings,
                  int64_t now, std::vector<AccountActivity>* accounts, std::string* error,
                  std::set<std::string>* user_names = nullptr) {
  std::vector<orba_users::User> users;
  std::vector<std::string> names;
  // A user list that cannot be read does not fail the call; names just stays empty, and the store
  // is asked without it.
  if (orba_users::ListUsers(&users) == 0) {
    for (const orba_users::User& user : users) names.push_back(user.name);
  }
  // Holds system users only, not names found in the record; MetricsText needs that difference to
  // drop guessed names.
  if (user_names != nullptr) user_names->insert(names.begin(), names.end());
  if (!store->Accounts(settings, now, names, accounts, error)) return false;
  // Works on the list that Accounts has just filled, so it has to come second. It reports no
  // failure here; a negative bytes_stored is later shown as null or left out.
  orba_activity::FillStoredBytes(store, orba_activity::BackupShareFolder(), accounts);
  return true;
}

Json::Value ServiceJson(const orba_activity::ServiceProbe& probe) {
  Json::Value service;
  service["up"] = probe.Up();
  // This says only that a process id was found, while "up" is the probe's own verdict. Ports that
  // are not positive become null rather than 0.
  service["running"] = probe.pid > 0;
  service["since"] = Time(probe.since);
  service["daemon_port"] = probe.daemon_port > 0 ? Json::Value(probe.daemon_port) : Json::Value();
  service["daemon_accepts"] = probe.daemon_accepts;
  service["ssh_port"] = probe.ssh_port > 0 ? Json::Value(probe.ssh_port) : Json::Value();
  service["ssh_accepts"] = probe.ssh_accepts;
  service["connections"] = probe.connections;
  return service;
}

Json::Value SessionJson(const orba_activity::Session& session) {
  Json::Value item;
  item["id"] = static_cast<Json::Int64>(session.id);
  item["path"] = session.path;
  item["account"] = session.account;
  item["address"] = session.address;
  item["started"] = Time(session.started);
  item["ended"] = Time(session.ended);
  item["direction"] = session.direction;
  item["files"] = Number(session.files);
  item["bytes"] = static_cast<Json::Int64>(session.bytes);
  item["result"] = session.result;
  item["cause"] = session.cause;
  // 0 is a real exit code, so only a negative value means there is none and becomes null.
  item["exit_code"] = session.exit_code >= 0 ? Json::Value(session.exit_code) : Json::Value();
  return item;
}

CallAnswer Activity() {
  std::string error;
  std::unique_ptr<orba_activity::Store> store = OpenRecord(&error);
  if (!store) return Failure(kHostInternalError, "the activity record cannot be read");
  const orba_activity::Settings settings = orba_activity::ReadSettings();
  const int64_t now = orba_activity::Now();
  std::vector<AccountActivity> accounts;
  std::vector<orba_activity::AddressFailures> failures;
  std::vector<orba_activity::Block> blocks;
  // The reads stop at the first one that fails. The store's own error text is not passed on; the
  // client gets one fixed sentence.
  if (!ReadAccounts(store.get(), settings, now, &accounts, &error) ||
      !store->Failures(settings, now, &failures, &error) || !store->Blocks(now, &blocks, &error))
    return Failure(kHostInternalError, "the activity record cannot be read");
  Json::Value data;
  data["service"] = ServiceJson(orba_activity::ProbeService());
  // Set to an array up front, so that no accounts gives [] and not null; the other lists here are
  // prepared the same way.
  data["accounts"] = Json::Value(Json::arrayValue);
  for (const AccountActivity& account : accounts) {
    Json::Value item;
    item["name"] = account.account;
    item["last_backup"] = Time(account.last_backup);
    item["last_restore"] = Time(account.last_restore);
    item["last_session"] = Time(account.last_session);
    // The whole object is null when the account has no failure, so a client can test one value
    // before reading its fields.
    if (account.last_failure > 0) {
      item["last_failure"]["at"] = Time(account.last_failure);
      item["last_failure"]["result"] = account.last_failure_result;
      item["last_failure"]["cause"] = account.last_failure_cause;
    } else {
      item["last_failure"] = Json::Value();
    }
    item["bytes_stored"] = Number(account.bytes_stored);
    item["versions"] = account.versions >= 0 ? Json::Value(account.versions) : Json::Value();
    item["backed_up_bytes"] = static_cast<Json::Int64>(account.backed_up_bytes);
    item["failed_logins"] = static_cast<Json::Int64>(account.failed_logins);
    // An account without sessions gives {} here; otherwise the object maps each result to its
    // count.
    item["sessions"] = Json::Value(Json::objectValue);
    for (const auto& entry : account.sessions)
      item["sessions"][entry.first] = static_cast<Json::Int64>(entry.second);
    item["stale"] = account.stale;
    // Seconds become whole hours, with any remainder dropped: 129600 gives 36. Without an interval
    // the field is null.
    item["stale_after_hours"] = account.stale_after > 0
                                    ? Json::Value(static_cast<Json::Int64>(account.stale_after / 3600))
                                    : Json::Value();
    data["accounts"].append(item);
  }
  // Filled while the blocks are listed, then used by the failed-login loop below, so the blocks
  // have to be handled first. Should an address occur twice, the later entry's end wins.
  std::map<std::string, int64_t> blocked_until;
  data["blocked"] = Json::Value(Json::arrayValue);
  for (const orba_activity::Block& block : blocks) {
    Json::Value item;
    item["address"] = block.address;
    item["since"] = Time(block.since);
    item["until"] = Time(block.until);
    item["level"] = block.level;
    data["blocked"].append(item);
    blocked_until[block.address] = block.until;
  }
  data["failed_logins"] = Json::Value(Json::arrayValue);
  for (const orba_activity::AddressFailures& failure : failures) {
    Json::Value item;
    item["address"] = failure.address;
    item["failed_logins"] = static_cast<Json::Int64>(failure.failed_logins);
    item["recent"] = static_cast<Json::Int64>(failure.recent);
    item["last"] = Time(failure.last);
    item["accounts"] = Json::Value(Json::arrayValue);
    for (const std::string& name : failure.accounts) item["accounts"].append(name);
    auto until = blocked_until.find(failure.address);
    // Null when the address has failed logins but no current block.
    item["blocked_until"] = until != blocked_until.end() ? Time(until->second) : Json::Value();
    data["failed_logins"].append(item);
  }
  CallAnswer answer;
  answer.body["success"] = true;
  answer.body["data"] = data;
  return answer;
}

// Turns the query into a store filter. A field that is not given leaves the filter's default in
// place, and an unknown one is refused, so a misspelled filter cannot quietly return unfiltered
// sessions.
CallAnswer SessionList(const std::string& query) {
  FieldMap fields;
  std::string reason;
  if (!DecodeUrlEncoded(query, &fields, &reason)) return Failure(kHostBadRequest, reason);
  orba_activity::SessionFilter filter;
  for (const auto& field : fields) {
    if (field.first == "account") filter.account = field.second;
    else if (field.first == "address") filter.address = field.second;
    else if (field.first == "result") filter.result = field.second;
    else if (field.first == "limit") {
      const std::string& text = field.second;
      // The order matters: std::stoi runs only on one to four digits, so it can neither throw nor
      // overflow. "0" and "1001" then fail the range, "+5" fails the digit test, and "0050" passes
      // as 50.
      if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(text) < 1 || std::stoi(text) > kMaxSessions)
        return Failure(kHostBadRequest, "limit must be a whole number from 1 to 1000");
      filter.limit = std::stoi(text);
    } else {
      return Failure(kHostBadRequest, "unknown field " + field.first +
                                          "; the fields are account, address, result, limit");
    }
  }
  std::string error;
  std::unique_ptr<orba_activity::Store> store = OpenRecord(&error);
  std::vector<orba_activity::Session> sessions;
  // A null store ends the condition before Sessions would be called on it.
  if (!store || !store->Sessions(filter, &sessions, &error))
    return Failure(kHostInternalError, "the activity record cannot be read");
  CallAnswer answer;
  answer.body["success"] = true;
  answer.body["data"]["sessions"] = Json::Value(Json::arrayValue);
  for (const orba_activity::Session& session : sessions)
    answer.body["data"]["sessions"].append(SessionJson(session));
  return answer;
}

// A label value as the text format writes it.
std::string Label(const std::string& value) {
  // An unescaped quote would end the label value early, and a raw line feed would break the sample
  // line in two. The name a"b is written as a\"b; characters other than these three pass
  // unchanged.
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Builds the metrics text line by line. The format wants all lines of one metric together, so
// Family is called once, followed by that metric's samples; this is why MetricsText loops over the
// accounts once per metric instead of once in all. Nothing is escaped here: callers pass label
// values through Label, and help texts must hold no line feed.
class MetricsWriter {
 public:
  void Family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const char* name, const std::string& labels, double value) {
    char number[64];
    // Seventeen significant digits carry any double without loss, and whole numbers of up to that
    // many digits print without an exponent: 1700000000 stays 1700000000. The longest result takes
    // about 24 characters, well inside the buffer.
    std::snprintf(number, sizeof number, "%.17g", value);
    text_ += std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

// Writes the service and share figures before it opens the record, so they are still reported when
// the record cannot be read. The caller passes now, and the accounts, failures and blocks are all
// read for that one moment.
std::string MetricsText(int64_t now) {
  MetricsWriter out;
  const orba_activity::ServiceProbe probe = orba_activity::ProbeService();
  out.Family("orba_rsync_service_up", "gauge",
             "1 when the rsync listener runs and every port it serves accepts connections");
  out.Sample("orba_rsync_service_up", "", probe.Up() ? 1 : 0);
  out.Family("orba_rsync_service_connections", "gauge", "Sessions the listener serves now");
  out.Sample("orba_rsync_service_connections", "", probe.connections);
  out.Family("orba_rsync_service_start_time_seconds", "gauge",
             "When the running listener started (Unix time); 0 when none runs");
  out.Sample("orba_rsync_service_start_time_seconds", "", static_cast<double>(probe.since));
  out.Family("orba_rsync_service_last_start_failure_timestamp_seconds", "gauge",
             "When a start of the service last failed (Unix time); 0 when none did");
  out.Sample("orba_rsync_service_last_start_failure_timestamp_seconds", "",
             static_cast<double>(probe.last_start_failure));
  out.Family("orba_rsync_service_failed_start_tries", "gauge",
             "Failed starts in a row that the service manager is trying again; 0 when none");
  out.Sample("orba_rsync_service_failed_start_tries", "", probe.failed_tries);

  const std::string share = orba_activity::BackupShareFolder();
  struct statvfs fs;
  // fs has content only when this is true. Otherwise both share metrics get their header lines but
  // no sample, since a 0 would look like a full disk.
  const bool measured = !share.empty() && ::statvfs(share.c_str(), &fs) == 0;
  out.Family("orba_share_free_bytes", "gauge", "Free bytes of the file system of the share");
  // f_bavail counts the blocks open to unprivileged users, so space reserved for root is not shown
  // as free. Both counts are in units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
  // Multiplying as doubles avoids integer overflow.
  if (measured)
    out.Sample("orba_share_free_bytes", "share=\"NetBackup\"",
               static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize));
  out.Family("orba_share_size_bytes", "gauge", "Size of the file system of the share");
  if (measured)
    out.Sample("orba_share_size_bytes", "share=\"NetBackup\"",
               static_cast<double>(fs.f_blocks) * static_cast<double>(fs.f_frsize));

  std::string error;
  std::unique_ptr<orba_activity::Store> store = OpenRecord(&error);
  std::vector<AccountActivity> accounts;
  std::vector<orba_activity::AddressFailures> failures;
  std::vector<orba_activity::Block> blocks;
  const orba_activity::Settings settings = orba_activity::ReadSettings();
  std::set<std::string> users;
  // The null check on store comes first and guards the calls after it. A single failed read counts
  // as a record that is down, so partial account figures are never written.
  const bool read = store && ReadAccounts(store.get(), settings, now, &accounts, &error, &users) &&
                    store->Failures(settings, now, &failures, &error) &&
                    store->Blocks(now, &blocks, &error);
  out.Family("orba_activity_record_up", "gauge", "1 when the activity record could be read");
  out.Sample("orba_activity_record_up", "", read ? 1 : 0);
  // The text so far is still a complete answer: monitoring sees orba_activity_record_up at 0 and
  // the account metrics missing, instead of a failed scrape.
  if (!read) return out.text();
  // A name that only ever failed to log in and is no user is a client's
  // guess: it gets no series of its own (any client could make the series
  // without end); its failures count under its address.
  for (auto it = accounts.begin(); it != accounts.end();) {
    // sessions maps a result to its count. An account whose only entry is failed logins, however
    // many, matches; one with another result besides, or with no sessions at all, does not.
    const bool only_failed = it->sessions.size() == 1 &&
                             it->sessions.count(orba_activity::kResultLoginFailed) == 1;
    // erase returns the element after the removed one, so the iterator moves on only in the other
    // branch. Only the metrics are filtered this way; the JSON summary still lists such names.
    if (only_failed && users.count(it->account) == 0) it = accounts.erase(it);
    else ++it;
  }

  out.Family("orba_rsync_account_last_backup_timestamp_seconds", "gauge",
             "End of the account's last good backup (Unix time)");
  for (const AccountActivity& a : accounts) {
    // An account with no good backup gets no sample, because 0 would read as a backup made in
    // 1970.
    if (a.last_backup > 0)
      out.Sample("orba_rsync_account_last_backup_timestamp_seconds",
                 "account=\"" + Label(a.account) + "\"", static_cast<double>(a.last_backup));
  }
  out.Family("orba_rsync_account_stale", "gauge",
             "1 when the account's last good backup is older than its expected interval");
  // Counted in the same pass that writes the per-account samples, so the total below agrees with
  // them and leaves out the names erased above.
  int stale = 0;
  for (const AccountActivity& a : accounts) {
    stale += a.stale ? 1 : 0;
    out.Sample("orba_rsync_account_stale", "account=\"" + Label(a.account) + "\"", a.stale ? 1 : 0);
  }
  out.Family("orba_rsync_stale_accounts", "gauge", "Accounts that are stale");
  out.Sample("orba_rsync_stale_accounts", "", stale);
  out.Family("orba_rsync_account_stored_bytes", "gauge",
             "Bytes in the account's own folder of the share");
  for (const AccountActivity& a : accounts) {
    // A negative size is left out, while an empty folder still reports 0.
    if (a.bytes_stored >= 0)
      out.Sample("orba_rsync_account_stored_bytes", "account=\"" + Label(a.account) + "\"",
                 static_cast<double>(a.bytes_stored));
  }
  out.Family("orba_rsync_account_backup_bytes_total", "counter",
             "Bytes the account's good backups in the record transferred");
  for (const AccountActivity& a : accounts)
    out.Sample("orba_rsync_account_backup_bytes_total", "account=\"" + Label(a.account) + "\"",
               static_cast<double>(a.backed_up_bytes));
  out.Family("orba_rsync_account_sessions_total", "counter",
             "Sessions of the account in the record, by result");
  // One series for each pair of account and result in the record; a result the account never had
  // gives no series, not a 0.
  for (const AccountActivity& a : accounts) {
    for (const auto& entry : a.sessions)
      out.Sample("orba_rsync_account_sessions_total",
                 "account=\"" + Label(a.account) + "\",result=\"" + Label(entry.first) + "\"",
                 static_cast<double>(entry.second));
  }
  out.Family("orba_rsync_account_failed_logins_total", "counter",
             "Failed logins naming the account in the record");
  for (const AccountActivity& a : accounts)
    out.Sample("orba_rsync_account_failed_logins_total", "account=\"" + Label(a.account) + "\"",
               static_cast<double>(a.failed_logins));
  out.Family("orba_rsync_address_failed_logins_total", "counter",
             "Failed logins from the client address in the record");
  // Not filtered by user, so failures under names dropped above still show up here by address.
  for (const orba_activity::AddressFailures& f : failures)
    out.Sample("orba_rsync_address_failed_logins_total", "address=\"" + Label(f.address) + "\"",
               static_cast<double>(f.failed_logins));
  out.Family("orba_rsync_blocked_addresses", "gauge",
             "Client addresses refused now for failing to log in too often");
  out.Sample("orba_rsync_blocked_addresses", "", static_cast<double>(blocks.size()));
  return out.text();
}

// Compares whole paths, so "/metrics/" does not match. AnswerActivityCall relies on this test
// having been made: a path that is neither of the two JSON ones ends in its metrics branch.
bool IsActivityPath(const std::string& path) {
  return path == kActivityPath || path == kSessionsPath || path == kMetricsPath;
}

// Runs the two checks, then hands over to the builder for the path. Only the session list reads
// the query; the other two calls ignore it.
ApplianceAnswer AnswerActivityCall(const std::string& path, const std::string& query,
                                   const std::string& host_header,
                                   const std::string& authorization, const std::string& token) {
  // Worked out before the checks, so that refusals carry the method name too.
  const std::string method = path == kMetricsPath ? "metrics"
                             : path == kSessionsPath ? "activity/sessions"
                                                     : "activity";
  // A web page whose host name resolves to the loopback address still sends that name in the Host
  // header, so the connection's origin alone does not tell such a call apart. This comes before
  // the token, so a wrong host gets the same answer whatever token it brings.
  if (!IsLoopbackHostHeader(host_header))
    return FromCallAnswer(HostError(kHostForbiddenHost), method);
  if (!AuthorizationMatches(authorization, token))
    return FromCallAnswer(HostError(kHostNotLoggedIn), method);
  if (path == kSessionsPath) return FromCallAnswer(SessionList(query), method);
  if (path == kActivityPath) return FromCallAnswer(Activity(), method);
  // Filled in by hand because the metrics are plain text, while FromCallAnswer takes the JSON
  // answer of a call.
  ApplianceAnswer out;
  out.method = method;
  // 0.0.4 is the version of the Prometheus text format, not of this program.
  out.answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
  // The figures hold for one moment and are given only with the token, so caches must not keep
  // them; nosniff holds browsers to the plain text type.
  out.answer.headers.emplace_back("Cache-Control", "no-store");
  out.answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.answer.body = MetricsText(orba_activity::Now());
  return out;
}

}  // namespace orba_host
