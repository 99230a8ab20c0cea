// The one rule for a user name that the appliance writes into a generated
// file (the SSH server's passwd and group files, the daemon's secrets, the
// name of a user's key file), so that a name can never mean anything else
// there: a field separator, a comment, a group, another line, a shell word
// or a path.
#ifndef ORBA_APPLIANCE_SYSTEM_SAFE_NAME_H_
#define ORBA_APPLIANCE_SYSTEM_SAFE_NAME_H_

#include <string>

namespace orba_names {

constexpr size_t kMaxSafeNameLength = 32;

// The rule in words, for messages.
extern const char kSafeNameRule[];

// True when name is 1 to 32 characters of A-Z, a-z, 0-9, '.', '_' and '-',
// the first a letter, a digit or '_' (so never "-x", ".", ".." or a hidden
// file's name): the portable user names of POSIX, without a leading '.'.
bool IsSafeName(const std::string& name);

}  // namespace orba_names

#endif  // ORBA_APPLIANCE_SYSTEM_SAFE_NAME_H_
