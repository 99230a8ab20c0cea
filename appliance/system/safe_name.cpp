#include "appliance/system/safe_name.h"

namespace orba_names {

const char kSafeNameRule[] =
    "1 to 32 letters (A-Z, a-z), digits, '.', '_' or '-', beginning with a letter, a digit "
    "or '_'";

namespace {

bool IsLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsSafeName(const std::string& name) {
  if (name.empty() || name.size() > kMaxSafeNameLength) return false;
  if (!IsLetterOrDigit(name[0]) && name[0] != '_') return false;
  for (char c : name) {
    if (!IsLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace orba_names
