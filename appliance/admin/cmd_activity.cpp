/*
 * Builds the activity and status commands and carries them out. Parsing the command line only runs
 * CLI11 callbacks, which put the chosen handler into *action; the handler runs later and returns
 * the exit status. Handlers read the shared g_context, so AddActivityCommands has to run before
 * them. ActivityShow and Status open the activity store and go through ReadAccounts, which hands
 * the store the user names and then adds the stored sizes, while the settings handlers work on the
 * settings table file. What a handler lists is gathered first and then printed, either as one JSON
 * document or as text.
 */
#include "appliance/admin/cmd_activity.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "appliance/admin/admin_support.h"
#include "appliance/activity/account_folders.h"
#include "appliance/activity/activity_settings.h"
#include "appliance/activity/activity_store.h"
#include "appliance/activity/service_probe.h"
#include "appliance/cli/cli_support.h"
#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/shares/table_file.h"
#include "appliance/users/user_db.h"

namespace orba_admin {

namespace {

// ORBA_ROOT has to be a string literal, since the two parts are joined at compile time.
const char kServicesFile[] = ORBA_ROOT "/etc/orba/services.conf";

// Holds pointers rather than values because the options are parsed only after AddActivityCommands
// has stored them here. Both are null until then, and the handlers dereference them without a
// test.
struct Context {
  const bool* json = nullptr;
  const std::string* root = nullptr;
};
Context g_context;

std::string Command(const std::string& rest) { return CommandHint(*g_context.root, rest); }

// A time of zero or less means that the event never happened or is unknown, and becomes JSON null
// instead of a date in 1970.
Json::Value Time(int64_t seconds) {
  return seconds > 0 ? Json::Value(orba_activity::UtcText(seconds)) : Json::Value();
}

// Gives the UTC time and its age, rounded down. Under two days the age is in hours, so 172799
// seconds gives "47 h ago" and 172800 gives "2 days ago". A time later than now, as after a clock
// change, gets no age at all.
std::string When(int64_t seconds, int64_t now) {
  if (seconds <= 0) return "never";
  const int64_t ago = now - seconds;
  std::string text = orba_activity::UtcText(seconds);
  if (ago >= 0 && ago < 2 * 86400) text += " (" + std::to_string(ago / 3600) + " h ago)";
  else if (ago >= 0) text += " (" + std::to_string(ago / 86400) + " days ago)";
  return text;
}

// A negative count stands for an unknown size and prints as "-", while 0 prints as "0 B". 1536
// gives "1.5 KiB".
std::string Bytes(int64_t bytes) {
  if (bytes < 0) return "-";
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Stops at index 4, the last unit, so larger sizes stay in TiB. The step is decided before
  // rounding, which is why 1048575 bytes prints as "1024.0 KiB" and not as "1.0 MiB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

// Returns null when the store cannot be opened. The error has then been passed to Fail already, so
// a caller only has to choose its exit status.
std::unique_ptr<orba_activity::Store> OpenRecord() {
  std::string error;
  std::unique_ptr<orba_activity::Store> store =
      orba_activity::Store::Open(orba_activity::kActivityDatabase, &error);
  if (!store) (void)Fail(error);
  return store;
}

// Fills accounts with the store's figures, given the names of the known users. False means that
// the error has been reported and that accounts must not be used.
bool ReadAccounts(orba_activity::Store* store, const orba_activity::Settings& settings,
                  int64_t now, std::vector<orba_activity::AccountActivity>* accounts) {
  std::vector<orba_users::User> users;
  std::vector<std::string> names;
  // A user list that cannot be read is no error here: names stays empty and the store is still
  // asked, so the command goes on with what the store gives.
  if (orba_users::ListUsers(&users) == 0) {
    for (const orba_users::User& user : users) names.push_back(user.name);
  }
  std::string error;
  if (!store->Accounts(settings, now, names, accounts, &error)) {
    (void)Fail(error);
    return false;
  }
  // Has to follow Accounts, because it completes the entries which that call put into the vector.
  orba_activity::FillStoredBytes(store, orba_activity::BackupShareFolder(), accounts);
  return true;
}

// ---- activity show ------------------------------------------------------------

int ActivityShow() {
  std::unique_ptr<orba_activity::Store> store = OpenRecord();
  if (!store) return 1;
  const orba_activity::Settings settings = orba_activity::ReadSettings();
  // Taken once and passed to every query and every When below, so that all ages and limits in one
  // report refer to the same moment.
  const int64_t now = orba_activity::Now();
  std::vector<orba_activity::AccountActivity> accounts;
  std::vector<orba_activity::AddressFailures> failures;
  std::vector<orba_activity::Block> blocks;
  std::string error;
  // All three lists are read before anything is printed, so a failed read leaves no half report on
  // standard output.
  if (!ReadAccounts(store.get(), settings, now, &accounts)) return 1;
  // The || skips Blocks when Failures has failed, so error still holds the message of the first
  // failure.
  if (!store->Failures(settings, now, &failures, &error) || !store->Blocks(now, &blocks, &error))
    return Fail(error);
  if (*g_context.json) {
    Json::Value all;
    // Set to an empty array on purpose: without accounts the member is then [] rather than
    // missing, and a script can loop over it without a test. The same holds for the two lists
    // below.
    all["accounts"] = Json::Value(Json::arrayValue);
    for (const auto& account : accounts) {
      Json::Value item;
      item["name"] = account.account;
      item["last_backup"] = Time(account.last_backup);
      item["last_failure"] = Time(account.last_failure);
      item["last_failure_cause"] = account.last_failure_cause;
      // Negative means unknown and becomes null, so that a script can tell it from an account that
      // stores 0 bytes.
      item["bytes_stored"] = account.bytes_stored >= 0
                                 ? Json::Value(static_cast<Json::Int64>(account.bytes_stored))
                                 : Json::Value();
      item["failed_logins"] = static_cast<Json::Int64>(account.failed_logins);
      item["stale"] = account.stale;
      all["accounts"].append(item);
    }
    // A list by client address, unlike the member of the same name inside an account, which is a
    // plain count.
    all["failed_logins"] = Json::Value(Json::arrayValue);
    for (const auto& failure : failures) {
      Json::Value item;
      item["address"] = failure.address;
      item["failed_logins"] = static_cast<Json::Int64>(failure.failed_logins);
      item["last"] = Time(failure.last);
      all["failed_logins"].append(item);
    }
    all["blocked"] = Json::Value(Json::arrayValue);
    for (const auto& block : blocks) {
      Json::Value item;
      item["address"] = block.address;
      item["until"] = Time(block.until);
      all["blocked"].append(item);
    }
    PrintJson(all);
    return 0;
  }
  std::printf("accounts (%s):\n", TreeFile(orba_activity::kActivityDatabase).c_str());
  for (const auto& account : accounts) {
    // The temporary strings behind the c_str() calls live until the whole printf statement ends,
    // so they may be built in place. Moving one into a separate const char* variable would leave
    // that pointer dangling.
    std::printf("  %s%s: last backup %s; stored %s; %lld failed login(s)\n",
                account.account.c_str(), account.stale ? " (STALE)" : "",
                When(account.last_backup, now).c_str(), Bytes(account.bytes_stored).c_str(),
                static_cast<long long>(account.failed_logins));
    // Only an account with a recorded failure gets this second line. The comma is printed only
    // when there is a cause to follow the result.
    if (account.last_failure > 0)
      std::printf("    last failure %s: %s%s%s\n", When(account.last_failure, now).c_str(),
                  account.last_failure_result.c_str(),
                  account.last_failure_cause.empty() ? "" : ", ",
                  account.last_failure_cause.c_str());
  }
  if (accounts.empty()) std::printf("  none\n");
  // The heading is printed in any case, with " none" on the same line when the list is empty, so
  // the loop below needs no case of its own.
  std::printf("failed logins by address:%s\n", failures.empty() ? " none" : "");
  for (const auto& failure : failures)
    std::printf("  %s: %lld, the last %s\n", failure.address.c_str(),
                static_cast<long long>(failure.failed_logins), When(failure.last, now).c_str());
  std::printf("blocked addresses:%s\n", blocks.empty() ? " none" : "");
  for (const auto& block : blocks)
    std::printf("  %s until %s (block %d in a row)\n", block.address.c_str(),
                orba_activity::UtcText(block.until).c_str(), block.level);
  return 0;
}

// ---- activity sessions --------------------------------------------------------

int ActivitySessions(const orba_activity::SessionFilter& filter) {
  std::unique_ptr<orba_activity::Store> store = OpenRecord();
  if (!store) return 1;
  std::vector<orba_activity::Session> sessions;
  std::string error;
  // The filter, its limit included, is applied by the store; the code below prints what comes
  // back, in the order it comes.
  if (!store->Sessions(filter, &sessions, &error)) return Fail(error);
  if (*g_context.json) {
    Json::Value all(Json::arrayValue);
    for (const auto& s : sessions) {
      Json::Value item;
      item["path"] = s.path;
      item["account"] = s.account;
      item["address"] = s.address;
      item["started"] = Time(s.started);
      item["ended"] = Time(s.ended);
      item["direction"] = s.direction;
      // Here and for exit_code a negative number means that none is known and becomes null, while
      // 0 is a real value: no files, or a successful exit.
      item["files"] = s.files >= 0 ? Json::Value(static_cast<Json::Int64>(s.files)) : Json::Value();
      item["bytes"] = static_cast<Json::Int64>(s.bytes);
      item["result"] = s.result;
      item["cause"] = s.cause;
      item["exit_code"] = s.exit_code >= 0 ? Json::Value(s.exit_code) : Json::Value();
      all.append(item);
    }
    PrintJson(all);
    return 0;
  }
  // Tells an empty record from a filter that matched nothing. The limit is left out of the test
  // because it is at least 1 and so cannot empty the list by itself.
  if (sessions.empty()) std::printf("no session recorded%s\n",
                                    filter.account.empty() && filter.address.empty() &&
                                            filter.result.empty()
                                        ? ""
                                        : " that matches");
  for (const auto& s : sessions) {
    // The widths are minimums: a longer account or address is printed whole and pushes the rest of
    // its line to the right. Empty fields print as "-", which keeps the number of columns the same
    // for tools that split on blanks.
    std::printf("%s %-6s %-12s %-15s %-7s %s%s%s files %s, %s%s%s\n",
                orba_activity::UtcText(s.ended).c_str(), s.path.c_str(),
                s.account.empty() ? "-" : s.account.c_str(), s.address.c_str(),
                s.direction.empty() ? "-" : s.direction.c_str(), s.result.c_str(),
                s.exit_code >= 0 ? (" (exit " + std::to_string(s.exit_code) + ")").c_str() : "",
                ";", s.files >= 0 ? std::to_string(s.files).c_str() : "-",
                Bytes(s.bytes).c_str(), s.cause.empty() ? "" : ": ", s.cause.c_str());
  }
  return 0;
}

// ---- activity settings --------------------------------------------------------

std::string SettingKeys() {
  // Joins the table's keys with commas, for error messages and for the help of "set". The form for
  // a single account is a pattern and not a row of the table, so it is added by hand.
  std::string keys;
  for (const orba_activity::Setting& setting : orba_activity::kSettingTable)
    keys += std::string(keys.empty() ? "" : ", ") + setting.key;
  return keys + ", stale_after_hours.<account>";
}

int SettingsShow() {
  std::vector<orba_tables::Entry> entries;
  // Read for its result alone. ReadSettings below reports no error to its caller, so this is the
  // step that turns an unreadable file into a failure instead of a list of values.
  if (orba_tables::ReadTable(orba_activity::kActivitySettingsFile, &entries) != 0)
    return Fail(std::string("cannot read ") + TreeFile(orba_activity::kActivitySettingsFile));
  const orba_activity::Settings settings = orba_activity::ReadSettings();
  if (*g_context.json) {
    Json::Value all;
    // values and kSettingTable run in parallel: values[i] belongs to the row kSettingTable[i], and
    // kSettingCount bounds both.
    for (int i = 0; i < orba_activity::kSettingCount; ++i)
      all[orba_activity::kSettingTable[i].key] = settings.values[i];
    // Uses the same key that "set" and "reset" accept, such as stale_after_hours.alice, so the
    // JSON object stays flat and its names can be given back to those commands.
    for (const auto& entry : settings.stale_after_hours)
      all[std::string("stale_after_hours.") + entry.first] = entry.second;
    PrintJson(all);
    return 0;
  }
  std::printf("activity settings (%s):\n",
              TreeFile(orba_activity::kActivitySettingsFile).c_str());
  for (int i = 0; i < orba_activity::kSettingCount; ++i) {
    const orba_activity::Setting& setting = orba_activity::kSettingTable[i];
    // The mark "[set]" comes from comparing values, not from looking for the key in the file, so a
    // setting written with its default value shows no mark.
    std::printf("  %s=%d%s (%s; default %d, range %s)\n", setting.key, settings.values[i],
                settings.values[i] == setting.fallback ? "" : " [set]", setting.meaning,
                setting.fallback, orba_activity::SettingRange(setting).c_str());
  }
  for (const auto& entry : settings.stale_after_hours)
    std::printf("  stale_after_hours.%s=%d%s\n", entry.first.c_str(), entry.second,
                entry.second == 0 ? " (never stale)" : "");
  return 0;
}

// Changes all the given settings or none: each pair is checked and collected in set, and the file
// is touched by the single Change call after the loop. A return from inside the loop therefore
// leaves the file as it was.
int SettingsSet(const std::vector<std::string>& pairs) {
  std::vector<orba_tables::Entry> set;
  for (const std::string& pair : pairs) {
    // Splits at the first '=', so "a=b=c" has the key "a" and the value "b=c", which then has to
    // pass ParseSetting.
    const size_t equals = pair.find('=');
    if (equals == std::string::npos)
      return Fail("'" + pair + "' is no KEY=VALUE; nothing changed");
    const std::string key = pair.substr(0, equals), value = pair.substr(equals + 1);
    const orba_activity::Setting* setting = orba_activity::FindSetting(key);
    // The null test has to stay first, since setting is dereferenced right after this block.
    // IsValidKey also covers the account part of a stale_after_hours.<account> key, which no row
    // of the table spells out.
    if (setting == nullptr || !orba_tables::IsValidKey(key))
      return Fail("unknown setting '" + key + "'; the settings are " + SettingKeys() +
                  " (see " + Command("activity settings") + "); nothing changed");
    // FindSetting returns the general row for a key that names an account, so a difference between
    // the two keys marks that form. For stale_after_hours.alice=0 this is true, and 0 is then
    // accepted as "never stale".
    const bool per_account = key != setting->key;
    int number = 0;
    if (!orba_activity::ParseSetting(*setting, value, per_account, &number))
      return Fail(key + " must be a whole number from " + std::to_string(setting->low) + " to " +
                  std::to_string(setting->high) + (per_account ? ", or 0 for never stale" : "") +
                  "; nothing changed");
    // Writes the parsed number and not the typed text, so the file holds one plain decimal form.
    set.push_back(orba_tables::Entry{key, std::to_string(number)});
  }
  if (orba_tables::Change(orba_activity::kActivitySettingsFile, set, {}) != 0)
    return Fail(std::string("cannot write ") + TreeFile(orba_activity::kActivitySettingsFile));
  std::printf("%s: set; the guard's settings take effect when the service next starts, the "
              "others at once\n", TreeFile(orba_activity::kActivitySettingsFile).c_str());
  return 0;
}

// Checks every key before the one Change call, so a misspelt key leaves the others as they were
// too.
int SettingsReset(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (orba_activity::FindSetting(key) == nullptr)
      return Fail("unknown setting '" + key + "'; the settings are " + SettingKeys() +
                  "; nothing changed");
  }
  // The keys go in as the ones to remove and no default value is written, so a later change of a
  // built-in default reaches these settings as well.
  if (orba_tables::Change(orba_activity::kActivitySettingsFile, {}, keys) != 0)
    return Fail(std::string("cannot write ") + TreeFile(orba_activity::kActivitySettingsFile));
  std::printf("%s: reset to the defaults\n",
              TreeFile(orba_activity::kActivitySettingsFile).c_str());
  return 0;
}

// ---- status -------------------------------------------------------------------

bool ServiceEnabled() {
  // Only a found entry with exactly "yes" counts. A missing entry, another spelling or a file that
  // cannot be read all mean switched off.
  std::string value;
  return orba_tables::LookUp(kServicesFile, "rsyncd", &value) == 1 && value == "yes";
}

// Reports the live probe and the stale accounts together. Unlike ActivityShow it goes on when the
// record cannot be opened, because the state of the service is still worth telling.
int Status() {
  const orba_activity::ServiceProbe probe = orba_activity::ProbeService();
  // Chooses the wording for a service without a listener and fills the JSON member. It has no part
  // in the exit status.
  const bool enabled = probe.enabled || ServiceEnabled();
  const int64_t now = orba_activity::Now();
  std::vector<orba_activity::AccountActivity> accounts, stale;
  std::unique_ptr<orba_activity::Store> store = OpenRecord();
  // Dropping the store when its accounts cannot be read folds both failures into one: below, a
  // null store means that the record is unreadable.
  if (store && !ReadAccounts(store.get(), orba_activity::ReadSettings(), now, &accounts))
    store.reset();
  for (const auto& account : accounts) {
    if (account.stale) stale.push_back(account);
  }
  // The store has to be part of this test: with an unreadable record the stale list can be empty
  // merely because nothing was read. A service that is switched off is not up, so it gives exit
  // status 1 too.
  const bool well = probe.Up() && store && stale.empty();
  if (*g_context.json) {
    Json::Value all;
    all["ok"] = well;
    all["service"]["enabled"] = enabled;
    all["service"]["up"] = probe.Up();
    all["service"]["pid"] = probe.pid > 0 ? Json::Value(probe.pid) : Json::Value();
    all["service"]["since"] = Time(probe.since);
    all["service"]["daemon_port"] = probe.daemon_port > 0 ? Json::Value(probe.daemon_port)
                                                          : Json::Value();
    all["service"]["daemon_accepts"] = probe.daemon_accepts;
    all["service"]["ssh_port"] = probe.ssh_port > 0 ? Json::Value(probe.ssh_port) : Json::Value();
    all["service"]["ssh_accepts"] = probe.ssh_accepts;
    all["service"]["connections"] = probe.connections;
    all["service"]["last_start_failure"] = Time(probe.last_start_failure);
    all["service"]["start_failure"] = probe.start_failure;
    // Tells a script whether an empty stale_accounts list means that none is stale or that nothing
    // could be read.
    all["record_readable"] = static_cast<bool>(store);
    all["stale_accounts"] = Json::Value(Json::arrayValue);
    for (const auto& account : stale) {
      Json::Value item;
      item["name"] = account.account;
      item["last_backup"] = Time(account.last_backup);
      // stale_after is in seconds, so 93600 gives 26 hours.
      item["stale_after_hours"] = static_cast<Json::Int64>(account.stale_after / 3600);
      all["stale_accounts"].append(item);
    }
    PrintJson(all);
    return well ? 0 : 1;
  }
  // The order of the cases matters: first fully up, then a listener with a closed port, then no
  // listener though switched on, and last switched off.
  if (probe.Up()) {
    // An ssh_port of 0 means that there is no SSH listener to name, so that part is left out.
    std::printf("rsync service: up since %s (process %d): rsync daemon 127.0.0.1:%d%s, "
                "%d connection(s)\n", When(probe.since, now).c_str(), static_cast<int>(probe.pid),
                probe.daemon_port,
                probe.ssh_port ? (", rsync over SSH 127.0.0.1:" + std::to_string(probe.ssh_port))
                                     .c_str()
                               : "",
                probe.connections);
  } else if (probe.pid > 0) {
    // Names the daemon port when it does not accept. Otherwise the SSH port is blamed by
    // elimination, so a further condition in Up() would need its own case here.
    std::printf("rsync service: DOWN: its listener (process %d) runs, but %s\n",
                static_cast<int>(probe.pid),
                !probe.daemon_accepts ? ("127.0.0.1:" + std::to_string(probe.daemon_port) +
                                         " does not listen").c_str()
                                      : ("rsync over SSH 127.0.0.1:" +
                                         std::to_string(probe.ssh_port) + " does not listen")
                                            .c_str());
  } else if (enabled) {
    std::printf("rsync service: DOWN: it is switched on, but no listener runs (see %s)\n",
                TreeFile(orba_services::kRsyncdLog).c_str());
    if (probe.last_start_failure > 0)
      std::printf("  its last start failed %s: %s%s\n", When(probe.last_start_failure, now).c_str(),
                  probe.start_failure.c_str(),
                  probe.failed_tries > 0 ? "; it is being tried again" : "");
  } else {
    std::printf("rsync service: DOWN: it is switched off\n");
  }
  // Tested first, since an unreadable record would otherwise be reported as no stale accounts.
  if (!store) {
    std::printf("accounts: the activity record cannot be read\n");
  } else if (stale.empty()) {
    std::printf("accounts: none is stale (%zu known)\n", accounts.size());
  } else {
    std::printf("accounts: %zu STALE:\n", stale.size());
    for (const auto& account : stale)
      std::printf("  %s: last good backup %s, expected every %lld h\n", account.account.c_str(),
                  When(account.last_backup, now).c_str(),
                  static_cast<long long>(account.stale_after / 3600));
  }
  return well ? 0 : 1;
}

}  // namespace

// Builds the settings part from kSettingTable, so a new row there shows up in the help without a
// change here.
std::string ActivityHelp() {
  std::string text =
      "status tells whether the rsync service is up (its listener runs and its ports listen)\n"
      "and names the stale accounts; it exits with 0 when all is well and with 1 when the\n"
      "service is down (also when switched off) or an account is stale, for cron and checks.\n"
      "\n"
      "activity shows each account's last backup, last failure, stored bytes and failed\n"
      "logins, and the addresses with failed logins and those blocked; activity sessions\n"
      "lists the sessions; activity settings shows, set KEY=VALUE... and reset KEY... change\n" +
      std::string(TreeFile(orba_activity::kActivitySettingsFile)) + ":\n";
  for (const orba_activity::Setting& setting : orba_activity::kSettingTable) {
    // snprintf cuts a longer row at 255 characters and its newline is lost with the rest, so a
    // long meaning needs a larger buffer.
    char line[256];
    std::snprintf(line, sizeof line, "  %-20s default %d, %s: %s\n", setting.key, setting.fallback,
                  orba_activity::SettingRange(setting).c_str(), setting.meaning);
    text += line;
  }
  text += "  stale_after_hours.<account>  that account's interval; 0: never stale\n";
  return text;
}

void AddActivityCommands(CLI::App* app, std::function<int()>* action, const bool* json,
                         const std::string* root) {
  // Only the pointers are kept, so what they point to has to live until the action has run.
  g_context.json = json;
  g_context.root = root;
  // The callbacks run during parsing, after this function has returned, so they capture action and
  // run by value. A capture by reference would refer to variables that are gone.
  auto on = [action](CLI::App* command, std::function<int()> run) {
    command->callback([action, run] { *action = run; });
  };
  on(app->add_subcommand("status", "the rsync service's live state and the stale accounts "
                                   "(exit status 1 when down or stale)"),
     Status);

  CLI::App* activity = app->add_subcommand(
      "activity", "the rsync service's activity: accounts, sessions, failed logins, settings");
  // Allows the bare "activity", which the callback at the end turns into "activity show".
  activity->require_subcommand(0, 1);
  on(activity->add_subcommand("show", "each account's last backup, failure and size; failed "
                                      "logins and blocked addresses"),
     ActivityShow);
  // Static because CLI11 keeps references to the bound variables and fills them while parsing,
  // when a local would no longer exist. The same goes for pairs and keys below.
  static orba_activity::SessionFilter filter;
  CLI::App* sessions = activity->add_subcommand("sessions", "the newest sessions");
  sessions->add_option("--account", filter.account, "only this login's");
  sessions->add_option("--address", filter.address, "only those from this client address");
  // Other words are refused while parsing, before a store is opened. "login failed" contains a
  // blank, so in a shell it has to be quoted.
  sessions->add_option("--result", filter.result, "only those of this result")
      ->check(CLI::IsMember({"ok", "failed", "login failed", "cut", "refused"}));
  sessions->add_option("--limit", filter.limit, "at most this many (default 100)")
      ->check(CLI::Range(1, 100000));
  on(sessions, [] { return ActivitySessions(filter); });

  CLI::App* settings = activity->add_subcommand(
      "settings", "show, set or reset the settings (show when none is named)");
  settings->require_subcommand(0, 1);
  on(settings->add_subcommand("show", "print each setting"), SettingsShow);
  static std::vector<std::string> pairs, keys;
  CLI::App* set = settings->add_subcommand(
      "set", "set settings: all of them, or none when one is unknown or out of range");
  set->add_option("KEY=VALUE", pairs, SettingKeys())->required();
  on(set, [] { return SettingsSet(pairs); });
  CLI::App* reset = settings->add_subcommand("reset", "give settings back their defaults");
  reset->add_option("KEY", keys, "the settings to reset")->required();
  on(reset, [] { return SettingsReset(keys); });
  // CLI11 runs a parent's callback as well as its chosen subcommand's, hence the test: without it,
  // show would replace the action that "set" or "reset" has just stored.
  settings->callback([settings, action] {
    if (settings->get_subcommands().empty()) *action = SettingsShow;
  });
  // For a bare "activity settings" the list holds settings, so the SettingsShow chosen above is
  // kept.
  activity->callback([activity, action] {
    if (activity->get_subcommands().empty()) *action = ActivityShow;
  });
}

}  // namespace orba_admin
