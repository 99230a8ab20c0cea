// The sandbox appliance's user database as tools and tests edit it.
//
// The database is the text file ORBA_ROOT "/etc/orba/users", one user per
// line:
//
//   name:uid:kind:description
//
// name is not empty and holds no ':'; uid is decimal without sign or leading
// zeros (0 to 4294967295); kind is one of "local", "domain", "ldap"; the
// description is the rest of the line and may be empty or hold ':'. Blank
// lines and lines starting with '#' are ignored (and kept by every change).
// Names and uids are unique. A file that breaks any of these rules cannot be
// read as a whole: lookups fail with KLIBC_ERR_USER_DB rather than guess.
//
// Every change rewrites the file atomically (a temporary file in the same
// folder, then rename) while holding an advisory lock on
// ORBA_ROOT "/etc/orba/users.lock", so concurrent editors never lose each
// other's change and readers see the old file or the new one. All functions
// are safe for concurrent use. Each returns 0 on success; on failure it
// returns -1, leaves the file as it was and sets the system library's
// last-error record (klibc.h).
#ifndef ORBA_APPLIANCE_USERS_USER_DB_H_
#define ORBA_APPLIANCE_USERS_USER_DB_H_

#include <string>
#include <vector>

#include "orba_user.h"

namespace orba_users {

extern const char kUserDatabasePath[];

struct User {
  std::string name;
  unsigned int uid = 0;
  AUTH_TYPE kind = AUTH_TYPE_LOCAL;  // exactly one AUTH_TYPE bit
  std::string description;
};

// The kind's word in the file ("local", "domain", "ldap"), or "" for a value
// that is not exactly one known kind.
const char* KindName(AUTH_TYPE kind);
// Sets *kind from its word; false (and *kind untouched) for any other text.
bool KindFromName(const std::string& word, AUTH_TYPE* kind);

// Adds user, creating the database (mode 0644) when missing; its folder must
// exist (KLIBC_ERR_NO_FILE otherwise). Fails with KLIBC_ERR_BAD_PARAMETER for
// a name or description that the format cannot hold, KLIBC_ERR_EXISTS when
// the name or the uid is taken, KLIBC_ERR_USER_DB when the file is malformed.
int AddUser(const User& user);

// Replaces the user called name by updated (which may rename the user or
// change the uid). KLIBC_ERR_NO_USER when there is no such user; the other
// failures as AddUser.
int ChangeUser(const std::string& name, const User& updated);

// Removes the user called name. KLIBC_ERR_NO_USER when there is no such user,
// KLIBC_ERR_USER_DB when the file is missing or malformed.
int RemoveUser(const std::string& name);

// Replaces *users by the users of the database in file order.
// KLIBC_ERR_USER_DB when the file is missing or malformed.
int ListUsers(std::vector<User>* users);

}  // namespace orba_users

#endif  // ORBA_APPLIANCE_USERS_USER_DB_H_
