// The user database file (etc/orba/users), whatever it holds, against a
// model written from its documented format: a well-formed file answers every
// lookup by name and by uid with exactly the line's fields (a name or
// description is never cut), and lists its users in file order; any broken
// rule makes every lookup fail with KLIBC_ERR_USER_DB rather than guess.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appliance/users/user_db.h"
#include "fuzz_support.h"
#include "klibc.h"
#include "orba_user.h"

namespace {

const char kFile[] = "etc/orba/users";

// The uid is wider than 32 bits so that a ten-digit number too large for a uid can be held and
// then refused.
struct ModelUser {
  std::string name;
  unsigned long long uid;
  AUTH_TYPE kind;
  std::string description;
};

bool Blank(const std::string& line) {
  // isspace needs an unsigned char value; a negative char would be undefined behaviour.
  for (unsigned char c : line)
    if (!std::isspace(c)) return false;
  return true;
}

// Takes the one decimal spelling of a 32-bit uid: "0" and "4294967295" pass, "007" and
// "4294967296" do not. The limit of ten digits keeps the sum far below 64-bit overflow. After a
// false answer *uid may hold a partial number.
bool CanonicalUid(const std::string& text, unsigned long long* uid) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  *uid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *uid = *uid * 10 + static_cast<unsigned>(c - '0');
  }
  return *uid <= 0xFFFFFFFFull;
}

// The users of a well-formed file, or false. A NUL cannot stand in a name or
// a description (a record's texts end at it), so it breaks the file too.
bool Model(const std::string& content, std::vector<ModelUser>* users) {
  std::set<std::string> names;
  std::set<unsigned long long> uids;
  for (const std::string& line : orba_fuzz::SplitLines(content)) {
    // Blank also covers the empty line, so line[0] exists here. Only a '#' in the first column
    // makes a comment; " # x" is read as a user line and breaks the file for want of colons.
    if (Blank(line) || line[0] == '#') continue;
    // Only the first three colons separate fields, so "ann:1000:local:a:b" has the description
    // "a:b". The description may be empty, the name may not.
    size_t a = line.find(':');
    if (a == std::string::npos || a == 0) return false;
    size_t b = line.find(':', a + 1);
    if (b == std::string::npos) return false;
    size_t c = line.find(':', b + 1);
    if (c == std::string::npos) return false;
    ModelUser user;
    user.name = line.substr(0, a);
    if (!CanonicalUid(line.substr(a + 1, b - a - 1), &user.uid)) return false;
    const std::string kind = line.substr(b + 1, c - b - 1);
    if (kind == "local") user.kind = AUTH_TYPE_LOCAL;
    else if (kind == "domain") user.kind = AUTH_TYPE_DOMAIN;
    else if (kind == "ldap") user.kind = AUTH_TYPE_LDAP;
    else return false;
    user.description = line.substr(c + 1);
    if (user.name.find('\0') != std::string::npos ||
        user.description.find('\0') != std::string::npos)
      return false;
    // A name or uid seen before breaks the whole file; neither the first nor the last line wins.
    if (!names.insert(user.name).second || !uids.insert(user.uid).second) return false;
    // Users gathered before a broken line stay in the vector, so it means something only when the
    // answer is true.
    users->push_back(user);
  }
  // A file that is empty or holds only blank and '#' lines ends here: well formed, with no users.
  return true;
}

void ExpectRecord(PORBA_USER record, const ModelUser& user, const char* how) {
  FUZZ_CHECK(record && record->szName && record->szDesc, std::string(how) + ": no record");
  FUZZ_CHECK(record->szName == user.name, std::string(how) + ": wrong name");
  FUZZ_CHECK(record->uid == user.uid, std::string(how) + ": wrong uid");
  FUZZ_CHECK(record->szDesc == user.description, std::string(how) + ": wrong description");
  FUZZ_CHECK(record->authType == user.kind, std::string(how) + ": wrong kind");
}

}  // namespace

ORBA_FUZZ_INITIALIZE_IN_SCRATCH_TREE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The name and uid to ask for are drawn first, because the file then takes all the bytes that
  // remain.
  const std::string asked = in.ConsumeRandomLengthString(16);
  const unsigned int asked_uid = in.ConsumeIntegral<unsigned int>();
  const std::string content = in.ConsumeRemainingBytesAsString();
  orba_fuzz::PutFile(kFile, content);
  std::vector<ModelUser> users;
  const bool well_formed = Model(content, &users);

  // One record serves all the lookups: each call gets the pointer the last one left, and a single
  // free at the end releases it.
  PORBA_USER record = nullptr;
  std::vector<orba_users::User> listed;
  const int list_result = orba_users::ListUsers(&listed);
  if (!well_formed) {
    FUZZ_CHECK(list_result < 0 && KLIBCErrGet() == KLIBC_ERR_USER_DB, "malformed file listed");
    // A name with a NUL would reach the library cut short and ask for another user, so it is not
    // asked.
    if (!asked.empty() && asked.find('\0') == std::string::npos) {
      FUZZ_CHECK(ORBAUserGet(asked.c_str(), &record) < 0 && KLIBCErrGet() == KLIBC_ERR_USER_DB,
                 "a malformed file answered a lookup by name");
    }
    FUZZ_CHECK(ORBAUserGetByUID(asked_uid, &record) < 0 && KLIBCErrGet() == KLIBC_ERR_USER_DB,
               "a malformed file answered a lookup by uid");
    FUZZ_CHECK(record == nullptr, "a failed lookup left a record");
    return 0;
  }
  // The count is checked first, which keeps listed[i] in range in the loop below.
  FUZZ_CHECK(list_result == 0 && listed.size() == users.size(), "ListUsers: count");
  // The maps point into users, which must not grow or move from here on.
  std::map<std::string, const ModelUser*> by_name;
  std::map<unsigned long long, const ModelUser*> by_uid;
  for (size_t i = 0; i < users.size(); ++i) {
    const ModelUser& user = users[i];
    FUZZ_CHECK(listed[i].name == user.name && listed[i].uid == user.uid &&
                   listed[i].kind == user.kind && listed[i].description == user.description,
               "ListUsers: wrong user or order");
    by_name[user.name] = &user;
    by_uid[user.uid] = &user;
    FUZZ_CHECK(ORBAUserGet(user.name.c_str(), &record) == 0, "lookup by name failed");
    ExpectRecord(record, user, "by name");
    // The cast loses nothing, since CanonicalUid let no uid above 0xFFFFFFFF through.
    FUZZ_CHECK(ORBAUserGetByUID(static_cast<unsigned int>(user.uid), &record) == 0,
               "lookup by uid failed");
    ExpectRecord(record, user, "by uid");
  }
  if (!asked.empty() && asked.find('\0') == std::string::npos) {
    int r = ORBAUserGet(asked.c_str(), &record);
    if (by_name.count(asked)) {
      FUZZ_CHECK(r == 0, "asked name not found");
      ExpectRecord(record, *by_name[asked], "asked name");
    } else {
      // The record may still hold the user of an earlier lookup, so this also checks that a failed
      // lookup resets it to null.
      FUZZ_CHECK(r < 0 && KLIBCErrGet() == KLIBC_ERR_NO_USER && !record, "unknown name found");
    }
  }
  // The uid drawn from the input needs no filter as the name does: every unsigned value is a
  // proper question, and the model decides between a match and KLIBC_ERR_NO_USER.
  int r = ORBAUserGetByUID(asked_uid, &record);
  if (by_uid.count(asked_uid)) {
    FUZZ_CHECK(r == 0, "asked uid not found");
    ExpectRecord(record, *by_uid[asked_uid], "asked uid");
  } else {
    FUZZ_CHECK(r < 0 && KLIBCErrGet() == KLIBC_ERR_NO_USER && !record, "unknown uid found");
  }
  ORBAUserFree(record);
  return 0;
}
