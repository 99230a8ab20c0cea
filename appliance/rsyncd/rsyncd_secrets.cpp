#include "appliance/rsyncd/rsyncd_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>

#include "appliance/system/file_util.h"
#include "klibc.h"
#include "rsync_account/rsync_account.h"

namespace orba_services {
namespace {

bool AccountsEnabled() {
  char value[16] = {0};
  return KLIBCFileGetKeyValue(ORBA_ROOT "/etc/orbainfo.conf", "rsync_account", value,
                              sizeof value, 0) > 0 &&
         std::strcmp(value, "yes") == 0;
}

bool FitsSecretsLine(const std::string& name, const std::string& password) {
  return !name.empty() && name.find_first_of(":\r\n") == std::string::npos && name[0] != '#' &&
         name[0] != '@' && password.find_first_of("\r\n") == std::string::npos;
}

// A NUL would end the text where the daemon reads it: "\0secret" would let
// in an empty password. Such an account is left out.
bool HoldsNul(const std::string& name, const std::string& password) {
  return name.find('\0') != std::string::npos || password.find('\0') != std::string::npos;
}

void Wipe(std::string* text) {
  volatile char* bytes = &(*text)[0];
  for (size_t i = 0; i < text->size(); ++i) bytes[i] = 0;
  text->clear();
}

}  // namespace

bool BuildSecrets(std::string* text, int* skipped) {
  std::string out;
  *skipped = 0;
  if (AccountsEnabled()) {
    std::list<RsyncAccount> accounts;
    if (!RsyncAccount::listAll(accounts)) return false;
    for (RsyncAccount& account : accounts) {
      std::string password;
      if (!account.getPassword(password) || !FitsSecretsLine(account.getName(), password) ||
          HoldsNul(account.getName(), password)) {
        ++*skipped;
        Wipe(&password);
        continue;
      }
      out += account.getName() + ":" + password + "\n";
      Wipe(&password);
    }
  }
  text->swap(out);
  Wipe(&out);
  return true;
}

bool WriteSecretsFile(const std::string& path, const std::string& text, std::string* error) {
  klibc_internal::FileLock lock;
  if (lock.Acquire(path.c_str()) == 0 &&
      klibc_internal::ReplaceFile(path.c_str(), text, /*new_mode=*/0600, /*force_mode=*/true) == 0)
    return true;
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", KLIBCErrGet());
  *error = "cannot write " + path + " (platform error " + code + ")";
  return false;
}

}  // namespace orba_services
