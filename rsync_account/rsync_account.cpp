// The rsync account store. Every diagnostic names this file and its line
// ("rsync_account.cpp:<line> ..."), through the module's log helpers.
#include "rsync_account/rsync_account.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "common/module_log.h"
#include "klibc.h"
#include "orba_user.h"

// The library's refusal of a second line of one key reads as "the account
// exists": create answers the same whichever writer came first.
static_assert(static_cast<int>(KLIBC_ERR_LINE_EXISTS) == ERR_ACCOUNT_EXIST,
              "a keyed add refused for an existing line is ERR_ACCOUNT_EXIST");

namespace {

const char kAccountFile[] = ORBA_ROOT "/usr/orba/etc/rsyncd.account";

// The system library's matching mode: a line matches when it begins with the key.
constexpr int kMatchPrefix = 2;
constexpr int kAppend = 0x200;
// A keyed read offers the library this many bytes of a kLineBufferSize buffer.
constexpr int kLineBufferSize = 4096;
constexpr int kLineCapacity = 4095;
// The cipher's buffers: kCipherCapacity of kCipherBufferSize bytes are offered.
constexpr int kCipherBufferSize = 772;
constexpr int kCipherCapacity = 769;
constexpr int kListSize = 1024;

int lastPlatformError() { return static_cast<int>(KLIBCErrGet()); }

bool accountFileExists() { return KLIBCFileExist(kAccountFile) != 0; }

// Releases the list it holds when it goes, on every path.
struct ListHolder {
  PSZLIST list = nullptr;
  ~ListHolder() { KLIBCSzListFree(list); }
};

// Releases the record left in its slot when it goes, on every path (null
// included, as the lookups through one slot leave it).
struct UserSlot {
  PORBA_USER record = nullptr;
  ~UserSlot() { ORBAUserFree(record); }
};

// The uid in decimal: no sign, no leading zeros, "0" for 0.
std::string uidToString(unsigned int uid) { return std::to_string(uid); }

std::string keyOf(const std::string& uidText) { return uidText + ":"; }

// Splits an account line at its first ':' into the uid text and its value
// as strtoul reads it in base 10. False for a line without ':', one that
// starts with ':', or one whose uid text strtoul does not consume wholly.
// Also false for a number beyond 32 bits: cut to a uid, it would stand for
// another user's account (4294967296 would read as uid 0).
bool parseLineUid(const char* line, std::string& uidText, unsigned int& uid) {
  const char* colon = std::strchr(line, ':');
  if (colon == nullptr || colon == line) return false;
  std::string text(line, static_cast<size_t>(colon - line));
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size()) return false;
  if (value > std::numeric_limits<unsigned int>::max()) return false;
  uidText = text;
  uid = static_cast<unsigned int>(value);
  return true;
}

// Owns a record that a lookup returned; releases it when it goes.
using UserRecord = std::unique_ptr<ORBA_USER, decltype(&ORBAUserFree)>;

bool getInfoByName(const std::string& name, unsigned int& uid, std::string& desc, int& error) {
  PORBA_USER record = nullptr;
  if (ORBAUserGet(name.c_str(), &record) < 0) {
    MODULE_LOG_PLATFORM(LOG_ERR, "Failed to ORBAUserGet() with name (%s). ", name.c_str());
    error = lastPlatformError();
    return false;
  }
  UserRecord user(record, ORBAUserFree);
  uid = user->uid;
  desc = user->szDesc != nullptr ? user->szDesc : "";
  return true;
}

bool getInfoByUid(unsigned int uid, std::string& name, std::string& desc, int& error) {
  PORBA_USER record = nullptr;
  if (ORBAUserGetByUID(uid, &record) < 0) {
    MODULE_LOG_PLATFORM(LOG_ERR, "Failed to ORBAUserGetByUid() with uid (%s). ",
                        uidToString(uid).c_str());
    error = lastPlatformError();
    return false;
  }
  UserRecord user(record, ORBAUserFree);
  name = user->szName != nullptr ? user->szName : "";
  desc = user->szDesc != nullptr ? user->szDesc : "";
  return true;
}

// Whether the file has a line for uid. The caller has checked that the file
// exists; exists changes only on success.
bool isAccountExist(unsigned int uid, bool& exists, int& error) {
  char buffer[kLineBufferSize];
  buffer[0] = '\0';  // only the answer counts; the line read is not used
  std::string key = keyOf(uidToString(uid));
  int found = KLIBCFileGetLine(kAccountFile, key.c_str(), buffer, kLineCapacity, kMatchPrefix);
  if (found < 0) {
    MODULE_LOG_PLATFORM(LOG_ERR, "Failed to KLIBCFileGetLine() with key (%s) for file (%s). ",
                        key.c_str(), kAccountFile);
    error = lastPlatformError();
    return false;
  }
  exists = found > 0;
  return true;
}

// The stored form of plain: the Base64 text of its enciphered bytes.
// encoded changes only on success.
bool encrypt(const std::string& plain, std::string& encoded) {
  unsigned char buffer[kCipherBufferSize];
  int length = kCipherCapacity;
  if (plain.size() > static_cast<size_t>(INT_MAX) ||
      KLIBCCryptBufEncrypt(plain.data(), static_cast<int>(plain.size()), buffer, &length) < 0) {
    MODULE_LOG(LOG_ERR, "Failed to KLIBCCryptBufEncrypt().");
    return false;
  }
  const char* text = KLIBCBase64SzEncodeBuffer(buffer, length);
  if (text == nullptr) {
    MODULE_LOG(LOG_ERR, "Failed to KLIBCBase64SzEncodeBuffer().");
    return false;
  }
  encoded = text;
  return true;
}

// The inverse of encrypt. plain changes only on success.
bool decrypt(const std::string& encoded, std::string& plain) {
  int n = static_cast<int>(encoded.size());
  int length = n;
  unsigned char* bytes = static_cast<unsigned char*>(std::calloc(encoded.size() + 1, 1));
  if (bytes == nullptr || KLIBCBase64Decode(encoded.c_str(), n, bytes, &length) == 0) {
    MODULE_LOG(LOG_ERR, "Failed to KLIBCBase64Decode().");
    std::free(bytes);
    return false;
  }
  char output[kCipherBufferSize];
  int capacity = kCipherCapacity;
  if (KLIBCCryptBufDecrypt(bytes, length, output, &capacity) < 0) {
    MODULE_LOG(LOG_ERR, "Failed to KLIBCCryptBufDecrypt().");
    std::free(bytes);
    return false;
  }
  std::free(bytes);
  // A stored password that holds a NUL would read back cut at it; it fails
  // instead, so nobody logs in with the cut text.
  if (static_cast<size_t>(capacity) != strnlen(output, sizeof output)) {
    MODULE_LOG(LOG_ERR, "Failed to KLIBCCryptBufDecrypt(): the password holds a NUL.");
    return false;
  }
  plain.assign(output, static_cast<size_t>(capacity));
  return true;
}

// Deletes every line that begins with key; the result of the library call.
int deleteLine(const std::string& key) {
  return KLIBCFileSetLine(kAccountFile, key.c_str(), /*line=*/nullptr, kMatchPrefix);
}

void logSetLineFailure(const std::string& key) {
  MODULE_LOG_PLATFORM(LOG_ERR, "Failed to KLIBCFileSetLine() with key (%s) for file (%s). ",
                      key.c_str(), kAccountFile);
}

// Reads every line of the account file, once, into a new list that lines
// owns (and releases on every path); logs a failure.
bool readAccountLines(ListHolder& lines) {
  lines.list = KLIBCSzListAlloc(kListSize);
  if (lines.list == nullptr) {
    MODULE_LOG_PLATFORM(LOG_ERR, "Failed to KLIBCSzListAlloc() ");
    return false;
  }
  if (KLIBCFileReadLines(kAccountFile, &lines.list) < 0) {
    MODULE_LOG_PLATFORM(LOG_ERR, "Failed to KLIBCFileReadLines() for file (%s). ", kAccountFile);
    return false;
  }
  return true;
}

// True when text holds a NUL. The platform's interfaces take texts that end
// at their first NUL, so such a text would reach them cut: "alice\0mallory"
// as alice's name, "\0secret" as an empty password.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// True when name is not empty and holds no NUL; otherwise logs it and sets
// error to ERR_ACCOUNT_BAD_PARAMETER.
bool requireName(const std::string& name, int& error) {
  if (!name.empty() && !holdsNul(name)) return true;
  MODULE_LOG(LOG_ERR, "Bad Parameter.");
  error = ERR_ACCOUNT_BAD_PARAMETER;
  return false;
}

// True when password holds no NUL (it would be stored whole but read back
// cut at the NUL) and no line break (the rsync daemon reads its passwords
// from a file of lines, so such a password can never log in); otherwise logs
// it and sets error to ERR_ACCOUNT_BAD_PARAMETER.
bool requirePassword(const std::string& password, int& error) {
  if (!holdsNul(password) && password.find_first_of("\r\n") == std::string::npos) return true;
  MODULE_LOG(LOG_ERR, "Bad Parameter.");
  error = ERR_ACCOUNT_BAD_PARAMETER;
  return false;
}

// True when the rsync daemon can log name in: its secrets file holds
// "name:password" lines, where a ':' ends the name, a line break ends the
// line, a leading '#' makes a comment and a leading '@' a group; the client
// sends "name response" in one line, so a blank ends the name there. Control
// characters are refused with the line breaks. Otherwise logs it and sets
// error to ERR_ACCOUNT_BAD_PARAMETER.
bool requireDaemonName(const std::string& name, int& error) {
  bool usable = !name.empty() && name[0] != '#' && name[0] != '@';
  for (unsigned char c : name) usable = usable && c != ':' && c != ' ' && c >= 0x20 && c != 0x7F;
  if (usable) return true;
  MODULE_LOG(LOG_ERR, "Bad Parameter: the rsync daemon cannot log this user in.");
  error = ERR_ACCOUNT_BAD_PARAMETER;
  return false;
}

// True when the account file exists; otherwise logs it at priority and sets
// error to ERR_ACCOUNT_NO_FILE.
bool requireAccountFile(int priority, int& error) {
  if (accountFileExists()) return true;
  MODULE_LOG(priority, "Failed to get file (%s).", kAccountFile);
  error = ERR_ACCOUNT_NO_FILE;
  return false;
}

// True when the file has a line for uid, as a load requires; otherwise logs
// why and sets error (the library's code, or ERR_ACCOUNT_NOT_EXIST).
bool requireAccountLine(unsigned int uid, int& error) {
  bool exists = false;
  if (!isAccountExist(uid, exists, error)) {
    MODULE_LOG(LOG_ERR, "Failed to isAccountExist().");
    return false;
  }
  if (!exists) {
    MODULE_LOG(LOG_ERR, "Account not exist with uid (%s) for file (%s).",
               uidToString(uid).c_str(), kAccountFile);
    error = ERR_ACCOUNT_NOT_EXIST;
    return false;
  }
  return true;
}

// Creates the missing account file, empty, with mode 0600. A file that
// another writer created meanwhile keeps its lines.
bool createAccountFile() {
  int fd = ::open(kAccountFile, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return true;
    MODULE_LOG(LOG_ERR, "Failed to ::create() for file (%s). (%d/%m)", kAccountFile, errno);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

RsyncAccount::RsyncAccount() = default;

RsyncAccount::RsyncAccount(const RsyncAccount& other) = default;

RsyncAccount& RsyncAccount::operator=(const RsyncAccount& other) = default;

RsyncAccount::~RsyncAccount() = default;

unsigned int RsyncAccount::getUid() const { return uid_; }
std::string RsyncAccount::getName() const { return name_; }
std::string RsyncAccount::getDesc() const { return description_; }
int RsyncAccount::getError() const { return error_; }

void RsyncAccount::setAccount(unsigned int uid, const std::string& name, const std::string& desc) {
  uid_ = uid;
  name_ = name;
  description_ = desc;
}

bool RsyncAccount::getPassword(std::string& password) {
  if (!requireName(getName(), error_)) return false;
  if (!requireAccountFile(LOG_DEBUG, error_)) return false;
  std::string key = keyOf(uidToString(getUid()));
  char buffer[kLineBufferSize];
  std::memset(buffer, 0, kLineCapacity);
  buffer[kLineCapacity] = '\0';
  if (KLIBCFileGetLine(kAccountFile, key.c_str(), buffer, kLineCapacity, kMatchPrefix) <= 0) {
    MODULE_LOG_PLATFORM(LOG_DEBUG, "Failed to KLIBCFileGetLine() with key (%s) for file (%s). ",
                        key.c_str(), kAccountFile);
    error_ = lastPlatformError();
    return false;
  }
  std::string line(buffer);
  std::string field = line.size() > key.size() ? line.substr(key.size()) : std::string();
  size_t feed = field.find('\n');
  if (feed != std::string::npos) field.resize(feed);
  std::string plain;
  if (!decrypt(field, plain)) {
    MODULE_LOG(LOG_ERR, "Failed to decrypt.");
    error_ = ERR_ACCOUNT_CIPHER;
    return false;
  }
  password = plain;
  return true;
}

bool RsyncAccount::load(const std::string& name) {
  if (!requireName(name, error_)) return false;
  if (!requireAccountFile(LOG_ERR, error_)) return false;
  unsigned int uid = 0;
  std::string description;
  if (!getInfoByName(name, uid, description, error_)) {
    MODULE_LOG(LOG_ERR, "Failed to getInfoByName().");
    return false;
  }
  if (!requireAccountLine(uid, error_)) return false;
  setAccount(uid, name, description);
  return true;
}

bool RsyncAccount::load(unsigned int uid) {
  if (!requireAccountFile(LOG_ERR, error_)) return false;
  std::string name;
  std::string description;
  if (!getInfoByUid(uid, name, description, error_)) {
    MODULE_LOG(LOG_ERR, "Failed to getInfoByUid().");
    return false;
  }
  if (!requireAccountLine(uid, error_)) return false;
  uid_ = uid;  // setAccount's work, the texts moved rather than copied
  name_ = std::move(name);
  description_ = std::move(description);
  return true;
}

bool RsyncAccount::listAll(std::list<RsyncAccount>& accounts) {
  accounts.clear();
  if (!accountFileExists()) return true;
  ListHolder lines;
  if (!readAccountLines(lines)) return false;
  for (int index = 0; index < lines.list->nItem; ++index) {
    const char* line = KLIBCSzListGet(lines.list, index);
    std::string uidText;
    unsigned int uid = 0;
    if (line == nullptr || !parseLineUid(line, uidText, uid)) continue;
    // Loaded in place: a user who fails to load leaves no entry.
    accounts.emplace_back();
    if (!accounts.back().load(uid)) accounts.pop_back();
  }
  return true;
}

bool RsyncAccount::create(const std::string& name, const std::string& password) {
  if (!requireName(name, error_) || !requireDaemonName(name, error_) ||
      !requirePassword(password, error_))
    return false;
  if (!accountFileExists() && !createAccountFile()) {
    error_ = ERR_ACCOUNT_FILE_CREATE;
    return false;
  }
  unsigned int uid = 0;
  std::string description;
  if (!getInfoByName(name, uid, description, error_)) {
    MODULE_LOG(LOG_ERR, "Failed to getInfoByName().");
    return false;
  }
  bool exists = false;
  if (!isAccountExist(uid, exists, error_)) {
    MODULE_LOG(LOG_ERR, "Failed to isAccountExist().");
    return false;
  }
  if (exists) {
    MODULE_LOG(LOG_ERR, "Account exist with uid (%s) for file (%s).", uidToString(uid).c_str(),
               kAccountFile);
    error_ = ERR_ACCOUNT_EXIST;
    return false;
  }
  std::string encoded;
  if (!encrypt(password, encoded)) {
    MODULE_LOG(LOG_ERR, "Failed to encrypt.");
    error_ = ERR_ACCOUNT_CIPHER;
    return false;
  }
  // Added under the key: the library refuses it, under its file lock, when
  // another writer added a line for the uid since the test above
  // (KLIBC_ERR_LINE_EXISTS, the number of ERR_ACCOUNT_EXIST).
  std::string key = keyOf(uidToString(uid));
  std::string line = key + encoded;
  if (KLIBCFileAddLine(kAccountFile, key.c_str(), line.c_str(), kAppend) <= 0) {
    MODULE_LOG_PLATFORM(LOG_ERR, "Failed to KLIBCFileAddLine() with uid (%s) for file (%s). ",
                        uidToString(uid).c_str(), kAccountFile);
    error_ = lastPlatformError();
    return false;
  }
  setAccount(uid, name, description);
  return true;
}

bool RsyncAccount::setPassword(const std::string& password) {
  if (!requireName(getName(), error_) || !requirePassword(password, error_)) return false;
  if (!requireAccountFile(LOG_ERR, error_)) return false;
  std::string encoded;
  if (!encrypt(password, encoded)) {
    MODULE_LOG(LOG_ERR, "Failed to encrypt.");
    error_ = ERR_ACCOUNT_CIPHER;
    return false;
  }
  std::string uidText = uidToString(getUid());
  std::string key = keyOf(uidText);
  std::string line = uidText + ":" + encoded;
  if (KLIBCFileSetLine(kAccountFile, key.c_str(), line.c_str(), kMatchPrefix) <= 0) {
    logSetLineFailure(key);
    error_ = lastPlatformError();
    return false;
  }
  return true;
}

bool RsyncAccount::remove() {
  if (!requireName(getName(), error_)) return false;
  if (!accountFileExists()) return true;
  std::string key = keyOf(uidToString(getUid()));
  if (deleteLine(key) <= 0) {
    logSetLineFailure(key);
    error_ = lastPlatformError();
    return false;
  }
  return true;
}

bool RsyncAccount::removeAll(const std::list<std::string>& uids) {
  if (!accountFileExists()) return true;
  for (const std::string& uidText : uids) {
    std::string key = keyOf(uidText);
    if (deleteLine(key) < 0) {
      logSetLineFailure(key);
      return false;
    }
  }
  return true;
}

bool RsyncAccount::removeAll(AUTH_TYPE type) {
  if (!accountFileExists()) return true;
  UserSlot user;  // released after the list
  ListHolder lines;
  if (!readAccountLines(lines)) return false;
  for (int index = 0; index < lines.list->nItem; ++index) {
    const char* line = KLIBCSzListGet(lines.list, index);
    std::string uidText;
    unsigned int uid = 0;
    if (line == nullptr || !parseLineUid(line, uidText, uid)) continue;
    bool doomed;
    if (ORBAUserGetByUID(uid, &user.record) < 0) {
      // Only a user that the database reports as gone loses the line: a
      // database that cannot be read says nothing about the account.
      doomed = KLIBCErrGet() == KLIBC_ERR_NO_USER;
      if (!doomed) {
        MODULE_LOG_PLATFORM(LOG_DEBUG, "Keep line of uid (%s): user lookup failed. ",
                            uidText.c_str());
      }
    } else {
      doomed = (user.record->authType & type) != 0;
    }
    if (!doomed) continue;
    std::string key = keyOf(uidText);
    if (deleteLine(key) < 0) {
      logSetLineFailure(key);
      return false;
    }
  }
  return true;
}
