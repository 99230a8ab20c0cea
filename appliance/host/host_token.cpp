/*
 * Loads the secret that callers must present, creating it on first use, and compares it with a
 * request's Authorization value. Loading sets up libsodium, makes the file if the path is absent,
 * then opens and checks it the same way whether it was just made or already there. The token
 * handed back therefore comes from the file, not from the generator, which is what makes racing
 * processes end up with the same one. The matching step keeps no state and works on the text the
 * caller passes in.
 */
#include "appliance/host/host_token.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "appliance/host/host_files.h"
#include "appliance/system/file_util.h"

namespace orba_host {

const char kTokenPath[] = ORBA_ROOT "/etc/orba/host.token";

namespace {

const size_t kTokenBytes = 32;
const size_t kTokenHexLength = kTokenBytes * 2;
const char kBearerPrefix[] = "Bearer ";

// Upper-case digits pass too, though NewTokenText writes lower case. A trailing carriage return
// makes 65 characters and is refused.
bool IsTokenText(const std::string& text) {
  if (text.size() != kTokenHexLength) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Needs sodium_init to have run, which LoadOrCreateToken sees to. The hex buffer has one extra
// byte for the NUL that sodium_bin2hex appends.
std::string NewTokenText() {
  unsigned char bytes[kTokenBytes];
  randombytes_buf(bytes, sizeof bytes);
  char hex[kTokenHexLength + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  std::string text(hex);
  sodium_memzero(hex, sizeof hex);
  return text;
}

// Writes a fresh token to a private temporary file beside path and links it
// into place: link() fails with EEXIST if another process got there first,
// and no reader ever sees a half-written token.
bool CreateTokenFile(const std::string& path, std::string* error) {
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(&temp[0]);  // mode 0600
  if (fd < 0) {
    *error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text = NewTokenText() + "\n";
  // Synced before the link, so the final name is not given to data that has yet to reach the disk.
  bool written = WriteAll(fd, text) && fsync(fd) == 0;
  sodium_memzero(&text[0], text.size());
  int saved = errno;
  close(fd);
  bool linked = written && link(temp.c_str(), path.c_str()) == 0;
  if (written && !linked) saved = errno;
  unlink(temp.c_str());
  // Losing the race counts as success: the caller goes on to open and check the winner's file.
  if (linked || saved == EEXIST) return true;
  *error = "cannot write " + path + ": " + std::strerror(saved);
  return false;
}

}  // namespace

bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error) {
  if (sodium_init() < 0) {
    *error = "libsodium failed to initialise";
    return false;
  }
  if (!MakeParentDirs(path, /* leaf_mode= */ 0755, error)) return false;
  struct stat st;
  // lstat sees a dangling symbolic link as present, so none is created over it and the open below
  // refuses it.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (!CreateTokenFile(path, error)) return false;
  }
  // Never through a link, and only this user's own private file: a token
  // that someone else wrote or can read is no secret.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot read " + path + ": " +
             (errno == ELOOP ? std::string("it is a symbolic link, which is never followed")
                             : std::strerror(errno));
    return false;
  }
  std::string content;
  // Checks the open descriptor, not the path, so the file examined is the one read even if the
  // name is replaced meanwhile.
  int err = fstat(fd, &st) != 0 ? errno : 0;
  if (err == 0 && !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is no regular file; remove it to get a new token";
    return false;
  }
  if (err == 0 && st.st_uid != geteuid()) {
    close(fd);
    *error = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this host's "
             "user (uid " + std::to_string(geteuid()) + "), so it is not taken as the token: "
             "remove it to get a new one";
    return false;
  }
  // Mode 0640 leaves 040 under this mask and is refused; 0600 and 0400 leave 0.
  if (err == 0 && (st.st_mode & 077) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = path + " (mode " + mode + ") can be read or changed by others, so it is not taken "
             "as the token: remove it to get a new one (or chmod 600 it, if nobody read it)";
    return false;
  }
  if (err == 0) err = klibc_internal::ReadOpenFile(fd, &content);
  close(fd);
  if (err != 0) {
    *error = "cannot read " + path + ": " + std::strerror(err);
    return false;
  }
  // Without a newline, find gives npos and the whole content is taken; anything after the first
  // line is ignored.
  std::string line = content.substr(0, content.find('\n'));
  sodium_memzero(&content[0], content.size());
  if (!IsTokenText(line)) {
    *error = path + " does not hold a token (64 hex digits); remove it to get a new one";
    return false;
  }
  *token = line;
  return true;
}

bool AuthorizationMatches(const std::string& header_value, const std::string& token) {
  const size_t prefix = sizeof kBearerPrefix - 1;
  // With 64 digits the header must be 7 + 64 = 71 characters. An empty token is refused first, or
  // a bare prefix would match it.
  if (token.empty() || header_value.size() != prefix + token.size()) return false;
  if (header_value.compare(0, prefix, kBearerPrefix) != 0) return false;
  return sodium_memcmp(header_value.data() + prefix, token.data(), token.size()) == 0;
}

}  // namespace orba_host
