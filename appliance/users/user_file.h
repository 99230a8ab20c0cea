// The text form of the user database (format in user_db.h): parsing a whole
// file into a table indexed by name and uid, and writing one user as a line.
// Internal to the users library.
#ifndef ORBA_APPLIANCE_USERS_USER_FILE_H_
#define ORBA_APPLIANCE_USERS_USER_FILE_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "user_db.h"

namespace orba_users {

// The users of one version of the file, in file order, with an index by name
// and one by uid into `users`.
struct UserTable {
  std::vector<User> users;
  std::unordered_map<std::string, size_t> by_name;
  std::unordered_map<unsigned int, size_t> by_uid;
};

enum class LineKind { kUser, kIgnored, kMalformed };

// Judges one line (without its line feed); fills *user for kUser only.
LineKind ParseUserLine(const std::string& line, User* user);

// Parses a whole file. On success replaces *table and returns true; returns
// false, leaving *table as it was, when a line is malformed or a name or a
// uid appears twice.
bool ParseUserTable(const std::string& text, UserTable* table);

// True when user can be stored as one line that reads back as the same user:
// a non-empty name without ':' that does not start with '#', no control
// character in name or description, a known kind.
bool IsStorableUser(const User& user);

// The user's line, without a line feed. Only for a storable user.
std::string FormatUserLine(const User& user);

}  // namespace orba_users

#endif  // ORBA_APPLIANCE_USERS_USER_FILE_H_
