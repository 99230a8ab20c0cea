/*
 * Turns the text of the limits file into numbers within their ranges, and words those limits for
 * messages and JSON. InspectRsyncdLimits lays the file's entries over the defaults of
 * kRsyncdLimitTable; ReadRsyncdLimits reduces its result to plain numbers, while RsyncdLimitsJson
 * also reports their sources. CheckRsyncdLimit goes through the same lookup and parser, so it
 * accepts just the values that the reading applies.
 */
#include "appliance/rsyncd/rsyncd_limits.h"

#include <cstdlib>

#include "appliance/shares/table_file.h"

namespace orba_services {

const char kRsyncdLimits[] = ORBA_ROOT "/etc/orba/rsyncd_limits.conf";

const RsyncdLimit* FindRsyncdLimit(const std::string& key) {
  for (const RsyncdLimit& limit : kRsyncdLimitTable) {
    if (key == limit.key) return &limit;
  }
  return nullptr;
}

bool ParseRsyncdLimit(const RsyncdLimit& limit, const std::string& text, int* value) {
  // Six digits at most keep atoi within int: 999999 still converts and then fails the range. Signs
  // and blanks are refused, leading zeros are not: "000030" gives 30.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int number = std::atoi(text.c_str());
  if (number < limit.low || number > limit.high) return false;
  *value = number;
  return true;
}

std::string RsyncdLimitRange(const RsyncdLimit& limit) {
  std::string range = std::to_string(limit.low) + ".." + std::to_string(limit.high);
  if (*limit.unit) range += std::string(" ") + limit.unit;
  return range;
}

int InspectRsyncdLimits(RsyncdLimitsFile* file) {
  RsyncdLimitsFile result;
  // Defaults go in first, so a key without an entry still has a value and every reading has its
  // limit pointer.
  for (int index = 0; index < kRsyncdLimitCount; ++index) {
    result.readings[index].limit = &kRsyncdLimitTable[index];
    result.readings[index].value = kRsyncdLimitTable[index].fallback;
  }
  std::vector<orba_tables::Entry> entries;
  const int status = orba_tables::ReadTable(kRsyncdLimits, &entries);
  for (const orba_tables::Entry& entry : entries) {
    const RsyncdLimit* limit = FindRsyncdLimit(entry.key);
    if (!limit) {
      bool listed = false;
      for (const std::string& key : result.unknown_keys) listed = listed || key == entry.key;
      if (!listed) result.unknown_keys.push_back(entry.key);
      continue;
    }
    // FindRsyncdLimit returns a pointer into kRsyncdLimitTable itself, so the difference is the
    // row's index; a pointer to a copy would break this.
    RsyncdLimitReading& reading = result.readings[limit - kRsyncdLimitTable];
    // An ignored first line counts too: after "io_timeout=abc", a later "io_timeout=60" is skipped
    // and 600 stays.
    if (reading.state != RsyncdLimitReading::kDefault) continue;  // the first line counts
    reading.text = entry.value;
    // A refused text leaves reading.value untouched, which keeps the default set above.
    reading.state = ParseRsyncdLimit(*limit, entry.value, &reading.value)
                        ? RsyncdLimitReading::kSet
                        : RsyncdLimitReading::kIgnored;
  }
  *file = result;
  return status == 0 ? 0 : -1;
}

RsyncdLimits ReadRsyncdLimits() {
  RsyncdLimitsFile file;
  (void)InspectRsyncdLimits(&file);  // an unreadable file keeps the defaults
  RsyncdLimits limits;
  // The enum's order must match the rows of kRsyncdLimitTable, or values land in the wrong fields.
  limits.max_connections = file.readings[kMaxConnections].value;
  limits.login_timeout = file.readings[kLoginTimeout].value;
  limits.io_timeout = file.readings[kIoTimeout].value;
  return limits;
}

std::string RsyncdLimitRule(const RsyncdLimit& limit) {
  return "a whole number from " + std::to_string(limit.low) + " to " + std::to_string(limit.high) +
         (*limit.unit ? " (seconds)" : "");
}

std::string RsyncdLimitKeys() {
  std::string keys;
  for (const RsyncdLimit& limit : kRsyncdLimitTable)
    keys += std::string(keys.empty() ? "" : ", ") + limit.key;
  return keys;
}

bool CheckRsyncdLimit(const std::string& key, const std::string& text, int* value,
                      std::string* error) {
  const RsyncdLimit* limit = FindRsyncdLimit(key);
  if (limit == nullptr) {
    *error = "unknown limit '" + key + "'; the limits are " + RsyncdLimitKeys();
    return false;
  }
  if (!ParseRsyncdLimit(*limit, text, value)) {
    *error = "'" + text + "' is no value for " + key + ": give " + RsyncdLimitRule(*limit);
    return false;
  }
  return true;
}

const char* RsyncdLimitSource(RsyncdLimitReading::State state) {
  switch (state) {
    case RsyncdLimitReading::kSet:
      return "set";
    case RsyncdLimitReading::kIgnored:
      return "ignored";
    case RsyncdLimitReading::kDefault:
      break;
  }
  return "default";
}

Json::Value RsyncdLimitsJson(const RsyncdLimitsFile& file, bool with_meaning) {
  Json::Value all;
  all["limits"] = Json::Value(Json::objectValue);
  // Each reading's limit is dereferenced, so file must come from InspectRsyncdLimits; in a
  // default-constructed one the pointers are null.
  for (const RsyncdLimitReading& reading : file.readings) {
    Json::Value item;
    item["value"] = reading.value;
    item["source"] = RsyncdLimitSource(reading.state);
    item["default"] = reading.limit->fallback;
    item["min"] = reading.limit->low;
    item["max"] = reading.limit->high;
    item["unit"] = reading.limit->unit;
    if (with_meaning) item["meaning"] = reading.limit->meaning;
    if (reading.state == RsyncdLimitReading::kIgnored) item["ignored_text"] = reading.text;
    all["limits"][reading.limit->key] = item;
  }
  // Set explicitly so that no unknown keys gives an empty array, not null.
  all["unknown_keys"] = Json::Value(Json::arrayValue);
  for (const std::string& key : file.unknown_keys) all["unknown_keys"].append(key);
  return all;
}

}  // namespace orba_services
