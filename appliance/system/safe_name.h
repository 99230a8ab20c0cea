// The one rule for a user name that the appliance writes into the files it
// generates for the SSH server (its passwd and group files, the name of a
// user's key file) and that the administrator's command gives a new user,
// so that a name can never mean anything else there: a field separator, a
// comment, another line, a shell word or a path. (The daemon's secrets take
// what the account store's create takes: the daemon reads no more than a
// name and a password there.)
#ifndef ORBA_APPLIANCE_SYSTEM_SAFE_NAME_H_
#define ORBA_APPLIANCE_SYSTEM_SAFE_NAME_H_

#include <string>

namespace orba_names {

constexpr size_t kMaxSafeNameLength = 32;

// The rule in words, for messages.
extern const char kSafeNameRule[];

// True when name is 1 to 32 characters of A-Z, a-z, 0-9, '.', '_' and '-',
// the first a letter, a digit or '_' (so never "-x", ".", ".." or a hidden
// file's name), not ending in ".lock" (the sidecar of another user's key
// file): the portable user names of POSIX, without a leading '.'.
bool IsSafeName(const std::string& name);

}  // namespace orba_names

#endif  // ORBA_APPLIANCE_SYSTEM_SAFE_NAME_H_
