/*
 * Shows and changes the network backup settings, and lists or removes stored versions.
 * AddNetBackupCommand ties each subcommand to a handler that parsing stores in *action and that
 * runs later, reading g_context and the static option variables. Set plans the whole change before
 * it writes the settings file once. List and Remove both go through PickStore, which turns the
 * session configuration and an optional account into the store to work on. SeedNetBackupSettings
 * stands apart from the command line and writes a first settings file where there is none.
 */
#include "appliance/admin/cmd_netbackup.h"

#include <json/json.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "appliance/admin/admin_support.h"
#include "appliance/rsyncd/netbackup_settings.h"
#include "appliance/rsyncd/own_folders.h"
#include "appliance/shares/table_file.h"
#include "appliance/versions/version_sessions.h"
#include "klib_service.h"
#include "klibc.h"

namespace orba_admin {

namespace {

// Null until AddNetBackupCommand fills it. Show, List and Command dereference its members without
// a test, so they must not run earlier.
CommandContext g_context{nullptr, nullptr};

std::string Command(const std::string& rest) { return CommandHint(*g_context.root, rest); }

std::string Keys() { return orba_services::NetBackupKeys(); }

// The versions configuration now; false (said) when the share has no folder.
bool SessionConfig(orba_versions::SessionConfig* config, bool* versions_on) {
  if (orba_services::CurrentSessionConfig(config, versions_on)) return true;
  return false;
}

// Prints every setting with its source and range, then the state of the versions folder. A share
// without a folder is no error: the settings are still shown and only the part about versions is
// left out.
int Show() {
  orba_services::NetBackupFile file;
  if (orba_services::InspectNetBackupSettings(&file) != 0)
    return FailPlatform("cannot read " + TreeFile(orba_services::kNetBackupSettings) +
                        " (the log tells why); while it cannot, the defaults apply");
  orba_versions::SessionConfig config;
  bool versions_on = false;
  const bool shared = SessionConfig(&config, &versions_on);
  orba_versions::SpaceStatus space;
  // Depends on config, which is filled in only when SessionConfig has succeeded.
  if (shared) space = orba_versions::ReadSpaceStatus(config);
  if (*g_context.json) {
    Json::Value all;
    all["file"] = TreeFile(orba_services::kNetBackupSettings);
    all["settings"] = Json::Value(Json::objectValue);
    for (const orba_services::NetBackupReading& reading : file.readings) {
      Json::Value item;
      // Switches become JSON true or false, the other settings numbers.
      if (reading.setting->is_switch) item["value"] = reading.value != 0;
      else item["value"] = reading.value;
      item["source"] = orba_services::NetBackupSource(reading.state);
      item["range"] = orba_services::NetBackupRange(*reading.setting);
      all["settings"][reading.setting->key] = item;
    }
    all["unknown_keys"] = Json::Value(Json::arrayValue);
    for (const std::string& key : file.unknown_keys) all["unknown_keys"].append(key);
    if (shared) {
      all["versions_folder"] = config.versions_root;
      // Without a known figure both members are left out, so a script cannot take a missing
      // measurement for 0 percent free.
      if (space.known) {
        all["free_percent"] = static_cast<int>(space.free_percent);
        all["low_space"] = space.low;
      }
      all["last_failure"] = space.last_failure;
    }
    PrintJson(all);
    return 0;
  }
  std::printf("network backup settings (%s), read when the service starts:\n",
              TreeFile(orba_services::kNetBackupSettings).c_str());
  std::printf("  %-20s %6s  %-8s %s\n", "KEY", "VALUE", "SOURCE", "RANGE");
  for (const orba_services::NetBackupReading& reading : file.readings)
    std::printf("  %-20s %6s  %-8s %s\n", reading.setting->key,
                orba_services::NetBackupValueText(*reading.setting, reading.value).c_str(),
                orba_services::NetBackupSource(reading.state),
                orba_services::NetBackupRange(*reading.setting).c_str());
  // A second pass, so that these sentences follow the finished table and do not break up its
  // columns. It quotes the file's own text, since value already holds the default that applies.
  for (const orba_services::NetBackupReading& reading : file.readings) {
    if (reading.state == orba_services::NetBackupReading::kIgnored)
      std::printf("%s: the file's value '%s' is not %s, so the default applies\n",
                  reading.setting->key, reading.text.c_str(),
                  orba_services::NetBackupRange(*reading.setting).c_str());
  }
  for (const std::string& key : file.unknown_keys)
    std::printf("%s: no such setting, ignored (the settings are %s)\n", key.c_str(), Keys().c_str());
  if (shared) {
    std::printf("versions are kept in %s\n", config.versions_root.c_str());
    if (space.known)
      std::printf("free space there: %d%%%s\n", static_cast<int>(space.free_percent),
                  space.low ? " (below low_space_percent: free space or lower the retention)" : "");
    if (!space.last_failure.empty())
      std::printf("last failure (%s): %s\n", space.last_failure_time.c_str(),
                  space.last_failure.c_str());
  }
  return 0;
}

// What switching own folders does to what the shared folder holds.
void SayWhatOwnFoldersDo(bool on) {
  const std::string words = orba_services::OwnFoldersSwitchWords(on);
  if (!words.empty()) std::printf("%s: %s\n", kProgram, words.c_str());
}

// A result of zero or less from KLIBServiceIsEnabled, so an error as well, counts as not enabled
// when the wording is chosen.
void SayWhenItApplies(const std::string& done) {
  std::printf("%s: %s; %s\n", kProgram, done.c_str(),
              orba_services::NetBackupWhenItApplies(KLIBServiceIsEnabled("rsyncd") > 0).c_str());
}

// All settings are changed or none: splitting and planning have to succeed for every pair before
// the single Change call writes.
int Set(const std::vector<std::string>& settings) {
  std::vector<std::pair<std::string, std::string>> given;
  for (const std::string& setting : settings) {
    // Only the first '=' separates, so a value may contain further ones and is left to the plan to
    // judge.
    const size_t equals = setting.find('=');
    if (equals == std::string::npos)
      return Fail("'" + setting + "' is not KEY=VALUE (for example own_folders=yes); the "
                  "settings are " + Keys());
    given.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
  }
  std::vector<orba_tables::Entry> entries;
  std::string error;
  if (!orba_services::PlanNetBackupChange(given, &entries, &error)) return Fail(error);
  std::string done;
  // Three states: -1 when own_folders is not among the changes, 0 for no and 1 for yes.
  int own = -1;
  for (const orba_tables::Entry& entry : entries) {
    if (entry.key == orba_services::kNetBackupSettingTable[orba_services::kOwnFolders].key)
      own = entry.value == "yes" ? 1 : 0;
    done += (done.empty() ? "set " : ", ") + entry.key + "=" + entry.value;
  }
  // Has to be read before the write, because afterwards the old value is gone and no switch could
  // be noticed.
  const orba_services::NetBackupSettings before = orba_services::ReadNetBackupSettings();
  if (orba_tables::Change(orba_services::kNetBackupSettings, entries, {}) != 0)
    return FailPlatform("cannot write " + TreeFile(orba_services::kNetBackupSettings) +
                        " (the log tells why)");
  SayWhenItApplies(done);
  // Speaks only of a real switch. With own_folders=yes over a former no, 1 stands against false
  // and the words are printed; giving yes a second time prints nothing more.
  if (own >= 0 && (own != 0) != before.own_folders) SayWhatOwnFoldersDo(own != 0);
  return 0;
}

// The store an account (own folders) or the share names.
bool PickStore(const std::string& account, orba_versions::SessionConfig* config,
               orba_versions::Store* store, int* status) {
  // On false, *status holds the exit status for the caller to return and the reason has been
  // reported; store must not be used then.
  bool versions_on = false;
  if (!SessionConfig(config, &versions_on)) {
    *status = Fail("the NetBackup share has no folder yet: switch the network backup service "
                   "on once");
    return false;
  }
  // With own folders there is a store for each account, so without a name there is none to pick.
  if (config->own_folders && account.empty()) {
    *status = Fail("accounts have their own folders: name one, as in " +
                   Command("netbackup versions list --account alice"));
    return false;
  }
  // The name comes from the command line and selects a folder in StoreOf, so it has to be checked
  // before that call.
  if (!account.empty() && !orba_versions::IsFolderName(account)) {
    *status = Fail("'" + account + "' cannot be an account's folder");
    return false;
  }
  *store = orba_versions::StoreOf(*config, account);
  return true;
}

int List(const std::string& account) {
  orba_versions::SessionConfig config;
  orba_versions::Store store;
  int status = 0;
  if (!PickStore(account, &config, &store, &status)) return status;
  std::vector<orba_versions::Version> versions;
  std::string error;
  if (!orba_versions::ListVersions(store, &versions, &error)) return Fail(error);
  // Comes before the test for an empty list, so JSON output without versions is [] and not a
  // sentence.
  if (*g_context.json) {
    Json::Value all(Json::arrayValue);
    for (const orba_versions::Version& version : versions) {
      Json::Value item;
      item["name"] = version.name;
      item["time"] = static_cast<Json::Int64>(version.time);
      item["files"] = static_cast<Json::Int64>(version.files);
      item["bytes_added"] = static_cast<Json::Int64>(version.bytes_added);
      all.append(item);
    }
    PrintJson(all);
    return 0;
  }
  if (versions.empty()) {
    std::printf("no versions in %s\n", store.versions.c_str());
    return 0;
  }
  std::printf("%-20s %10s %14s\n", "VERSION", "FILES", "BYTES ADDED");
  // The %lld formats need files and bytes_added to be long long; a change of their type has to be
  // followed here.
  for (const orba_versions::Version& version : versions)
    std::printf("%-20s %10lld %14lld\n", version.name.c_str(), version.files, version.bytes_added);
  return 0;
}

// Works name by name and stops at the first failure, so it is not all or nothing as Set is. Given
// three names of which the second fails, the first version is gone, the third is untouched and the
// status is that of Fail.
int Remove(const std::string& account, const std::vector<std::string>& names) {
  orba_versions::SessionConfig config;
  orba_versions::Store store;
  int status = 0;
  if (!PickStore(account, &config, &store, &status)) return status;
  for (const std::string& name : names) {
    std::string error;
    if (!orba_versions::RemoveVersion(store, name, &error)) return Fail(error);
    // Logged right after each removal, so the log also names the versions removed before a later
    // failure.
    syslog(LOG_INFO, "%s: removed version %s of %s", kProgram, name.c_str(),
           account.empty() ? "the share" : account.c_str());
    std::printf("%s: removed version %s\n", kProgram, name.c_str());
  }
  return 0;
}

}  // namespace

int SeedNetBackupSettings() {
  // An existing file is left as it is, even when it has no versions line, so running this again
  // overrides no choice made since.
  if (::access(orba_services::kNetBackupSettings, F_OK) == 0) return 0;
  if (orba_tables::Set(orba_services::kNetBackupSettings, "versions", "yes", 0644) != 0)
    return FailPlatform("cannot write " + TreeFile(orba_services::kNetBackupSettings));
  return 0;
}

void AddNetBackupCommand(CLI::App* app, std::function<int()>* action, CommandContext context) {
  // Copies the context, but its members are pointers that are read when the action runs, so their
  // targets have to live that long.
  g_context = context;
  CLI::App* netbackup = app->add_subcommand(
      "netbackup", "show or set the network backup's own folders, versions and retention; "
                   "list or remove versions");
  netbackup->require_subcommand(0, 1);
  // Captures by value, because the callbacks run during parsing, when this function has already
  // returned.
  auto on = [action](CLI::App* command, std::function<int()> run) {
    command->callback([action, run] { *action = run; });
  };
  on(netbackup->add_subcommand("show", "print each setting, its source and range, and the "
                                       "versions' free space and last failure"),
     Show);
  // Static, as are account and names below: the parser writes into them after this function has
  // returned, and the stored actions read them later still.
  static std::vector<std::string> settings;
  CLI::App* set = netbackup->add_subcommand(
      "set", "set KEY=VALUE...: all of them, or none when one is unknown or out of range");
  set->add_option("KEY=VALUE", settings, Keys())->required();
  on(set, [] { return Set(settings); });
  // One variable serves both "list" and "remove". They cannot clash, since "versions" takes
  // exactly one subcommand.
  static std::string account;
  static std::vector<std::string> names;
  CLI::App* versions = netbackup->add_subcommand("versions", "list or remove versions");
  // Unlike "netbackup", which falls back to Show, a bare "netbackup versions" is a usage error.
  versions->require_subcommand(1);
  CLI::App* list = versions->add_subcommand("list", "list the versions: name, files, bytes added");
  list->add_option("--account", account, "whose versions (with own folders)")->type_name("NAME");
  on(list, [] { return List(account); });
  CLI::App* remove = versions->add_subcommand("remove", "remove versions by name");
  remove->add_option("--account", account, "whose versions (with own folders)")->type_name("NAME");
  remove->add_option("NAME", names, "the versions, such as 2026-12-25T150405Z")->required();
  on(remove, [] { return Remove(account, names); });
  // The parent's callback runs for its subcommands too, so without this test Show would replace
  // the action that they have chosen.
  netbackup->callback([netbackup, action] {
    if (netbackup->get_subcommands().empty()) *action = Show;
  });
  std::string help;
  for (const orba_services::NetBackupSetting& setting : orba_services::kNetBackupSettingTable) {
    char line[300];
    // Each setting takes two rows. The empty string padded to 20 places indents the meaning so
    // that it starts below the word "default". Text beyond 299 characters is cut, the newline with
    // it.
    std::snprintf(line, sizeof line, "  %-20s default %s, %s:\n  %-20s %s\n", setting.key,
                  orba_services::NetBackupValueText(setting, setting.fallback).c_str(),
                  orba_services::NetBackupRange(setting).c_str(), "", setting.meaning);
    help += line;
  }
  netbackup->footer("The settings (etc/orba/netbackup.conf) take effect when the service is "
                    "next started:\n" + help +
                    "A tree made by init has versions=yes; without the line, versions are off.");
}

}  // namespace orba_admin
