/*
 * Turns the "key=value" lines of the network backup file into typed settings, and checks changes
 * before a caller stores them. One constant table gives the kind, range and default of a key;
 * lookup, parsing and messages work from its rows. A read first notes, key by key, where the value
 * comes from, then reduces that to the plain struct the service uses. A change passes the same
 * lookup and parser, but a bad value stops it, while a read falls back to the default. Nothing
 * here writes the file.
 */
#include "appliance/rsyncd/netbackup_settings.h"

#include <cstdlib>

#include "appliance/shares/table_file.h"

namespace orba_services {

// Already a path on disk, with the root joined in at compile time, so it goes to ReadTable as it
// is.
const char kNetBackupSettings[] = ORBA_ROOT "/etc/orba/netbackup.conf";

// Matches the key exactly, case included. The pointer leads into the constant table itself, so it
// stays valid, and InspectNetBackupSettings can subtract the table's start from it to get the
// index.
const NetBackupSetting* FindNetBackupSetting(const std::string& key) {
  for (const NetBackupSetting& setting : kNetBackupSettingTable) {
    if (key == setting.key) return &setting;
  }
  return nullptr;
}

bool ParseNetBackupValue(const NetBackupSetting& setting, const std::string& text, int* value) {
  if (setting.is_switch) {
    if (text != "yes" && text != "no") return false;
    *value = text == "yes" ? 1 : 0;
    return true;
  }
  // Six digits at most keep atoi within int whatever the range. Signs and spaces are refused,
  // leading zeros are not: "048" gives 48, but "0000048" has seven digits and fails.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int number = std::atoi(text.c_str());
  if (number < setting.low || number > setting.high) return false;
  *value = number;
  return true;
}

std::string NetBackupValueText(const NetBackupSetting& setting, int value) {
  if (setting.is_switch) return value ? "yes" : "no";
  return std::to_string(value);
}

std::string NetBackupRange(const NetBackupSetting& setting) {
  if (setting.is_switch) return "yes or no";
  return std::to_string(setting.low) + ".." + std::to_string(setting.high);
}

std::string NetBackupKeys() {
  std::string keys;
  for (const NetBackupSetting& setting : kNetBackupSettingTable)
    keys += (keys.empty() ? "" : ", ") + std::string(setting.key);
  return keys;
}

const char* NetBackupSource(NetBackupReading::State state) {
  switch (state) {
    case NetBackupReading::kSet:
      return "set";
    case NetBackupReading::kIgnored:
      return "ignored";
    case NetBackupReading::kDefault:
      break;
  }
  return "default";
}

bool PlanNetBackupChange(const std::vector<std::pair<std::string, std::string>>& given,
                         std::vector<orba_tables::Entry>* entries, std::string* error) {
  // Collected aside, so *entries stays untouched when a later pair is refused.
  std::vector<orba_tables::Entry> planned;
  for (const auto& [key, text] : given) {
    const NetBackupSetting* found = FindNetBackupSetting(key);
    if (!found) {
      *error = "unknown setting '" + key + "'; the settings are " + NetBackupKeys();
      return false;
    }
    int value = 0;
    if (!ParseNetBackupValue(*found, text, &value)) {
      *error = "'" + text + "' is no value for " + key + ": give " + NetBackupRange(*found);
      return false;
    }
    for (const orba_tables::Entry& entry : planned) {
      if (entry.key == key) {
        *error = key + " is given twice; give each setting once";
        return false;
      }
    }
    // Stores the parsed value written anew, not the given text: "048" is stored as "48".
    planned.push_back(orba_tables::Entry{key, NetBackupValueText(*found, value)});
  }
  *entries = planned;
  return true;
}

std::string NetBackupWhenItApplies(bool service_on) {
  return service_on ? "the running service keeps its settings until it is next started (switch "
                      "it off and on, or restart the host)"
                    : "the service applies it when it is next switched on";
}

// Starts with each reading at its default, then lays the file's lines over it. *file is filled
// even when the result is -1.
int InspectNetBackupSettings(NetBackupFile* file) {
  NetBackupFile result;
  for (int index = 0; index < kNetBackupSettingCount; ++index) {
    result.readings[index].setting = &kNetBackupSettingTable[index];
    result.readings[index].value = kNetBackupSettingTable[index].fallback;
  }
  std::vector<orba_tables::Entry> entries;
  const int status = orba_tables::ReadTable(kNetBackupSettings, &entries);
  for (const orba_tables::Entry& entry : entries) {
    const NetBackupSetting* setting = FindNetBackupSetting(entry.key);
    if (!setting) {
      bool listed = false;
      for (const std::string& key : result.unknown_keys) listed = listed || key == entry.key;
      if (!listed) result.unknown_keys.push_back(entry.key);
      continue;
    }
    NetBackupReading& reading = result.readings[setting - kNetBackupSettingTable];
    // An ignored first line counts too: after keep_all_hours=9000, a later keep_all_hours=24 is
    // not looked at.
    if (reading.state != NetBackupReading::kDefault) continue;  // the first line counts
    reading.text = entry.value;
    // A refused text leaves reading.value alone, so the default set above remains: 9000 is over
    // 8760, which gives kIgnored with value 48 and text "9000".
    reading.state = ParseNetBackupValue(*setting, entry.value, &reading.value)
                        ? NetBackupReading::kSet
                        : NetBackupReading::kIgnored;
  }
  *file = result;
  return status == 0 ? 0 : -1;
}

NetBackupSettings ReadNetBackupSettings() {
  NetBackupFile file;
  (void)InspectNetBackupSettings(&file);
  NetBackupSettings settings;
  settings.own_folders = file.readings[kOwnFolders].value != 0;
  settings.versions = file.readings[kVersions].value != 0;
  settings.keep_all_hours = file.readings[kKeepAllHours].value;
  settings.keep_daily_days = file.readings[kKeepDailyDays].value;
  settings.keep_monthly_months = file.readings[kKeepMonthlyMonths].value;
  settings.low_space_percent = file.readings[kLowSpacePercent].value;
  return settings;
}

}  // namespace orba_services
