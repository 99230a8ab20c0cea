// The rsync account store and the daemon's secrets over an account file that
// holds anything (lines of other tools, hand edits, damage), with a fixed
// user database and cipher key, and store operations with arbitrary names
// and passwords in between. Promises checked: a listed account loads by its
// uid and is a user of the database; a password reads back exactly as it was
// set, never cut; a create adds exactly one line for its uid and a second
// create for it fails; the secrets text has one well-formed line per usable
// account and no NUL; removal by kind leaves no line of a doomed user.
#include <fuzzer/FuzzedDataProvider.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "appliance/rsyncd/rsyncd_secrets.h"
#include "fuzz_support.h"
#include "klibc.h"
#include "rsync_account/rsync_account.h"

namespace {

const char kAccounts[] = "usr/orba/etc/rsyncd.account";

struct KnownUser {
  const char* name;
  unsigned int uid;
  AUTH_TYPE kind;
};
const KnownUser kUsers[] = {
    {"admin", 0, AUTH_TYPE_LOCAL},         {"alice", 1000, AUTH_TYPE_LOCAL},
    {"bob", 1001, AUTH_TYPE_DOMAIN},       {"carol", 12, AUTH_TYPE_LDAP},
    {"dave", 123, AUTH_TYPE_LOCAL},        {"max", 4294967295u, AUTH_TYPE_LDAP},
};

const KnownUser* ByUid(unsigned int uid) {
  for (const KnownUser& user : kUsers)
    if (user.uid == uid) return &user;
  return nullptr;
}

int LinesOf(unsigned int uid) {
  const std::string key = std::to_string(uid) + ":";
  int count = 0;
  for (const std::string& line : orba_fuzz::SplitLines(orba_fuzz::GetFile(kAccounts)))
    count += line.compare(0, key.size(), key) == 0;
  return count;
}

void CheckListAndSecrets() {
  std::list<RsyncAccount> accounts;
  FUZZ_CHECK(RsyncAccount::listAll(accounts), "listAll failed on a readable file");
  for (RsyncAccount& account : accounts) {
    const KnownUser* user = ByUid(account.getUid());
    FUZZ_CHECK(user && account.getName() == user->name, "listed account is no user's");
    FUZZ_CHECK(LinesOf(account.getUid()) >= 1, "listed account without a line");
    std::string password;
    if (account.getPassword(password))
      FUZZ_CHECK(password.find('\0') == std::string::npos, "password read back with a NUL");
  }
  std::string secrets;
  int skipped = 0;
  FUZZ_CHECK(orba_services::BuildSecrets(&secrets, &skipped), "BuildSecrets failed");
  FUZZ_CHECK(secrets.find('\0') == std::string::npos, "a NUL in the secrets");
  std::vector<std::string> lines = orba_fuzz::SplitLines(secrets);
  FUZZ_CHECK(secrets.empty() || secrets.back() == '\n', "secrets not ended by a line feed");
  FUZZ_CHECK(lines.size() + static_cast<size_t>(skipped) == accounts.size(),
             "secrets lines and skipped do not add up to the accounts");
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string::npos && colon > 0 &&
                   line.find_first_of("\r") == std::string::npos,
               "a malformed secrets line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orba_fuzz::EnterScratchTree();
  std::string users;
  for (const KnownUser& user : kUsers) {
    const char* kind = user.kind == AUTH_TYPE_LOCAL ? "local"
                       : user.kind == AUTH_TYPE_DOMAIN ? "domain" : "ldap";
    users += std::string(user.name) + ":" + std::to_string(user.uid) + ":" + kind + ":x\n";
  }
  orba_fuzz::PutFile("etc/orba/users", users);
  orba_fuzz::PutFile("etc/orba/cipher.key", "a fixed key of thirty-two bytes.", 0600);
  orba_fuzz::PutFile("etc/orbainfo.conf", "rsync_account=yes\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    orba_fuzz::PutFile(kAccounts, in.ConsumeRandomLengthString(size), 0600);
  } else {
    orba_fuzz::RemoveFile(kAccounts);
  }
  CheckListAndSecrets();
  for (int step = 0; step < 6 && in.remaining_bytes() > 0; ++step) {
    const std::string name = in.ConsumeBool()
                                 ? kUsers[in.ConsumeIntegralInRange<size_t>(0, 5)].name
                                 : in.ConsumeRandomLengthString(12);
    const std::string password = in.ConsumeRandomLengthString(48);
    const KnownUser* user = nullptr;
    for (const KnownUser& known : kUsers)
      if (name == known.name) user = &known;
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {  // create
        const int before = user ? LinesOf(user->uid) : 0;
        RsyncAccount account;
        bool created = account.create(name, password);
        if (created) {
          FUZZ_CHECK(user && before == 0 && LinesOf(user->uid) == 1, "create: not one new line");
          FUZZ_CHECK(password.find_first_of(std::string("\0\r\n", 3)) == std::string::npos,
                     "create took a NUL or a line break");
          std::string back;
          FUZZ_CHECK(account.getPassword(back) && back == password, "create: password differs");
          RsyncAccount again;
          FUZZ_CHECK(!again.create(name, "x") && again.getError() == ERR_ACCOUNT_EXIST,
                     "a second create succeeded");
        } else if (user) {
          FUZZ_CHECK(LinesOf(user->uid) == before, "a failed create changed the lines");
        }
        break;
      }
      case 1: {  // set
        RsyncAccount account;
        if (!account.load(name)) break;
        FUZZ_CHECK(user != nullptr, "an unknown name loaded");
        if (account.setPassword(password)) {
          FUZZ_CHECK(password.find_first_of("\r\n") == std::string::npos,
                     "set took a line break");
          std::string back;
          FUZZ_CHECK(account.getPassword(back) && back == password, "set: password differs");
        }
        break;
      }
      case 2: {  // remove
        RsyncAccount account;
        if (account.load(name) && account.remove())
          FUZZ_CHECK(LinesOf(account.getUid()) == 0, "remove left a line");
        break;
      }
      case 3: {  // remove by kind
        const AUTH_TYPE type = static_cast<AUTH_TYPE>(in.ConsumeIntegralInRange(0, 7));
        if (!RsyncAccount::removeAll(type)) break;
        for (const KnownUser& known : kUsers)
          if ((known.kind & type) != 0)
            FUZZ_CHECK(LinesOf(known.uid) == 0, "removeAll kept a doomed user's line");
        break;
      }
    }
  }
  CheckListAndSecrets();
  return 0;
}
