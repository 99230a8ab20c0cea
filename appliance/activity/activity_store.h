// The activity record: every daemon and SSH session of the rsync service,
// recorded by the listener when it ends, and the blocks of addresses that
// failed to log in too often. Read by the host, its page and metrics, and by
// the administrator's command.
//
// ORBA_ROOT "/var/orba/activity.db" is an SQLite database in WAL mode: a
// session is one transaction, so a crash or a kill -9 of any process loses
// at most the session that was not yet written, and readers never wait for
// the writer. It is bounded: each record drops sessions older than
// retention_days and the oldest beyond retention_sessions.
#ifndef ORBA_APPLIANCE_ACTIVITY_ACTIVITY_STORE_H_
#define ORBA_APPLIANCE_ACTIVITY_ACTIVITY_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appliance/activity/activity_settings.h"

struct sqlite3;

namespace orba_activity {

extern const char kActivityDatabase[];  // the file above, on disk

// The results of a session, in words.
extern const char kResultOk[];           // "ok": rsync ended with 0
extern const char kResultFailed[];       // "failed": rsync ended with an error
extern const char kResultLoginFailed[];  // "login failed": wrong password or key
extern const char kResultCut[];          // "cut": killed, timed out or stopped
extern const char kResultRefused[];      // "refused": the connection cap

struct Session {
  int64_t id = 0;          // given by the record
  std::string path;        // "daemon" or "ssh"
  std::string account;     // "" when the session never named one
  std::string address;     // the client's
  int64_t started = 0;     // seconds since the epoch, UTC
  int64_t ended = 0;
  std::string direction;   // "backup", "restore" or "" (no transfer began)
  int64_t files = -1;      // files transferred; -1: not known
  int64_t bytes = 0;       // bytes transferred in the session's direction
  std::string result;      // one of the results above
  std::string cause;       // in words; "" for ok
  int exit_code = -1;      // rsync's exit code; -1: none
};

struct SessionFilter {
  std::string account;  // "" for all
  std::string address;
  std::string result;
  int64_t since = 0;    // sessions that ended at or after
  int limit = 100;      // the newest first
};

struct AccountActivity {
  std::string account;
  int64_t last_backup = 0;   // end of the last good backup; 0: never
  int64_t last_restore = 0;
  int64_t last_session = 0;
  int64_t last_failure = 0;  // end of the last session that was not ok
  std::string last_failure_result, last_failure_cause;
  int64_t backed_up_bytes = 0;   // over the good backups kept in the record
  int64_t bytes_stored = -1;     // its own folder's size; -1: no own folder
  int versions = -1;             // -1: no versions kept
  int64_t failed_logins = 0;
  std::map<std::string, int64_t> sessions;  // by result
  int64_t stale_after = 0;   // seconds; 0: never stale
  bool stale = false;        // backed up once, not within stale_after
};

struct AddressFailures {
  std::string address;
  int64_t failed_logins = 0;  // in the record
  int64_t recent = 0;         // within the settings' window
  int64_t last = 0;
  std::vector<std::string> accounts;  // the names tried
};

struct Block {
  std::string address;
  int64_t since = 0, until = 0;
  int level = 1;  // the how-manieth block in a row; each doubles the last
};

class Store {
 public:
  // Opens (creating when missing, with its folder) the record at path.
  // Returns null with *error in words when it cannot.
  static std::unique_ptr<Store> Open(const std::string& path, std::string* error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records a session and applies the retention. False with *error set.
  bool Record(const Session& session, const Settings& settings, std::string* error);

  bool Sessions(const SessionFilter& filter, std::vector<Session>* sessions, std::string* error);

  // Every account that the record names, with those of extra that it does
  // not (never seen), sorted by name; stale judged at now.
  bool Accounts(const Settings& settings, int64_t now, const std::vector<std::string>& extra,
                std::vector<AccountActivity>* accounts, std::string* error);

  // The addresses with failed logins, most failures first.
  bool Failures(const Settings& settings, int64_t now, std::vector<AddressFailures>* failures,
                std::string* error);

  // The blocks still running at now; every block with now 0.
  bool Blocks(int64_t now, std::vector<Block>* blocks, std::string* error);
  bool SaveBlock(const Block& block, std::string* error);

  // True the first time account is noted stale since its backup at
  // last_backup (so that it is logged once).
  bool NoteStale(const std::string& account, int64_t last_backup);

  // The size of an own folder as last measured, and when; false when never.
  bool FolderSize(const std::string& account, int64_t* bytes, int64_t* measured);
  void SaveFolderSize(const std::string& account, int64_t bytes, int64_t measured);

  int64_t SessionCount();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace orba_activity

#endif  // ORBA_APPLIANCE_ACTIVITY_ACTIVITY_STORE_H_
