/*
 * Reads, deletes and re-keys single lines of the rsync account file through the system library's
 * keyed line calls. Reading and deleting fold the library's result into 1, 0 or -1, and a missing
 * file counts as no line. A move reads the old line, adds a copy under the new key and only then
 * deletes the old one, so a failure in between does not lose the password.
 */
#include "appliance/admin/uid_accounts.h"

#include <string>

#include "klibc.h"

namespace orba_admin {

const char kAccountFile[] = ORBA_ROOT "/usr/orba/etc/rsyncd.account";

namespace {

// The colon closes the key: the prefix "102:" cannot match the line of uid 1024, as "102" alone
// would.
std::string KeyOf(unsigned int uid) { return std::to_string(uid) + ":"; }

// uid's line without its line feed into *line: 1, 0 when none, -1 on failure.
int ReadAccountLine(unsigned int uid, std::string* line) {
  char buffer[4096];
  int found = KLIBCFileGetLine(kAccountFile, KeyOf(uid).c_str(), buffer, sizeof buffer,
                               KLIBC_LINE_MATCH_PREFIX);
  if (found > 0) {
    line->assign(buffer, static_cast<size_t>(found));
    return 1;
  }
  if (found == 0 || KLIBCErrGet() == KLIBC_ERR_NO_FILE) return 0;
  return -1;
}

}  // namespace

int HasAccountLine(unsigned int uid) {
  std::string line;
  return ReadAccountLine(uid, &line);
}

int RemoveAccountLine(unsigned int uid) {
  int removed = KLIBCFileSetLine(kAccountFile, KeyOf(uid).c_str(), nullptr,
                                 KLIBC_LINE_MATCH_PREFIX);
  if (removed > 0) return 1;
  if (removed == 0 || KLIBCErrGet() == KLIBC_ERR_NO_FILE) return 0;
  return -1;
}

int MoveAccountLine(unsigned int from, unsigned int to) {
  if (from == to) return HasAccountLine(from);
  std::string line;
  int found = ReadAccountLine(from, &line);
  if (found <= 0) return found;
  const std::string key = KeyOf(to);
  // Only the key changes: "1026:abc" moved to 1030 becomes "1030:abc".
  const std::string moved = key + line.substr(KeyOf(from).size());
  // Added under its key: refused, under the file's lock, while to has a line.
  int added = KLIBCFileAddLine(kAccountFile, key.c_str(), moved.c_str(), KLIBC_LINE_APPEND);
  if (added == 0) return -2;
  if (added < 0) return -1;
  return RemoveAccountLine(from) < 0 ? -1 : 1;
}

}  // namespace orba_admin
