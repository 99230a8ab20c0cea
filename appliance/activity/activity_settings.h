// The settings of the activity record and of the guard against password
// guessing: the one table of their keys, defaults and ranges.
//
// ORBA_ROOT "/etc/orba/activity.conf" holds lines "key=value". A missing
// file or key keeps the default, and so does a value that is no whole
// number in the key's range. "stale_after_hours.<account>" sets the
// expected interval of one account (0 there: never stale); the listener
// reads the guard's settings when it starts.
#ifndef ORBA_APPLIANCE_ACTIVITY_ACTIVITY_SETTINGS_H_
#define ORBA_APPLIANCE_ACTIVITY_ACTIVITY_SETTINGS_H_

#include <cstdint>
#include <map>
#include <string>

namespace orba_activity {

extern const char kActivitySettingsFile[];  // the file above, on disk

struct Setting {
  const char* key;
  int fallback;
  int low, high;  // both ends included
  const char* unit;
  const char* meaning;
};

enum SettingIndex {
  kStaleAfterHours,
  kFailLimit,
  kFailWindowMinutes,
  kBlockMinutes,
  kRetentionDays,
  kRetentionSessions,
  kSettingCount
};

inline constexpr Setting kSettingTable[kSettingCount] = {
    {"stale_after_hours", 26, 1, 8760, "h",
     "hours after the last good backup until an account is stale"},
    {"fail_limit", 10, 1, 1000, "",
     "failed logins from one address within fail_window_minutes that block it"},
    {"fail_window_minutes", 10, 1, 1440, "min", "the window in which failed logins count"},
    {"block_minutes", 15, 1, 10080, "min",
     "how long a blocked address is refused; each new block of it doubles this"},
    {"retention_days", 90, 1, 3650, "d", "days a session stays in the record"},
    {"retention_sessions", 100000, 100, 10000000, "", "sessions the record keeps at most"},
};

struct Settings {
  int values[kSettingCount];
  std::map<std::string, int> stale_after_hours;  // per account; 0: never stale
  Settings();
  int operator[](SettingIndex index) const { return values[index]; }
  // The expected interval of account in seconds; 0 when it is never stale.
  int64_t StaleAfterSeconds(const std::string& account) const;
};

// The settings of the file; the defaults where it cannot be read.
Settings ReadSettings();

// The setting of key ("stale_after_hours.alice" gives stale_after_hours),
// or null for an unknown key.
const Setting* FindSetting(const std::string& key);

// True when text is a value for setting (digits only, in range; a
// per-account stale interval may also be 0), with *value set.
bool ParseSetting(const Setting& setting, const std::string& text, bool per_account, int* value);

// "1..1000" or "1..8760 h".
std::string SettingRange(const Setting& setting);

// The current time in seconds since the epoch, UTC. Outside an appliance
// build ORBA_TEST_CLOCK_FILE may name a file that holds seconds to add,
// read at every call, so that tests move a running program's clock.
int64_t Now();

// "2026-12-25T16:20:00Z".
std::string UtcText(int64_t seconds);

}  // namespace orba_activity

#endif  // ORBA_APPLIANCE_ACTIVITY_ACTIVITY_SETTINGS_H_
