/*
 * Keeps sessions, address blocks, stale notes and folder sizes in one SQLite database. Store::Open
 * creates the folders, the file and the tables, and the Store it returns holds the one connection
 * on which the other methods prepare, bind and step their statements. Record adds a session and
 * trims old ones in a single transaction, while Accounts and Failures work out their summaries
 * from the session rows at each call. The connection is opened without SQLite's own mutex, so two
 * threads must not use one Store at the same time.
 */
#include "appliance/activity/activity_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orba_activity {

const char kActivityDatabase[] = ORBA_ROOT "/var/orba/activity.db";

// These texts are stored in the result column, and the queries below repeat 'ok' and 'login
// failed' as literals. Changing one means changing those queries too, and rows already stored keep
// the old text.
const char kResultOk[] = "ok";
const char kResultFailed[] = "failed";
const char kResultLoginFailed[] = "login failed";
const char kResultCut[] = "cut";
const char kResultRefused[] = "refused";

namespace {

// Run at every open. IF NOT EXISTS leaves a present table as it is, so a column added here would
// not reach an existing database without a separate ALTER TABLE. In sessions, files and exit_code
// may be NULL, which ReadSession turns into -1.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS sessions("
    " id INTEGER PRIMARY KEY, path TEXT NOT NULL, account TEXT NOT NULL,"
    " address TEXT NOT NULL, started INTEGER NOT NULL, ended INTEGER NOT NULL,"
    " direction TEXT NOT NULL, files INTEGER, bytes INTEGER NOT NULL,"
    " result TEXT NOT NULL, cause TEXT NOT NULL, exit_code INTEGER);"
    "CREATE INDEX IF NOT EXISTS sessions_ended ON sessions(ended);"
    "CREATE INDEX IF NOT EXISTS sessions_account ON sessions(account, result, ended);"
    "CREATE INDEX IF NOT EXISTS sessions_address ON sessions(address, result, ended);"
    "CREATE TABLE IF NOT EXISTS blocks("
    " address TEXT PRIMARY KEY, since INTEGER NOT NULL, until INTEGER NOT NULL,"
    " level INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS stale_noted("
    " account TEXT PRIMARY KEY, last_backup INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folder_sizes("
    " account TEXT PRIMARY KEY, bytes INTEGER NOT NULL, measured INTEGER NOT NULL);";

// One prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A failed prepare is not reported here: binding to a null statement only returns an error
    // code, and Step then gives SQLITE_ERROR, so callers can check the result of Step alone.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may be gone before Step runs.
    // Parameters count from 1, whereas the columns read below count from 0.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, int64_t number) {
    sqlite3_bind_int64(stmt_, index, number);
    return *this;
  }
  Statement& BindNull(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Text(int column) const {
    // The text is fetched before its byte count, because fetching may convert the value and so
    // change its length. NULL becomes an empty string.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Returns false in every case, so "step == SQLITE_DONE || Fail(...)" both sets the message and
// gives the result. Call it before anything else runs on db, since sqlite3_errmsg describes the
// most recent call.
bool Fail(sqlite3* db, std::string* error) {
  if (error != nullptr) *error = std::string("activity record: ") + sqlite3_errmsg(db);
  return false;
}

bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error != nullptr) *error = std::string("activity record: ") + (message ? message : "?");
  // The message is allocated by SQLite and has to be released with its own function, which accepts
  // null.
  sqlite3_free(message);
  return false;
}

// Creates the folders of path's folder when missing (0755).
void MakeFolderOf(const std::string& path) {
  // Each prefix that ends before a slash is created in turn: "/var/orba/activity.db" gives "/var",
  // then "/var/orba", and never the file name. Results are ignored because an existing folder
  // fails as well; a folder that is really missing shows up when the database is opened.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    (void)::mkdir(path.substr(0, at).c_str(), 0755);
}

// The column numbers follow the SELECT list in Store::Sessions, so the two must change together. A
// NULL in files or exit_code becomes -1, the reverse of what Record does.
Session ReadSession(const Statement& row) {
  Session session;
  session.id = row.Int(0);
  session.path = row.Text(1);
  session.account = row.Text(2);
  session.address = row.Text(3);
  session.started = row.Int(4);
  session.ended = row.Int(5);
  session.direction = row.Text(6);
  session.files = row.IsNull(7) ? -1 : row.Int(7);
  session.bytes = row.Int(8);
  session.result = row.Text(9);
  session.cause = row.Text(10);
  session.exit_code = row.IsNull(11) ? -1 : static_cast<int>(row.Int(11));
  return session;
}

}  // namespace

// Returns null on failure with the cause in *error. Unlike in Fail and Exec, error must not be
// null here, because a failed open writes straight through it.
std::unique_ptr<Store> Store::Open(const std::string& path, std::string* error) {
  MakeFolderOf(path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                             SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "cannot open the activity record " + path + ": " +
             (db ? sqlite3_errmsg(db) : std::strerror(errno));
    // SQLite can hand out a connection even when opening fails. It holds the message read above
    // and still has to be closed; closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  (void)::chmod(path.c_str(), 0640);
  // Readers and the one writer wait for each other's short transactions.
  sqlite3_busy_timeout(db, 5000);
  // WAL with synchronous NORMAL: a commit survives the kill of any
  // process; a power cut may lose the last sessions, never the file.
  if (!Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error) ||
      !Exec(db, kSchema, error)) {
    sqlite3_close(db);
    return nullptr;
  }
  // From here on the Store owns the connection and closes it in its destructor.
  return std::unique_ptr<Store>(new Store(db));
}

Store::~Store() { sqlite3_close(db_); }

bool Store::Record(const Session& s, const Settings& settings, std::string* error) {
  // IMMEDIATE takes the write lock at once, so any wait for another writer happens here, before
  // work is done. The insert and both deletions then take effect together or not at all.
  if (!Exec(db_, "BEGIN IMMEDIATE", error)) return false;
  Statement insert(db_,
                   "INSERT INTO sessions(path, account, address, started, ended, direction,"
                   " files, bytes, result, cause, exit_code) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  insert.Bind(1, s.path).Bind(2, s.account).Bind(3, s.address).Bind(4, s.started)
      .Bind(5, s.ended).Bind(6, s.direction).Bind(8, s.bytes).Bind(9, s.result)
      .Bind(10, s.cause);
  // A negative count means unknown and is stored as NULL, which keeps it apart from a true 0. The
  // exit code is treated the same way.
  if (s.files >= 0) insert.Bind(7, s.files); else insert.BindNull(7);
  if (s.exit_code >= 0) insert.Bind(11, static_cast<int64_t>(s.exit_code)); else insert.BindNull(11);
  bool ok = insert.Step() == SQLITE_DONE;
  if (ok) {
    // The age limit counts back from the end of the session being recorded, not from the clock.
    // With 90 days the cut lies 7776000 seconds earlier, and a row that ended exactly there stays.
    Statement old(db_, "DELETE FROM sessions WHERE ended < ?");
    ok = old.Bind(1, s.ended - static_cast<int64_t>(settings[kRetentionDays]) * 86400).Step() ==
         SQLITE_DONE;
  }
  if (ok) {
    // The newest retention_sessions stay: ids grow with every record.
    Statement many(db_, "DELETE FROM sessions WHERE id <= ? - ?");
    // The deletions do not change the last inserted id, so it is still that of the new session.
    // With id 100005 and a limit of 100000, ids up to 5 go.
    ok = many.Bind(1, sqlite3_last_insert_rowid(db_))
             .Bind(2, static_cast<int64_t>(settings[kRetentionSessions]))
             .Step() == SQLITE_DONE;
  }
  if (!ok) {
    // The message is read before the rollback, which would replace it with its own outcome.
    Fail(db_, error);
    (void)Exec(db_, "ROLLBACK", nullptr);
    return false;
  }
  return Exec(db_, "COMMIT", error);
}

bool Store::Sessions(const SessionFilter& filter, std::vector<Session>* sessions,
                     std::string* error) {
  // Only the conditions given, so that SQLite picks the index that fits;
  // every value is bound, none is part of the text.
  std::string sql =
      "SELECT id, path, account, address, started, ended, direction, files, bytes,"
      " result, cause, exit_code FROM sessions WHERE ended >= ?1";
  if (!filter.account.empty()) sql += " AND account = ?2";
  if (!filter.address.empty()) sql += " AND address = ?3";
  if (!filter.result.empty()) sql += " AND result = ?4";
  // The numbered parameters keep their places when a condition is left out, so the limit is ?5
  // whichever filters are set. Descending ids put the most recently recorded session first.
  sql += " ORDER BY id DESC LIMIT ?5";
  Statement query(db_, sql.c_str());
  // SQLite reads a negative LIMIT as no limit, so a negative filter.limit is raised to 0 and gives
  // no rows.
  query.Bind(1, filter.since).Bind(5, static_cast<int64_t>(std::max(filter.limit, 0)));
  if (!filter.account.empty()) query.Bind(2, filter.account);
  if (!filter.address.empty()) query.Bind(3, filter.address);
  if (!filter.result.empty()) query.Bind(4, filter.result);
  sessions->clear();
  int step;
  while ((step = query.Step()) == SQLITE_ROW) sessions->push_back(ReadSession(query));
  // After an error the rows read so far remain in *sessions, so only a true result means the list
  // is complete.
  return step == SQLITE_DONE || Fail(db_, error);
}

bool Store::Accounts(const Settings& settings, int64_t now, const std::vector<std::string>& extra,
                     std::vector<AccountActivity>* accounts, std::string* error) {
  // Three queries fill one map keyed by account name, which merges their results and sorts them by
  // name. Names in extra get an entry even without any session. *accounts is not touched until all
  // three queries have succeeded.
  std::map<std::string, AccountActivity> found;
  for (const std::string& name : extra) found[name].account = name;
  {
    // A CASE without ELSE gives NULL, which MAX passes over, so an account without a good backup
    // yields NULL and below that becomes 0. A comparison is 1 or 0 in SQLite, so summing it counts
    // the failed logins.
    Statement query(db_,
                    "SELECT account,"
                    " MAX(CASE WHEN result = 'ok' AND direction = 'backup' THEN ended END),"
                    " MAX(CASE WHEN result = 'ok' AND direction = 'restore' THEN ended END),"
                    " MAX(ended),"
                    " SUM(CASE WHEN result = 'ok' AND direction = 'backup' THEN bytes ELSE 0 END),"
                    " SUM(result = 'login failed')"
                    " FROM sessions WHERE account <> '' GROUP BY account");
    int step;
    while ((step = query.Step()) == SQLITE_ROW) {
      AccountActivity& account = found[query.Text(0)];
      account.account = query.Text(0);
      account.last_backup = query.IsNull(1) ? 0 : query.Int(1);
      account.last_restore = query.IsNull(2) ? 0 : query.Int(2);
      account.last_session = query.Int(3);
      account.backed_up_bytes = query.Int(4);
      account.failed_logins = query.Int(5);
    }
    if (step != SQLITE_DONE) return Fail(db_, error);
  }
  {
    // SQLite takes the bare columns from the row of MAX().
    Statement query(db_,
                    "SELECT account, MAX(ended), result, cause FROM sessions"
                    " WHERE account <> '' AND result <> 'ok' GROUP BY account");
    int step;
    while ((step = query.Step()) == SQLITE_ROW) {
      AccountActivity& account = found[query.Text(0)];
      account.last_failure = query.Int(1);
      account.last_failure_result = query.Text(2);
      account.last_failure_cause = query.Text(3);
    }
    if (step != SQLITE_DONE) return Fail(db_, error);
  }
  {
    Statement query(db_,
                    "SELECT account, result, COUNT(*) FROM sessions WHERE account <> ''"
                    " GROUP BY account, result");
    int step;
    while ((step = query.Step()) == SQLITE_ROW)
      found[query.Text(0)].sessions[query.Text(1)] = query.Int(2);
    if (step != SQLITE_DONE) return Fail(db_, error);
  }
  accounts->clear();
  for (auto& entry : found) {
    AccountActivity& account = entry.second;
    account.stale_after = settings.StaleAfterSeconds(account.account);
    // An account without any good backup on record is not stale. With 26 hours, or 93600 seconds,
    // a backup exactly that old still passes and one of 93601 seconds is stale.
    account.stale = account.stale_after > 0 && account.last_backup > 0 &&
                    now - account.last_backup > account.stale_after;
    int64_t bytes = 0, measured = 0;
    // Takes the recorded size without walking the folder, however old it is; FillStoredBytes is
    // the one that renews it.
    if (FolderSize(account.account, &bytes, &measured)) account.bytes_stored = bytes;
    accounts->push_back(account);
  }
  return true;
}

bool Store::Failures(const Settings& settings, int64_t now, std::vector<AddressFailures>* failures,
                     std::string* error) {
  // COUNT(*) covers every failed login still in the record, whereas the SUM counts those from ?1
  // onwards. With a window of 10 minutes, ?1 is now - 600.
  Statement query(db_,
                  "SELECT address, COUNT(*), SUM(ended >= ?1), MAX(ended),"
                  " GROUP_CONCAT(DISTINCT account) FROM sessions"
                  " WHERE result = 'login failed' GROUP BY address"
                  " ORDER BY COUNT(*) DESC, address");
  query.Bind(1, now - static_cast<int64_t>(settings[kFailWindowMinutes]) * 60);
  failures->clear();
  int step;
  while ((step = query.Step()) == SQLITE_ROW) {
    AddressFailures entry;
    entry.address = query.Text(0);
    entry.failed_logins = query.Int(1);
    entry.recent = query.Int(2);
    entry.last = query.Int(3);
    const std::string names = query.Text(4);
    // GROUP_CONCAT joins the names with commas, and this loop takes them apart again. Empty pieces
    // are dropped, so a login without an account name adds no entry: ",alice" gives just "alice".
    for (size_t start = 0; start < names.size();) {
      size_t comma = names.find(',', start);
      if (comma == std::string::npos) comma = names.size();
      if (comma > start) entry.accounts.push_back(names.substr(start, comma - start));
      start = comma + 1;
    }
    failures->push_back(entry);
  }
  return step == SQLITE_DONE || Fail(db_, error);
}

bool Store::Blocks(int64_t now, std::vector<Block>* blocks, std::string* error) {
  // A block is over once now reaches until, so a row with until equal to now is left out. Expired
  // rows are filtered here, not deleted.
  Statement query(db_, "SELECT address, since, until, level FROM blocks WHERE until > ?"
                       " ORDER BY until DESC");
  query.Bind(1, now);
  blocks->clear();
  int step;
  while ((step = query.Step()) == SQLITE_ROW)
    blocks->push_back(Block{query.Text(0), query.Int(1), query.Int(2),
                            static_cast<int>(query.Int(3))});
  return step == SQLITE_DONE || Fail(db_, error);
}

bool Store::SaveBlock(const Block& block, std::string* error) {
  // The address is the primary key, so a new block replaces the earlier row of that address, level
  // included.
  Statement save(db_, "INSERT OR REPLACE INTO blocks(address, since, until, level) VALUES(?,?,?,?)");
  save.Bind(1, block.address).Bind(2, block.since).Bind(3, block.until)
      .Bind(4, static_cast<int64_t>(block.level));
  return save.Step() == SQLITE_DONE || Fail(db_, error);
}

// True when this last_backup has not been noted for the account yet, so a caller can act once per
// missed interval: 1000 gives true, 1000 again gives false, and 2000 gives true. The WHERE keeps
// an equal value from being written, which leaves the change count at 0. A database error also
// gives false.
bool Store::NoteStale(const std::string& account, int64_t last_backup) {
  Statement note(db_, "INSERT INTO stale_noted(account, last_backup) VALUES(?1, ?2)"
                      " ON CONFLICT(account) DO UPDATE SET last_backup = ?2"
                      " WHERE last_backup <> ?2");
  note.Bind(1, account).Bind(2, last_backup);
  return note.Step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
}

bool Store::FolderSize(const std::string& account, int64_t* bytes, int64_t* measured) {
  Statement query(db_, "SELECT bytes, measured FROM folder_sizes WHERE account = ?");
  query.Bind(1, account);
  // A missing row and a failed query look the same to the caller, and both leave *bytes and
  // *measured unchanged.
  if (query.Step() != SQLITE_ROW) return false;
  *bytes = query.Int(0);
  *measured = query.Int(1);
  return true;
}

// A failed save is not reported. It costs only time, since FillStoredBytes finds no fresh size at
// its next call and walks the folder again.
void Store::SaveFolderSize(const std::string& account, int64_t bytes, int64_t measured) {
  Statement save(db_, "INSERT OR REPLACE INTO folder_sizes(account, bytes, measured) VALUES(?,?,?)");
  save.Bind(1, account).Bind(2, bytes).Bind(3, measured);
  (void)save.Step();
}

int64_t Store::SessionCount() {
  Statement query(db_, "SELECT COUNT(*) FROM sessions");
  // -1 marks a failed query, as distinct from 0 for an empty record.
  return query.Step() == SQLITE_ROW ? query.Int(0) : -1;
}

}  // namespace orba_activity
