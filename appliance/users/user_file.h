// The text form of the user database (format in user_db.h): parsing a whole
// file into a table indexed by name and uid, and writing one user as a line.
// Internal to the users library.
#ifndef ORBA_APPLIANCE_USERS_USER_FILE_H_
#define ORBA_APPLIANCE_USERS_USER_FILE_H_

#include <cstddef>
#include <string>
#include <cstdint>
#include <vector>

#include "user_db.h"

namespace orba_users {

// The users of one version of the file, in file order, with an index by name
// and one by uid into `users`. The indexes are open-addressing tables of
// positions in `users`, so a table of any size costs three allocations and
// little more memory than the users themselves.
class UserTable {
 public:
  std::vector<User> users;

  // The user called name, or the one with uid; null when there is none.
  const User* FindName(const std::string& name) const;
  const User* FindUid(unsigned int uid) const;

  // Indexes `users`. False when a name or a uid appears twice.
  bool BuildIndexes();

 private:
  // The user with uid by the index alone.
  const User* ProbeUid(unsigned int uid) const;

  // Positions in `users` plus one (0: an empty slot); at most half full.
  std::vector<uint32_t> by_name_;
  std::vector<uint32_t> by_uid_;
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
