// The rsync daemon's secrets file, refreshed from the account store before
// every connection, so that an account created, changed or deleted counts
// from the next connection on.
#ifndef ORBA_APPLIANCE_RSYNCD_RSYNCD_SECRETS_H_
#define ORBA_APPLIANCE_RSYNCD_RSYNCD_SECRETS_H_

#include <string>

namespace orba_services {

// The secrets text: "name:password\n" for every rsync account when the key
// "rsync_account" of ORBA_ROOT "/etc/orbainfo.conf" is exactly "yes", and
// nothing otherwise (so that nobody logs in). An account whose name or
// password cannot stand in such a line (a ':' or a line break in the name, a
// line break in the password, a name starting with '#' or '@', a NUL in
// either) or whose password cannot be read is left out; *skipped counts
// them. Returns false
// when the accounts cannot be listed.
bool BuildSecrets(std::string* text, int* skipped);

// Replaces the file at path by text atomically, with mode 0600 from the
// first byte on. Returns false with *error set on failure.
bool WriteSecretsFile(const std::string& path, const std::string& text, std::string* error);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_RSYNCD_SECRETS_H_
