// The network backup service's own settings: whether each account has its
// own folder, whether sessions end in versions, and how versions thin.
//
// ORBA_ROOT "/etc/orba/netbackup.conf" holds lines "key=value" (a table
// file: locked, atomic changes). A missing file or key keeps the default,
// and so does a value outside the key's range. The service reads the file
// when it starts. A tree that init sets up gets versions=yes; a tree made
// before has no such line and keeps the shared folder without versions.
#ifndef ORBA_APPLIANCE_RSYNCD_NETBACKUP_SETTINGS_H_
#define ORBA_APPLIANCE_RSYNCD_NETBACKUP_SETTINGS_H_

#include <string>
#include <utility>
#include <vector>

#include "appliance/shares/table_file.h"

namespace orba_services {

extern const char kNetBackupSettings[];  // the file above, on disk

struct NetBackupSetting {
  const char* key;
  bool is_switch;    // yes/no; else a whole number in low..high
  int fallback;      // the default (1 = yes for a switch)
  int low, high;
  const char* meaning;
};

enum NetBackupSettingIndex {
  kOwnFolders,
  kVersions,
  kKeepAllHours,
  kKeepDailyDays,
  kKeepMonthlyMonths,
  kLowSpacePercent,
  kNetBackupSettingCount
};

inline constexpr NetBackupSetting kNetBackupSettingTable[kNetBackupSettingCount] = {
    {"own_folders", true, 0, 0, 1, "each account logs in to its own folder NetBackup/<account>"},
    {"versions", true, 0, 0, 1, "every session that changed something ends in a read-only version"},
    {"keep_all_hours", false, 48, 0, 8760, "hours in which every version is kept"},
    {"keep_daily_days", false, 30, 0, 3660, "days in which one version a day is kept"},
    {"keep_monthly_months", false, 12, 0, 1200, "months in which one version a month is kept"},
    {"low_space_percent", false, 10, 0, 99,
     "free space of the volume, in percent, below which every version taken logs a warning"},
};

struct NetBackupSettings {
  bool own_folders = false;
  bool versions = false;
  int keep_all_hours = 48;
  int keep_daily_days = 30;
  int keep_monthly_months = 12;
  int low_space_percent = 10;
};

// How the file sets one key.
struct NetBackupReading {
  enum State { kDefault, kSet, kIgnored };
  const NetBackupSetting* setting = nullptr;
  int value = 0;
  State state = kDefault;
  std::string text;  // the file's text (kSet, kIgnored)
};

struct NetBackupFile {
  NetBackupReading readings[kNetBackupSettingCount];
  std::vector<std::string> unknown_keys;
};

const NetBackupSetting* FindNetBackupSetting(const std::string& key);

// True when text is a value of setting ("yes"/"no" for a switch, digits in
// range otherwise), with *value set (1/0 for a switch).
bool ParseNetBackupValue(const NetBackupSetting& setting, const std::string& text, int* value);

// The value as the file writes it ("yes", "no", "48").
std::string NetBackupValueText(const NetBackupSetting& setting, int value);

// "yes or no", "0..8760".
std::string NetBackupRange(const NetBackupSetting& setting);

// "own_folders, versions, ...": the keys, for messages.
std::string NetBackupKeys();

// "set", "ignored" or "default": where a reading's value comes from.
const char* NetBackupSource(NetBackupReading::State state);

// Checks a change given as (key, value text) pairs: each key known, given
// once, its value in range. True with *entries as the file writes them;
// false with *error saying what is wrong and what to give instead (the same
// words wherever settings are changed), and nothing to store.
bool PlanNetBackupChange(const std::vector<std::pair<std::string, std::string>>& given,
                         std::vector<orba_tables::Entry>* entries, std::string* error);

// When a stored change applies: the service reads the file as it starts.
std::string NetBackupWhenItApplies(bool service_on);

// Reads the file telling where each value comes from. Returns 0, or -1 with
// the last error recorded when it exists but cannot be read (the defaults
// apply).
int InspectNetBackupSettings(NetBackupFile* file);

// The settings the service applies.
NetBackupSettings ReadNetBackupSettings();

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_NETBACKUP_SETTINGS_H_
