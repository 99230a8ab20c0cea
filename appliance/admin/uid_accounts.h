// The rsync account of a uid, as the administrator's user commands keep it
// with the user: the account file ORBA_ROOT "/usr/orba/etc/rsyncd.account"
// holds one "<uid>:<enciphered password>" line per account, keyed by the
// uid, so a uid that changes hands would hand its password on. Every change
// goes through the system library's keyed line calls (locked, atomic).
#ifndef ORBA_APPLIANCE_ADMIN_UID_ACCOUNTS_H_
#define ORBA_APPLIANCE_ADMIN_UID_ACCOUNTS_H_

namespace orba_admin {

extern const char kAccountFile[];

// 1 when uid has an account line, 0 when it has none (the file missing
// too), -1 when the file cannot be read (last error recorded).
int HasAccountLine(unsigned int uid);

// Deletes uid's account line. 1 when one was deleted, 0 when there was
// none (the file missing too), -1 on failure (last error recorded; the file
// unchanged).
int RemoveAccountLine(unsigned int uid);

// Gives uid from's account line to uid to: adds it under to, then deletes it
// under from. 1 when moved, 0 when from has none, -2 when to has one already
// (nothing changed), -1 on failure (last error recorded; when the add went
// through but the deletion failed, both lines are there: from's is left for
// the next RemoveAccountLine of from).
int MoveAccountLine(unsigned int from, unsigned int to);

}  // namespace orba_admin

#endif  // ORBA_APPLIANCE_ADMIN_UID_ACCOUNTS_H_
