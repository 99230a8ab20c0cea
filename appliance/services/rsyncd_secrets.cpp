/*
 * Turns the rsync accounts into name:password lines and stores such text in a file. BuildSecrets
 * gathers the lines in memory and counts the accounts it has to leave out; WriteSecretsFile fills
 * a temporary file and renames it over the target, so a reader finds either the old or the new
 * content.
 */
#include "appliance/services/rsyncd_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>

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

// A colon would end the name early, a line break would begin another entry, and rsync reads a
// leading # as a comment and @ as a group.
bool FitsSecretsLine(const std::string& name, const std::string& password) {
  return !name.empty() && name.find_first_of(":\r\n") == std::string::npos && name[0] != '#' &&
         name[0] != '@' && password.find_first_of("\r\n") == std::string::npos;
}

void Wipe(std::string* text) {
  // Writes through volatile are kept even though the text is cleared right after.
  volatile char* bytes = &(*text)[0];
  for (size_t i = 0; i < text->size(); ++i) bytes[i] = 0;
  text->clear();
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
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
      if (!account.getPassword(password) || !FitsSecretsLine(account.getName(), password)) {
        ++*skipped;
        Wipe(&password);
        continue;
      }
      out += account.getName() + ":" + password + "\n";
      Wipe(&password);
    }
  }
  text->swap(out);
  // After the swap, out holds the caller's previous text, which may contain passwords.
  Wipe(&out);
  return true;
}

bool WriteSecretsFile(const std::string& path, const std::string& text, std::string* error) {
  // Same directory as path, because rename cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(&temp[0]);  // created 0600
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  if (ok) err = errno;
  ::unlink(temp.c_str());
  *error = "cannot write " + path + ": " + std::strerror(err);
  return false;
}

}  // namespace orba_services
