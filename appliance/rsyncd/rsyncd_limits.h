// The rsync daemon's limits: the one table of their keys, defaults and
// ranges, the reading that the daemon applies, and the check of a value
// that the administrator's command stores.
//
// ORBA_ROOT "/etc/orba/rsyncd_limits.conf" holds lines "key=value" (spaces
// around either are not part of them; the first line of a key counts). A
// missing file or key keeps the default, and so does a value that is not a
// whole number in the key's range: the daemon still starts. The service
// reads the file when it starts.
#ifndef ORBA_APPLIANCE_RSYNCD_RSYNCD_LIMITS_H_
#define ORBA_APPLIANCE_RSYNCD_RSYNCD_LIMITS_H_

#include <json/json.h>

#include <string>
#include <vector>

namespace orba_services {

extern const char kRsyncdLimits[];  // the file above, on disk

struct RsyncdLimit {
  const char* key;
  int fallback;     // the default
  int low, high;    // the range, both ends included
  const char* unit;     // "s" for seconds, "" for a count
  const char* meaning;  // what the value bounds, for help texts
};

enum RsyncdLimitIndex { kMaxConnections, kLoginTimeout, kIoTimeout, kRsyncdLimitCount };

inline constexpr RsyncdLimit kRsyncdLimitTable[kRsyncdLimitCount] = {
    {"max_connections", 20, 1, 10000, "",
     "connections running at once; one more is refused"},
    {"login_timeout", 30, 1, 3600, "s",
     "seconds a connection may stay silent before its login"},
    {"io_timeout", 600, 1, 86400, "s",
     "seconds a transfer may move no data before it is ended"},
};

// The limits the daemon applies.
struct RsyncdLimits {
  int max_connections = kRsyncdLimitTable[kMaxConnections].fallback;
  int login_timeout = kRsyncdLimitTable[kLoginTimeout].fallback;
  int io_timeout = kRsyncdLimitTable[kIoTimeout].fallback;
};

// The limits of the file as the daemon applies them; the defaults where the
// file cannot be read.
RsyncdLimits ReadRsyncdLimits();

// The limit of key, or null for a key the daemon does not know.
const RsyncdLimit* FindRsyncdLimit(const std::string& key);

// True when text is a value the daemon applies for limit (digits only, at
// most 6 of them, in range), with *value set.
bool ParseRsyncdLimit(const RsyncdLimit& limit, const std::string& text, int* value);

// "1..10000" or "1..3600 s": the range in words for messages.
std::string RsyncdLimitRange(const RsyncdLimit& limit);

// "a whole number from 1 to 86400 (seconds)", for messages.
std::string RsyncdLimitRule(const RsyncdLimit& limit);

// "max_connections, login_timeout, io_timeout", for messages.
std::string RsyncdLimitKeys();

// True when key names a limit and text is a value for it, with *value set;
// false with *error saying what is wrong and what to give instead.
bool CheckRsyncdLimit(const std::string& key, const std::string& text, int* value,
                      std::string* error);

// How the file sets one limit.
struct RsyncdLimitReading {
  enum State { kDefault, kSet, kIgnored };
  const RsyncdLimit* limit = nullptr;
  int value = 0;      // what the daemon applies
  State state = kDefault;  // kIgnored: the file's text is no value in range
  std::string text;   // the file's value for the key (kSet, kIgnored)
};

struct RsyncdLimitsFile {
  RsyncdLimitReading readings[kRsyncdLimitCount];
  // Entries of keys the daemon does not know (a misspelt key, say): ignored.
  std::vector<std::string> unknown_keys;
};

// Reads the file as the daemon does, telling for each limit where its value
// comes from. Returns 0, or -1 with the last error recorded when the file
// exists but cannot be read (the daemon then uses the defaults).
int InspectRsyncdLimits(RsyncdLimitsFile* file);

// "set", "ignored" or "default": where a reading's value comes from.
const char* RsyncdLimitSource(RsyncdLimitReading::State state);

// The readings as JSON: "limits" maps each key to its value, source
// (RsyncdLimitSource), default, min, max, unit, the ignored text where
// there is one and, with_meaning, what it bounds; "unknown_keys" lists the
// keys the daemon ignores.
Json::Value RsyncdLimitsJson(const RsyncdLimitsFile& file, bool with_meaning);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_RSYNCD_LIMITS_H_
