// The rsync account store: one rsync account is a system user (uid, name,
// description from the user database) with a line in the account file
// ORBA_ROOT "/usr/orba/etc/rsyncd.account" that holds a separate password for
// the rsync daemon, enciphered by the system library and Base64-encoded:
//
//   <uid in decimal>:<Base64 of the enciphered password>
//
// Operations return true or false and never throw (except on memory
// exhaustion). A failure leaves a platform error code in the object
// (getError()): the system library's KLIBCErrGet() after a failed platform
// call, or one of the store's own codes below. A later success never clears
// it. A failed operation leaves the object's uid, name and description as
// they were. The store caches nothing and takes no lock: every call reads the
// file and the user database afresh, and every change of a line is one call
// into the system library, made as the operation's last step.
#ifndef ORBA_RSYNC_ACCOUNT_RSYNC_ACCOUNT_H_
#define ORBA_RSYNC_ACCOUNT_RSYNC_ACCOUNT_H_

#include <list>
#include <string>

#include "common/module_export.h"
#include "orba_user.h"

// The store's own error codes (platform error codes it sets itself).
constexpr int ERR_ACCOUNT_NO_FILE = 0x0700;        // the account file does not exist
constexpr int ERR_ACCOUNT_FILE_CREATE = 0x0C00;    // create cannot create the account file
// An empty name (given, or the object's), or a name or password holding a
// NUL: the platform reads texts up to their first NUL, so such a text would
// reach it as another one. Also a password holding a line break, and, for
// create, a name the rsync daemon cannot log in with (a ':', a blank or a
// control character in it, or a leading '#' or '@'). Refused before anything
// is read or written.
constexpr int ERR_ACCOUNT_BAD_PARAMETER = 0x0D00;
constexpr int ERR_ACCOUNT_CIPHER = 0x1B00;         // the password cannot be (de)ciphered
constexpr int ERR_ACCOUNT_EXIST = 0x1C00;          // create finds a line for the uid
constexpr int ERR_ACCOUNT_NOT_EXIST = 0x1D00;      // load finds no line for the uid

class ORBA_EXPORT RsyncAccount {
 public:
  // uid 0, empty name and description, error 0.
  RsyncAccount();
  // Copies all four fields, the error code included. Two objects never share
  // their data.
  RsyncAccount(const RsyncAccount& other);
  RsyncAccount& operator=(const RsyncAccount& other);
  ~RsyncAccount();

  unsigned int getUid() const;
  std::string getName() const;
  std::string getDesc() const;
  // The platform error code of the last failed operation; 0 if none failed.
  int getError() const;

  // Sets uid, name and description; the error code stays.
  void setAccount(unsigned int uid, const std::string& name, const std::string& desc);

  // Reads the password of the account's line (found by uid; the name must
  // not be empty). On success stores the plain text in password; on failure
  // leaves password as it was. A stored password that deciphers to a text
  // holding a NUL fails with ERR_ACCOUNT_CIPHER rather than read back cut.
  bool getPassword(std::string& password);

  // Fills this object with the account of the user called name: uid and
  // description from the user database, name as given. Fails when the file
  // is missing, the user is unknown or has no line.
  bool load(const std::string& name);
  // The same by uid; name and description from the user database.
  bool load(unsigned int uid);

  // Replaces accounts by every account of the file that loads by its uid, in
  // file order; lines that are not account lines or do not load are
  // skipped. A missing file is an empty list. On false the list is empty.
  static bool listAll(std::list<RsyncAccount>& accounts);

  // Adds a line for the existing system user name with password, creating
  // the account file (mode 0600) when missing. Never replaces a line: a user
  // who has one fails with ERR_ACCOUNT_EXIST, also when another process adds
  // it between the existence test and the append (the system library refuses
  // a second line of one key under its file lock).
  bool create(const std::string& name, const std::string& password);
  // Replaces the stored password of this object's uid; the line must exist.
  bool setPassword(const std::string& password);

  // Deletes the line of this object's uid. A missing file is success.
  bool remove();
  // Deletes the line of each uid text in uids, in order; stops at the first
  // deletion that the library reports as failed (earlier ones stay done).
  static bool removeAll(const std::list<std::string>& uids);
  // In one pass over the file, deletes the line of every uid whose user the
  // database reports as not existing, and of every user whose kind shares a
  // bit with type. A line whose user cannot be looked up for any other
  // reason (for example an unreadable user database) is kept.
  static bool removeAll(AUTH_TYPE type);

 private:
  // The account's data, held in the object itself: a list of accounts costs
  // one allocation per entry for the object, not two.
  unsigned int uid_ = 0;
  std::string name_;
  std::string description_;
  int error_ = 0;
};

#endif  // ORBA_RSYNC_ACCOUNT_RSYNC_ACCOUNT_H_
