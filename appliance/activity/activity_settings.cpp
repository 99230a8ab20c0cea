/*
 * Lays the lines of activity.conf over the defaults of kSettingTable and supplies the clock and
 * the UTC text form of a time. ReadSettings starts from the defaults, finds the row of each key
 * with FindSetting, checks the value with ParseSetting and passes over lines that fail either
 * step. Values are stored by row number, so SettingIndex and the rows of kSettingTable must keep
 * the same order.
 */
#include "appliance/activity/activity_settings.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include "appliance/shares/table_file.h"
#include "appliance/system/file_util.h"

namespace orba_activity {

const char kActivitySettingsFile[] = ORBA_ROOT "/etc/orba/activity.conf";

namespace {

const char kPerAccountStale[] = "stale_after_hours.";

}  // namespace

Settings::Settings() {
  for (int index = 0; index < kSettingCount; ++index) values[index] = kSettingTable[index].fallback;
}

int64_t Settings::StaleAfterSeconds(const std::string& account) const {
  // An account's own interval wins over the general one. The default of 26 hours gives 93600
  // seconds, and an own value of 0 stays 0, which Store::Accounts takes as never stale.
  auto found = stale_after_hours.find(account);
  const int hours = found != stale_after_hours.end() ? found->second : values[kStaleAfterHours];
  return static_cast<int64_t>(hours) * 3600;
}

const Setting* FindSetting(const std::string& key) {
  const std::string prefix = kPerAccountStale;
  // The key must be longer than the prefix, so "stale_after_hours." without an account name
  // matches nothing and gives null.
  if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0)
    return &kSettingTable[kStaleAfterHours];
  for (const Setting& setting : kSettingTable) {
    if (key == setting.key) return &setting;
  }
  return nullptr;
}

bool ParseSetting(const Setting& setting, const std::string& text, bool per_account, int* value) {
  // Eight digits at most keep the number within int for atoi (99999999 is the largest). Leading
  // zeros are accepted: "007" reads as 7.
  if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int number = std::atoi(text.c_str());
  if ((number < setting.low && !(per_account && number == 0)) || number > setting.high)
    return false;
  *value = number;
  return true;
}

std::string SettingRange(const Setting& setting) {
  std::string range = std::to_string(setting.low) + ".." + std::to_string(setting.high);
  if (*setting.unit) range += std::string(" ") + setting.unit;
  return range;
}

Settings ReadSettings() {
  Settings settings;
  std::vector<orba_tables::Entry> entries;
  if (orba_tables::ReadTable(kActivitySettingsFile, &entries) != 0) return settings;
  bool seen[kSettingCount] = {};
  const std::string prefix = kPerAccountStale;
  for (const orba_tables::Entry& entry : entries) {
    const Setting* setting = FindSetting(entry.key);
    if (setting == nullptr) continue;
    const bool per_account = entry.key.size() > prefix.size() && setting == &kSettingTable[0] &&
                             entry.key.compare(0, prefix.size(), prefix) == 0;
    int value = 0;
    // A refused value does not mark its key as seen, so after "fail_limit=x" a later
    // "fail_limit=5" still counts.
    if (!ParseSetting(*setting, entry.value, per_account, &value)) continue;
    if (per_account) {
      // emplace leaves an existing entry alone, so the first valid line of an account counts, as
      // it does for the general keys.
      settings.stale_after_hours.emplace(entry.key.substr(prefix.size()), value);
      continue;
    }
    // The pointer difference is the row number; this relies on FindSetting returning pointers into
    // kSettingTable itself.
    const int index = static_cast<int>(setting - kSettingTable);
    if (seen[index]) continue;  // the first line of a key counts
    seen[index] = true;
    settings.values[index] = value;
  }
  return settings;
}

int64_t Now() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
#ifndef ORBA_APPLIANCE_BUILD
  if (const char* clock = std::getenv("ORBA_TEST_CLOCK_FILE")) {
    // Read as every file of the tree is: never through a planted link.
    std::string text;
    // The offset may be negative: "-3600" sets the clock back an hour. A file that cannot be read
    // leaves the real time.
    if (klibc_internal::ReadPlainFile(clock, &text) == 0) now += std::strtoll(text.c_str(), nullptr, 10);
  }
#endif
  return now;
}

std::string UtcText(int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts;
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace orba_activity
