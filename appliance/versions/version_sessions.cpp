/*
 * Turns ended backup sessions into stored versions of the share or of one account's folder. State
 * lives in names in the pending folder: ".session.<pid>" holds a session's account, a plain
 * account name marks a version that is due, and ".taking.<account>" is a marker being worked on.
 * TakePending moves markers along and hands them to TakeOne, which takes the version and thins old
 * ones, or notes the failure in the status file that ReadSpaceStatus reads back. RecoverSessions
 * turns leftovers into markers again, so it belongs before sessions and the taker start.
 */
#include "appliance/versions/version_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "appliance/system/file_util.h"

namespace orba_versions {

namespace {

// The leading dot keeps working names apart from markers: HasPending and TakePending skip dotted
// names, and IsFolderName refuses them as accounts.
const char kTaking[] = ".taking.";
const char kSession[] = ".session.";  // the daemon's record of a receiving session

// The names are gathered before returning, so callers can rename and unlink entries as they go. A
// folder that cannot be opened looks like an empty one.
std::vector<std::string> FolderNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

std::string NowText() {
  time_t now = ::time(nullptr);
  struct tm parts;
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The status file: "last_failure=..." and "last_failure_time=..." (one
// line each, no line break in them), replaced atomically.
void RecordFailure(const SessionConfig& config, const std::string& failure) {
  std::string text;
  // A line break inside the message would cut it short for ReadSpaceStatus, which reads line by
  // line.
  for (char c : failure) text.push_back(c == '\n' || c == '\r' ? ' ' : c);
  // An empty failure writes an empty file, which is how TakeOne clears the last failure after
  // taking a version.
  if (!text.empty()) text = "last_failure=" + text + "\nlast_failure_time=" + NowText() + "\n";
  // The one taker that runs at a time is the file's only writer.
  (void)klibc_internal::ReplaceFile(config.status.c_str(), text, /*new_mode=*/0644);
}

void CheckSpace(const SessionConfig& config, const LogFunction& log) {
  SpaceStatus space = ReadSpaceStatus(config);
  if (space.known && space.low)
    log(LOG_WARNING, "versions: the volume of " + config.versions_root + " has " +
                         std::to_string(static_cast<int>(space.free_percent)) +
                         "% free, below low_space_percent=" +
                         std::to_string(config.low_space_percent) +
                         "; versions older than the retention keep are thinned as usual, "
                         "nothing more is removed: free space or lower the retention");
}

void TakeOne(const SessionConfig& config, const std::string& account, const LogFunction& log) {
  const Store store = StoreOf(config, account);
  const std::string what = config.own_folders ? "the folder of " + account : "the share";
  TakeResult taken = TakeVersion(SourceOf(config, account), store, ::time(nullptr));
  if (taken.outcome == TakeResult::kFailed) {
    const std::string line = "versions: no version of " + what + " was taken: " + taken.error +
                             (taken.error_number == ENOSPC
                                  ? " (the volume is full; the backup itself is whole, the "
                                    "partial version was removed)"
                                  : " (the partial version was removed)");
    log(LOG_ERR, line);
    RecordFailure(config, line);
    return;
  }
  if (taken.outcome == TakeResult::kUnchanged) return;
  log(LOG_INFO, "versions: took " + taken.name + " of " + what + " (" +
                    std::to_string(taken.files) + " files, " + std::to_string(taken.bytes_added) +
                    " bytes added)");
  RecordFailure(config, "");
  std::vector<std::string> removed;
  std::string error;
  if (!ThinVersions(store, config.policy, ::time(nullptr), &removed, &error))
    log(LOG_ERR, "versions: thinning " + what + " failed: " + error);
  for (const std::string& name : removed)
    log(LOG_INFO, "versions: removed " + name + " of " + what + " (past the retention)");
  CheckSpace(config, log);
}

}  // namespace

// The versions lie beside the share: "/data/backup" gives "/data/@backup-versions", and a bare
// "backup" gives "./@backup-versions".
std::string VersionsRootFor(const std::string& share_folder) {
  const size_t slash = share_folder.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : share_folder.substr(0, slash);
  const std::string name = slash == std::string::npos ? share_folder : share_folder.substr(slash + 1);
  return parent + "/@" + name + "-versions";
}

// The account becomes one component of a path, so a '/' or ".." would lead out of the folder.
// Bytes are compared unsigned, so UTF-8 letters pass; as negative chars they would count as below
// 0x20.
bool IsFolderName(const std::string& account) {
  if (account.empty() || account[0] == '.' || account.size() > 255) return false;
  for (unsigned char c : account) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// In shared mode the account plays no part. RecoverSessions builds the same "share" and
// "accounts/" names itself, so a change here must be made there too.
Store StoreOf(const SessionConfig& config, const std::string& account) {
  return StoreFor(config.versions_root, config.own_folders ? "accounts/" + account : "share");
}

std::string SourceOf(const SessionConfig& config, const std::string& account) {
  return config.own_folders ? config.share_folder + "/" + account : config.share_folder;
}

// A marker counts even while its account's session still runs, so TakePending may find nothing to
// take after this returns true.
bool HasPending(const SessionConfig& config) {
  for (const std::string& name : FolderNames(config.pending)) {
    if (name[0] != '.') return true;
  }
  return false;
}

// The account a session record names ("" when it names none). The logins'
// user can write the markers' folder: nothing in it is read or made through
// a link, and a marker is made, never truncated.
static std::string SessionAccount(const std::string& path) {
  std::string account;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the check for a regular
  // file then turns it away.
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
    char text[256] = {0};
    const ssize_t n = ::read(in, text, sizeof text - 1);
    if (n > 0) account.assign(text, static_cast<size_t>(n));
  }
  if (in >= 0) ::close(in);
  return account;
}

// The name is the whole message and the file stays empty. An existing marker is just opened, so
// several ended sessions of one account leave one marker.
static void MakeMarker(const SessionConfig& config, const std::string& account) {
  const int out = ::open((config.pending + "/" + account).c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (out >= 0) ::close(out);
}

// The accounts with a receiving session running now (its record names a
// live process). The record of a session that ended without its end hook
// (ended for lack of progress, say) becomes its marker.
static std::set<std::string> RunningSessions(const SessionConfig& config) {
  std::set<std::string> running;
  for (const std::string& name : FolderNames(config.pending)) {
    if (name.compare(0, std::strlen(kSession), kSession) != 0) continue;
    const std::string digits = name.substr(std::strlen(kSession));
    // At most nine digits keep the value below 1,000,000,000, which fits a 32-bit pid_t.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string path = config.pending + "/" + name;
    const std::string account = SessionAccount(path);
    const pid_t pid = static_cast<pid_t>(std::atol(digits.c_str()));
    // Signal 0 only tests that the process exists, and EPERM means it does, under another user.
    // Pid 0 is left out because kill(0, 0) addresses the caller's own process group and would make
    // the record look live.
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) {
      // An unreadable record inserts "". In shared mode that still holds the share back; with own
      // folders it matches no marker.
      running.insert(account);
      continue;
    }
    // The marker comes before the unlink, so a stop between the two leaves the record to be
    // converted again.
    if (IsFolderName(account)) MakeMarker(config, account);
    ::unlink(path.c_str());
  }
  return running;
}

void TakePending(const SessionConfig& config, const LogFunction& log) {
  for (;;) {
    // A version waits for the account's sessions still running (in shared
    // mode, for every session), so that none holds a half-sent file; the
    // end of the last one starts the taker again.
    const std::set<std::string> running = RunningSessions(config);
    // Listed after RunningSessions, so markers it has just made from dead sessions count in this
    // round.
    std::vector<std::string> names;
    for (const std::string& name : FolderNames(config.pending)) {
      if (name[0] == '.') continue;
      // With ana's session running and markers ana and ben, own folders take ben now and leave
      // ana; shared mode takes neither.
      if (config.own_folders ? running.count(name) != 0 : !running.empty()) continue;
      names.push_back(name);
    }
    if (names.empty()) return;
    bool share_done = false;
    for (const std::string& name : names) {
      const std::string marker = config.pending + "/" + name;
      const std::string taking = config.pending + "/" + kTaking + name;
      // Renaming first frees the marker's name: a session ending during the take makes a fresh
      // marker, which the unlink below leaves for the next round.
      if (std::rename(marker.c_str(), taking.c_str()) != 0) continue;
      if (!IsFolderName(name)) {
        log(LOG_WARNING, "versions: ignored a session marker with an unusable name");
      } else if (config.own_folders) {
        TakeOne(config, name, log);
      } else if (!share_done) {
        TakeOne(config, name, log);
        share_done = true;
      }
      ::unlink(taking.c_str());
    }
  }
}

void RecoverSessions(const SessionConfig& config, const LogFunction& log) {
  // A session whose end the daemon never saw (it was killed with the
  // listener) left its start's record: it may have changed the backup.
  for (const std::string& name : FolderNames(config.pending)) {
    // Unlike RunningSessions, this does not ask whether the process lives, so a session still
    // receiving would lose its record.
    if (name.compare(0, std::strlen(kSession), kSession) != 0) continue;
    const std::string path = config.pending + "/" + name;
    const std::string account = SessionAccount(path);
    if (IsFolderName(account)) {
      MakeMarker(config, account);
      log(LOG_INFO, "versions: a session of " + account + " was cut short; taking its version");
    }
    ::unlink(path.c_str());
  }
  for (const std::string& name : FolderNames(config.pending)) {
    if (name.compare(0, std::strlen(kTaking), kTaking) != 0) continue;
    const std::string account = name.substr(std::strlen(kTaking));
    const std::string taking = config.pending + "/" + name;
    // If the account already has a marker, the rename replaces it and one version answers for
    // both.
    const std::string marker = config.pending + "/" + account;
    (void)std::rename(taking.c_str(), marker.c_str());
    log(LOG_INFO, "versions: the version of " + account +
                      "'s last session was cut short; taking it again");
  }
  // Both layouts are searched whatever own_folders says, so leftovers from before a change of mode
  // are found too.
  std::vector<Store> stores;
  stores.push_back(StoreFor(config.versions_root, "share"));
  for (const std::string& account : FolderNames(config.versions_root + "/accounts"))
    stores.push_back(StoreFor(config.versions_root, "accounts/" + account));
  for (const Store& store : stores) {
    const int removed = RecoverStore(store);
    if (removed > 0)
      log(LOG_WARNING, "versions: removed " + std::to_string(removed) +
                           " half-taken or half-removed version(s) in " + store.work +
                           ", left by an earlier stop");
  }
}

SpaceStatus ReadSpaceStatus(const SessionConfig& config) {
  SpaceStatus status;
  struct statvfs fs;
  std::string probe = config.versions_root;
  // When the versions root cannot be queried, for example because it does not exist yet, the
  // share's volume is measured instead.
  if (::statvfs(probe.c_str(), &fs) != 0) probe = config.share_folder;
  if (::statvfs(probe.c_str(), &fs) == 0 && fs.f_blocks > 0) {
    status.known = true;
    status.free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    // With 50 of 1000 blocks available this gives 5.0, which is low for a limit of 6 but not for
    // 5.
    status.free_percent = 100.0 * static_cast<double>(fs.f_bavail) / static_cast<double>(fs.f_blocks);
    status.low = status.free_percent < config.low_space_percent;
  }
  std::string content;
  if (klibc_internal::ReadPlainFile(config.status.c_str(), &content) == 0) {
    std::istringstream in(content);
    std::string text;
    while (std::getline(in, text)) {
      // 13 and 18 are the key lengths with their "=", which also keeps a "last_failure_time=" line
      // from matching the shorter key.
      if (text.compare(0, 13, "last_failure=") == 0) status.last_failure = text.substr(13);
      if (text.compare(0, 18, "last_failure_time=") == 0) status.last_failure_time = text.substr(18);
    }
  }
  return status;
}

}  // namespace orba_versions
