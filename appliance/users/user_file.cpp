#include "user_file.h"

#include <cctype>
#include <functional>
#include <new>
#include <string_view>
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
bool ParseCanonicalUid(std::string_view text, unsigned int* uid) {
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

bool IsBlank(std::string_view line) {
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

size_t NameHash(const std::string& name) { return std::hash<std::string>()(name); }
size_t UidHash(unsigned int uid) {
  return static_cast<size_t>(uid) * 0x9E3779B97F4A7C15ull >> 16;  // spreads dense uids
}

}  // namespace

const char kUserDatabasePath[] = ORBA_ROOT "/etc/orba/users";

const char* KindName(AUTH_TYPE kind) {
  for (const KindWord& k : kKindWords) {
    if (k.kind == kind) return k.word;
  }
  return "";
}

namespace {

bool KindFromWord(std::string_view word, AUTH_TYPE* kind) {
  for (const KindWord& k : kKindWords) {
    if (word == k.word) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

// ParseUserLine over a view of the line: only the name and the description
// are copied out.
LineKind ParseLine(std::string_view line, User* user) {
  if (IsBlank(line) || line[0] == '#') return LineKind::kIgnored;
  // A record's texts end at a NUL: "ali\0ce" would be answered as "ali".
  if (line.find('\0') != std::string::npos) return LineKind::kMalformed;
  size_t name_end = line.find(':');
  if (name_end == std::string_view::npos || name_end == 0) return LineKind::kMalformed;
  size_t uid_end = line.find(':', name_end + 1);
  if (uid_end == std::string_view::npos) return LineKind::kMalformed;
  size_t kind_end = line.find(':', uid_end + 1);
  if (kind_end == std::string_view::npos) return LineKind::kMalformed;

  unsigned int uid = 0;
  AUTH_TYPE kind = AUTH_TYPE_NONE;
  if (!ParseCanonicalUid(line.substr(name_end + 1, uid_end - name_end - 1), &uid) ||
      !KindFromWord(line.substr(uid_end + 1, kind_end - uid_end - 1), &kind)) {
    return LineKind::kMalformed;
  }
  user->name.assign(line.data(), name_end);
  user->uid = uid;
  user->kind = kind;
  user->description.assign(line.substr(kind_end + 1));
  return LineKind::kUser;
}

}  // namespace

bool KindFromName(const std::string& word, AUTH_TYPE* kind) { return KindFromWord(word, kind); }

LineKind ParseUserLine(const std::string& line, User* user) {
  User parsed;
  LineKind found = ParseLine(line, &parsed);
  if (found == LineKind::kUser) *user = std::move(parsed);
  return found;
}

const User* UserTable::FindName(const std::string& name) const {
  if (by_name_.empty()) return nullptr;
  const size_t mask = by_name_.size() - 1;
  for (size_t at = NameHash(name) & mask; by_name_[at] != 0; at = (at + 1) & mask) {
    const User& user = users[by_name_[at] - 1];
    if (user.name == name) return &user;
  }
  return nullptr;
}

// Lookups by uid made in the order of the file (a listing of accounts kept
// in uid order beside users kept in it) find their user right after the one
// found last on this thread, without a probe: at tens of thousands of users
// the index's random slots are each a cache miss. Uids are unique in a
// table, so a user next in line with the uid is the one the index gives.
const User* UserTable::FindUid(unsigned int uid) const {
  if (by_uid_.empty()) return nullptr;
  thread_local const UserTable* last_table = nullptr;
  thread_local size_t last_user = 0;
  if (last_table == this && last_user + 1 < users.size() && users[last_user + 1].uid == uid) {
    return &users[++last_user];
  }
  const User* user = ProbeUid(uid);
  if (user != nullptr) {
    last_table = this;
    last_user = static_cast<size_t>(user - users.data());
  }
  return user;
}

const User* UserTable::ProbeUid(unsigned int uid) const {
  if (by_uid_.empty()) return nullptr;
  const size_t mask = by_uid_.size() - 1;
  for (size_t at = UidHash(uid) & mask; by_uid_[at] != 0; at = (at + 1) & mask) {
    const User& user = users[by_uid_[at] - 1];
    if (user.uid == uid) return &user;
  }
  return nullptr;
}

bool UserTable::BuildIndexes() {
  if (users.size() >= UINT32_MAX / 2) throw std::bad_alloc();
  size_t capacity = 16;
  while (capacity < 2 * users.size()) capacity *= 2;
  by_name_.assign(capacity, 0);
  by_uid_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < users.size(); ++i) {
    const User& user = users[i];
    // Probed, not found: the table is not whole yet.
    if (FindName(user.name) != nullptr || ProbeUid(user.uid) != nullptr) return false;
    size_t at = NameHash(user.name) & mask;
    while (by_name_[at] != 0) at = (at + 1) & mask;
    by_name_[at] = static_cast<uint32_t>(i + 1);
    at = UidHash(user.uid) & mask;
    while (by_uid_[at] != 0) at = (at + 1) & mask;
    by_uid_[at] = static_cast<uint32_t>(i + 1);
  }
  return true;
}

bool ParseUserTable(const std::string& text, UserTable* table) {
  UserTable parsed;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    User user;
    switch (ParseLine(std::string_view(text).substr(start, end - start), &user)) {
      case LineKind::kMalformed:
        return false;
      case LineKind::kIgnored:
        break;
      case LineKind::kUser:
        parsed.users.push_back(std::move(user));
        break;
    }
    start = end + 1;
  }
  parsed.users.shrink_to_fit();
  if (!parsed.BuildIndexes()) return false;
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
