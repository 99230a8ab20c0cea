// The rsync daemon's secrets file, kept up to date with the account store
// before every connection, so that an account created, changed or deleted
// counts from the next connection on.
//
// The file holds the plain passwords (the daemon's challenge-response login
// needs them), so no copy of it is ever left anywhere else: it is written
// through an unnamed temporary file that gets a name only when whole, just
// before it is renamed into place; stop signals wait until it is; and the
// temporary copy that a SIGKILL or a crash between those two steps can leave
// is removed under the file's lock by the next refresh, or when the listener
// starts (RemoveStaleSecretCopies).
#ifndef ORBA_APPLIANCE_RSYNCD_RSYNCD_SECRETS_H_
#define ORBA_APPLIANCE_RSYNCD_RSYNCD_SECRETS_H_

#include <string>

namespace orba_services {

// The secrets text: "name:password\n" for every rsync account when the key
// "rsync_account" of ORBA_ROOT "/etc/orbainfo.conf" is exactly "yes", and
// nothing otherwise (so that nobody logs in). An account whose name or
// password cannot stand in such a line or log in (a ':', a blank or a control
// character in the name, a line break in the password, a name starting with
// '#' or '@', a NUL in either) or whose password cannot be read is left out; *skipped counts
// them. Returns false
// when the accounts cannot be listed.
bool BuildSecrets(std::string* text, int* skipped);

// Replaces the file at path by text atomically, with mode 0600 from the
// first byte on, under the file's lock. Returns false with *error set on
// failure.
bool WriteSecretsFile(const std::string& path, const std::string& text, std::string* error);

struct SecretsRefresh {
  bool rewritten = false;  // false: the file was up to date, nothing was deciphered
  int skipped = 0;         // when rewritten: accounts left out (see BuildSecrets)
};

// Brings the secrets file at path up to date, under its lock. It is rebuilt
// (BuildSecrets, then written as WriteSecretsFile does) only when one of its
// sources changed since its last write: the account file, the user
// database, the cipher key or ORBA_ROOT "/etc/orbainfo.conf" (which holds
// the "rsync_account" switch), or when the file itself was changed or
// removed. A change is told by each file's identity and times (device,
// inode, size, modification and change times), recorded in "<path>.stamp"
// after each write. A source changed in the same tick of the file system's
// clock as the rebuild, or within 20 ms of it, is not trusted to show its
// next change (a second change in that tick could leave all of those as they
// were, however coarse the file system's timestamps), so the next refresh
// rebuilds again. Whether a change is that recent is told by the file's
// change time, which the kernel sets at every change: a modification time
// set ahead (utimensat, a copy from another machine) costs no rebuild, and a
// change time ahead of the clock (a clock stepped back) is trusted until
// the clock comes within 20 ms of it, then rebuilt from once more. So each
// change costs one rebuild, or a few while it is within 20 ms, whatever
// the clocks say. Also removes the temporary copies that interrupted
// writes left. Returns false with *error set when the accounts cannot be
// listed or the file cannot be written; *result tells what was done.
bool RefreshSecretsFile(const std::string& path, SecretsRefresh* result, std::string* error);

// Until when a stamp that records a source whose change time is changed_ns
// can be trusted to change with the source's next change, judged with the
// file system's clock (-1 when unknown) and the system clock now: LLONG_MAX
// when that change's tick is over (any later change is stamped later);
// changed_ns less 20 ms when it lies more than 20 ms ahead of both clocks
// (a later change is stamped earlier until the clock comes near it);
// LLONG_MIN, not at all, otherwise.
long long StampTrustedUntil(long long changed_ns, long long file_system_now_ns, long long now_ns);

// Removes, under the file's lock, the temporary copies of the secrets file
// at path that a writer killed at the wrong moment (or a crash) left beside
// it. Returns how many were removed.
int RemoveStaleSecretCopies(const std::string& path);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_RSYNCD_SECRETS_H_
