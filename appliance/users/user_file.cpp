#include "user_file.h"

#include <cctype>
#include <utility>

namespace orba_users {

namespace {

struct KindWord {
  AUTH_TYPE kind;
  const char* word;
};

const KindWord kKindWords[] = {
    {AUTH_TYPE_LOCAL, "local"},
    {AUTH_TYPE_DOMAIN, "domain"},
    {AUTH_TYPE_LDAP, "ldap"},
};

// Digits only, no sign, no leading zero (except "0" itself), at most 2^32-1.
bool ParseCanonicalUid(const std::string& text, unsigned int* uid) {
  if (text.empty() || text.size() > 10) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  *uid = static_cast<unsigned int>(value);
  return true;
}

bool IsBlank(const std::string& line) {
  for (unsigned char c : line) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

const char kUserDatabasePath[] = ORBA_ROOT "/etc/orba/users";

const char* KindName(AUTH_TYPE kind) {
  for (const KindWord& k : kKindWords) {
    if (k.kind == kind) return k.word;
  }
  return "";
}

bool KindFromName(const std::string& word, AUTH_TYPE* kind) {
  for (const KindWord& k : kKindWords) {
    if (word == k.word) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

LineKind ParseUserLine(const std::string& line, User* user) {
  if (IsBlank(line) || line[0] == '#') return LineKind::kIgnored;
  // A record's texts end at a NUL: "ali\0ce" would be answered as "ali".
  if (line.find('\0') != std::string::npos) return LineKind::kMalformed;
  size_t name_end = line.find(':');
  if (name_end == std::string::npos || name_end == 0) return LineKind::kMalformed;
  size_t uid_end = line.find(':', name_end + 1);
  if (uid_end == std::string::npos) return LineKind::kMalformed;
  size_t kind_end = line.find(':', uid_end + 1);
  if (kind_end == std::string::npos) return LineKind::kMalformed;

  User parsed;
  parsed.name = line.substr(0, name_end);
  if (!ParseCanonicalUid(line.substr(name_end + 1, uid_end - name_end - 1), &parsed.uid) ||
      !KindFromName(line.substr(uid_end + 1, kind_end - uid_end - 1), &parsed.kind)) {
    return LineKind::kMalformed;
  }
  parsed.description = line.substr(kind_end + 1);
  *user = std::move(parsed);
  return LineKind::kUser;
}

bool ParseUserTable(const std::string& text, UserTable* table) {
  UserTable parsed;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    User user;
    switch (ParseUserLine(text.substr(start, end - start), &user)) {
      case LineKind::kMalformed:
        return false;
      case LineKind::kIgnored:
        break;
      case LineKind::kUser: {
        size_t index = parsed.users.size();
        if (!parsed.by_name.emplace(user.name, index).second) return false;
        if (!parsed.by_uid.emplace(user.uid, index).second) return false;
        parsed.users.push_back(std::move(user));
        break;
      }
    }
    start = end + 1;
  }
  *table = std::move(parsed);
  return true;
}

bool IsStorableUser(const User& user) {
  return !user.name.empty() && user.name[0] != '#' &&
         user.name.find(':') == std::string::npos && !IsBlank(user.name) &&
         !HasControlCharacter(user.name) && !HasControlCharacter(user.description) &&
         *KindName(user.kind) != '\0';
}

std::string FormatUserLine(const User& user) {
  return user.name + ":" + std::to_string(user.uid) + ":" + KindName(user.kind) + ":" +
         user.description;
}

}  // namespace orba_users
