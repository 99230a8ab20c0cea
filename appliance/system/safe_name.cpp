#include "appliance/system/safe_name.h"

namespace orba_names {

const char kSafeNameRule[] =
    "1 to 32 letters (A-Z, a-z), digits, '.', '_' or '-', beginning with a letter, a digit "
    "or '_', and not ending in \".lock\"";

namespace {

bool IsLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The ending of the lock sidecar that every writer of a user's key file
// takes (ssh_keys/<name>.lock): a user of that name would share its file.
constexpr char kLockEnding[] = ".lock";

}  // namespace

bool IsSafeName(const std::string& name) {
  if (name.empty() || name.size() > kMaxSafeNameLength) return false;
  if (!IsLetterOrDigit(name[0]) && name[0] != '_') return false;
  for (char c : name) {
    if (!IsLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  const size_t ending = sizeof kLockEnding - 1;
  return name.size() <= ending || name.compare(name.size() - ending, ending, kLockEnding) != 0;
}

}  // namespace orba_names
