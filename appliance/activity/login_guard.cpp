/*
 * Counts failed logins in a sliding window per address and turns a full window into a timed block.
 * A new block goes into the map that Refused answers from and into the store, from which the
 * constructor reads it back after a restart. The failure times live in memory only, so a restart
 * begins their count anew.
 */
#include "appliance/activity/login_guard.h"

#include <algorithm>
#include <vector>

namespace orba_activity {

namespace {

const int64_t kRepeatWithin = 86400;       // a block within a day of the last doubles it
const int64_t kLongestBlock = 30 * 86400;

}  // namespace

LoginGuard::LoginGuard(const Settings& settings, Store* store)
    : settings_(settings), store_(store) {
  if (store_ == nullptr) return;
  std::vector<Block> kept;
  std::string error;
  // Reaching back a day also loads blocks that have ended but still raise the next one's level.
  if (store_->Blocks(Now() - kRepeatWithin, &kept, &error)) {
    for (const Block& block : kept) blocks_[block.address] = block;
  }
}

bool LoginGuard::Refused(const std::string& address, int64_t now, int64_t* until) {
  auto found = blocks_.find(address);
  if (found == blocks_.end() || found->second.until <= now) return false;
  *until = found->second.until;
  return true;
}

bool LoginGuard::Failed(const std::string& address, int64_t now, Block* block) {
  const int64_t window = static_cast<int64_t>(settings_[kFailWindowMinutes]) * 60;
  // Must come before the reference below is taken, as Forget erases entries of the same map.
  if (failures_.size() >= kMaxAddresses && failures_.count(address) == 0) Forget(now);
  std::deque<int64_t>& times = failures_[address];
  times.push_back(now);
  while (!times.empty() && times.front() <= now - window) times.pop_front();
  if (static_cast<int>(times.size()) < settings_[kFailLimit]) return false;
  int64_t until = 0;
  if (Refused(address, now, &until)) return false;  // already blocked
  // The failures behind this block are spent; the next block needs a full count of new ones.
  times.clear();
  Block next;
  next.address = address;
  next.since = now;
  auto last = blocks_.find(address);
  next.level = last != blocks_.end() && last->second.until > now - kRepeatWithin
                   ? std::min(last->second.level + 1, 30)
                   : 1;
  int64_t length = static_cast<int64_t>(settings_[kBlockMinutes]) * 60;
  // With 10 block minutes and level 3, 600 seconds double twice to 2400. The loop stops once the
  // cap is reached, and min trims an overshoot.
  for (int doubled = 1; doubled < next.level && length < kLongestBlock; ++doubled) length *= 2;
  next.until = now + std::min(length, kLongestBlock);
  blocks_[address] = next;
  if (store_ != nullptr) {
    std::string error;
    (void)store_->SaveBlock(next, &error);
  }
  *block = next;
  return true;
}

// Drops the addresses whose failures have all left the window, and when
// that frees nothing, the one with the oldest last failure.
void LoginGuard::Forget(int64_t now) {
  const int64_t window = static_cast<int64_t>(settings_[kFailWindowMinutes]) * 60;
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (it->second.empty() || it->second.back() <= now - window) it = failures_.erase(it);
    else ++it;
  }
  if (failures_.size() < kMaxAddresses) return;
  // The loop above left no empty deque, so back() is valid here.
  auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
    return a.second.back() < b.second.back();
  });
  failures_.erase(oldest);
}

}  // namespace orba_activity
