// The guard against password guessing, kept by the listener: failed logins
// are counted per client address, and an address with fail_limit of them
// within fail_window_minutes is refused for block_minutes, twice as long
// for each block that follows within a day of the one before (at most 30
// days). Blocks are per address only: the same account logs in from any
// other address as before. They are kept in the activity record, so a
// restart of the listener keeps them.
#ifndef ORBA_APPLIANCE_ACTIVITY_LOGIN_GUARD_H_
#define ORBA_APPLIANCE_ACTIVITY_LOGIN_GUARD_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "appliance/activity/activity_settings.h"
#include "appliance/activity/activity_store.h"

namespace orba_activity {

class LoginGuard {
 public:
  // store may be null (nothing kept); it must outlive the guard.
  LoginGuard(const Settings& settings, Store* store);

  // True while address is blocked at now, with *until set.
  bool Refused(const std::string& address, int64_t now, int64_t* until);

  // Counts a failed login of address at now. True when it starts a block,
  // with *block set (the caller logs it, once).
  bool Failed(const std::string& address, int64_t now, Block* block);

  static const size_t kMaxAddresses = 100000;  // tracked at once; the oldest go first

 private:
  void Forget(int64_t now);

  Settings settings_;
  Store* store_;
  std::map<std::string, std::deque<int64_t>> failures_;
  std::map<std::string, Block> blocks_;  // also ended ones, for the doubling
};

}  // namespace orba_activity

#endif  // ORBA_APPLIANCE_ACTIVITY_LOGIN_GUARD_H_
