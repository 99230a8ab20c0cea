// The host killed with SIGKILL at random moments of a stream of account and
// network backup writes over HTTP, about a hundred times. After each kill,
// while the host is down:
//
// - every file of the tree is whole and holds either the state before the
//   interrupted call or the state that the call reaches when it is made
//   again after the restart. Settings files are compared key by key (a call
//   that changes two keys of a file writes it twice), the account file by
//   what it means, since every write enciphers anew: each line whole, one
//   per uid, and the passwords as before or as after;
// - no plain password is anywhere in the tree outside the daemon's secrets
//   file, in no temporary file and no log, and the secrets file holds only
//   whole "name:password" lines of real accounts;
// - the temporary files that kills left are counted (the atomic replace
//   names them only just before the rename, so hardly any).
//
// Then the host starts again, the interrupted call is made again and must be
// answered, and while the service is on with its share registered, a login
// with the real rsync client works. At the end, one write of every file
// removes any temporary file that kills left: none may remain in the tree.
// The seed is printed; ORBA_CRASH_SEED=<seed> replays a run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rsync_account/rsync_account.h"
#include "support/host_process.h"
#include "support/rsync_client.h"

namespace {

using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kBackupApi[] = "ORBA.Backup.Service.NetworkBackup";
const char kAccountApi[] = "ORBA.Core.FileServ.Rsync.Account";
const char kSecrets[] = "var/orba/rsyncd/rsyncd.secrets";
const char kPidFile[] = "var/orba/rsyncd/rsyncd.pid";
const char kAccountFile[] = "usr/orba/etc/rsyncd.account";
const char kDaemonConfig[] = "var/orba/rsyncd/rsyncd.conf";
const std::vector<std::string> kUsers = {"alice", "bob", "carol"};
const int kRounds = 100;

// Files that change without any call, or that are checked on their own.
bool Volatile(const std::string& path) {
  static const std::set<std::string> kOwnChecks = {kSecrets,
                                                   kAccountFile,
                                                   kPidFile,
                                                   "var/orba/rsyncd/rsyncd.secrets.stamp",
                                                   "var/orba/rsyncd/rsyncd.log",
                                                   // the live state, rewritten as it runs
                                                   "var/orba/rsyncd/listener.state",
                                                   "var/orba/rsyncd/start.state",
                                                   "rsync.out"};
  // rsync over SSH's files are generated at every start (the SSH tests
  // check them), its host key made once; what a start cut short leaves
  // beside the daemon's runtime files (".new") is replaced at the next.
  if (path.compare(0, 20, "var/orba/rsyncd/ssh/") == 0 || path.compare(0, 13, "etc/orba/ssh/") == 0 ||
      (path.compare(0, 16, "var/orba/rsyncd/") == 0 && path.size() > 4 &&
       path.compare(path.size() - 4, 4, ".new") == 0))
    return true;
  // The activity record is SQLite's (with its WAL files), written by the
  // listener as sessions end; its own tests kill its writers.
  if (path.rfind("var/orba/activity.db", 0) == 0) return true;
  return kOwnChecks.count(path) || path.compare(0, 8, "var/log/") == 0 ||
         (path.size() > 5 && path.compare(path.size() - 5, 5, ".lock") == 0);
}

// A name such as ".shares.conf.Ab3xZ9": a temporary file of the atomic
// replace, or the key's and token's own.
bool IsTempName(const std::string& name) {
  if (name.size() < 9 || name[0] != '.') return false;
  size_t dot = name.rfind('.');
  if (dot == 0 || name.size() - dot - 1 != 6) return false;
  for (size_t i = dot + 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Every regular file of the tree but the volumes' (backed up data), by path.
void ListFiles(const std::string& folder, std::vector<std::string>* paths) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder.empty() ? name : folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && path != "volume1") ListFiles(path, paths);
    if (S_ISREG(st.st_mode)) paths->push_back(path);
  }
  ::closedir(dir);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The settings files of the tree: "key=value" lines, each key changed by a
// write of its own (a call that changes two keys of one file makes two
// atomic writes, and a kill between them leaves the first one done).
bool IsKeyValueFile(const std::string& path) {
  return path.size() > 5 && path.compare(path.size() - 5, 5, ".conf") == 0 && path != kDaemonConfig;
}

// A daemon configuration as the service manager writes it: the global part,
// then each module block to its last line.
bool IsWholeConfig(const std::string& text) {
  if (text.empty() || text.back() != '\n' || text.find("lock file = ") == std::string::npos)
    return false;
  size_t modules = 0, ends = 0;
  for (size_t at = text.find("\n["); at != std::string::npos; at = text.find("\n[", at + 1))
    ++modules;
  for (size_t at = text.find("strict modes = yes\n"); at != std::string::npos;
       at = text.find("strict modes = yes\n", at + 1))
    ++ends;
  return modules == ends;
}

std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    size_t equals = line.find('=');
    values[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
    begin = end + 1;
  }
  return values;
}

// Each key of the file holds its value from before or from after.
void ExpectKeysOldOrNew(const std::string& old_text, const std::string& now_text,
                        const std::string& new_text, const std::string& what) {
  EXPECT_TRUE(now_text.empty() || now_text == "(no file)" || now_text.back() == '\n')
      << what << " is torn:\n"
      << now_text;
  auto old_values = KeyValues(old_text), now_values = KeyValues(now_text),
       new_values = KeyValues(new_text);
  std::set<std::string> keys;
  for (const auto* values : {&old_values, &now_values, &new_values})
    for (const auto& entry : *values) keys.insert(entry.first);
  auto value = [](const std::map<std::string, std::string>& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string("(no key)") : it->second;
  };
  for (const std::string& key : keys) {
    std::string now = value(now_values, key);
    EXPECT_TRUE(now == value(old_values, key) || now == value(new_values, key))
        << what << ": " << key << "=" << now << ", before " << value(old_values, key) << ", after "
        << value(new_values, key);
  }
}

// What the tree holds, as far as the calls decide it.
struct Snapshot {
  std::map<std::string, std::string> files;     // every non-volatile file: its content
  std::map<std::string, std::string> accounts;  // name -> password
  std::string account_problem;                  // a torn or doubled line, when any

  bool SameAccounts(const Snapshot& o) const { return accounts == o.accounts; }
};

Snapshot Take() {
  Snapshot s;
  std::vector<std::string> paths;
  ListFiles("", &paths);
  for (const std::string& path : paths)
    if (!Volatile(path) && !IsTempName(BaseName(path))) s.files[path] = ReadFile(path);
  std::string text = ReadFile(kAccountFile);
  std::set<std::string> uids;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      s.account_problem = "a line without its end";
      break;
    }
    std::string line = text.substr(begin, end - begin);
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == line.size() ||
        line.find_first_not_of("0123456789") != colon || !uids.insert(line.substr(0, colon)).second)
      s.account_problem = "a bad or doubled line: " + line;
    begin = end + 1;
  }
  std::list<RsyncAccount> accounts;
  if (RsyncAccount::listAll(accounts)) {
    for (RsyncAccount& account : accounts) {
      std::string password;
      if (!account.getPassword(password)) s.account_problem = "an unreadable password";
      s.accounts[account.getName()] = password;
    }
  } else if (!text.empty()) {
    s.account_problem = "the accounts cannot be listed";
  }
  return s;
}

struct Request {
  std::string kind;  // for the kill window: "account" or "backup"
  httplib::Params params;
};

class CrashConsistencyTest : public orba_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    daemon_port_ = orba_test::FreeLoopbackPort();
    WriteFile("etc/orba/users", "alice:1001:local:Alice\nbob:1002:local:Bob\ncarol:1003:local:\n");
    WriteFile("etc/orba/volumes.conf", "/volume1=0\n");
    MakeDirs("volume1");
    // The ports the stream gives rsync over SSH, which the service really
    // listens on: free ones, and distinct.
    while (ssh_ports_.size() < 3) {
      const std::string port = "\"" + std::to_string(orba_test::FreeLoopbackPort()) + "\"";
      if (std::find(ssh_ports_.begin(), ssh_ports_.end(), port) == ssh_ports_.end() &&
          port != "\"" + std::to_string(daemon_port_) + "\"")
        ssh_ports_.push_back(port);
    }
    const std::string ssh_port = ssh_ports_[0].substr(1, ssh_ports_[0].size() - 2);
    WriteFile("etc/orba/ports.conf",
              "ssh=" + ssh_port + "\nrsyncd=" + std::to_string(daemon_port_) + "\n");
    WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + ssh_port + "\n");
  }

  Request RandomRequest() {
    std::uniform_int_distribution<int> pick(0, 9);
    int what = pick(random_);
    const std::string user = kUsers[static_cast<size_t>(pick(random_)) % kUsers.size()];
    const std::string password = "Pw-" + std::to_string(++passwords_) + "-secret";
    if (what < 7) passwords_used_.insert(password);
    switch (what) {
      case 0:
      case 1:
      case 2:
        return {"account",
                Call(kAccountApi, "1", "create",
                     {{"name", "\"" + user + "\""}, {"password", "\"" + password + "\""}})};
      case 3:
      case 4:
      case 5:
      case 6:
        return {"account",
                Call(kAccountApi, "1", "set",
                     {{"name", "\"" + user + "\""}, {"password", "\"" + password + "\""}})};
      case 7:
        return {"account", Call(kAccountApi, "1", "delete", {{"name_list", "[\"" + user + "\"]"}})};
      default: {
        auto flag = [&] { return pick(random_) < 7 ? "true" : "false"; };
        return {"backup", Call(kBackupApi, "1", "set",
                               {{"enable", flag()},
                                {"enable_rsync_account", flag()},
                                {"rsync_sshd_port", ssh_ports_[pick(random_) % 3]}})};
      }
    }
  }

  // Makes a call to its end; false when the host gave no JSON answer.
  bool Complete(const Request& request) {
    auto start = std::chrono::steady_clock::now();
    auto result = Client().Post("/webapi", Auth(), request.params);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    double& window = window_ms_[request.kind];
    window = window == 0 ? ms : 0.8 * window + 0.2 * ms;
    if (result && result->status == 200 && orba_test::ParseJson(result->body).isObject())
      return true;
    // What the host did instead, for the failure's message.
    failure_ = (result ? "HTTP " + std::to_string(result->status) + ": " + result->body
                       : "no answer: " + httplib::to_string(result.error())) +
               " after " + std::to_string(static_cast<long>(ms)) + " ms";
    return false;
  }

  // Sends the call and kills the host at a random moment of it.
  void KillDuring(const Request& request) {
    double window = window_ms_[request.kind] > 0 ? window_ms_[request.kind] : 20;
    std::uniform_int_distribution<int> delay_us(0, static_cast<int>(window * 1200));
    int port = host_.port;
    std::string token = token_;
    std::thread call([port, token, request] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(20, 0);
      (void)client.Post("/webapi", {{"Authorization", "Bearer " + token}}, request.params);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random_)));
    pid_t daemon = static_cast<pid_t>(std::atoi(ReadFile(kPidFile).c_str()));
    ::kill(host_.pid, SIGKILL);
    ::waitpid(host_.pid, nullptr, 0);
    ::close(host_.stdout_fd);
    host_.pid = -1;
    host_.stdout_fd = -1;
    call.join();
    // The daemon ends with the host that started it; the next host needs its port.
    pid_t now = static_cast<pid_t>(std::atoi(ReadFile(kPidFile).c_str()));
    for (pid_t pid : {daemon, now})
      EXPECT_TRUE(orba_test::AwaitProcessGone(pid, 15)) << "the daemon outlived the host: " << pid;
  }

  // The checks of the tree while the host is down.
  void CheckDown(const std::string& round) {
    std::vector<std::string> paths;
    ListFiles("", &paths);
    for (const std::string& path : paths) {
      if (IsTempName(BaseName(path)) && temp_files_seen_.insert(path).second)
        std::printf("%s: left %s\n", round.c_str(), path.c_str());
      if (path == kSecrets) continue;
      std::string content = ReadFile(path);
      for (const std::string& password : passwords_used_)
        EXPECT_EQ(content.find(password), std::string::npos) << round << ": a password in " << path;
    }
    // The secrets file: whole lines of passwords that were set.
    std::string secrets = ReadFile(kSecrets);
    EXPECT_TRUE(secrets.empty() || secrets.back() == '\n') << round << ": torn secrets";
    size_t begin = 0;
    while (begin < secrets.size()) {
      size_t end = secrets.find('\n', begin);
      if (end == std::string::npos) break;
      std::string line = secrets.substr(begin, end - begin);
      size_t colon = line.find(':');
      EXPECT_TRUE(colon != std::string::npos && passwords_used_.count(line.substr(colon + 1)) == 1)
          << round << ": a secrets line that no account had: " << line;
      begin = end + 1;
    }
  }

  void ExpectOldOrNew(const Snapshot& old_state, const Snapshot& crashed, const Snapshot& new_state,
                      const std::string& round) {
    EXPECT_EQ(crashed.account_problem, "") << round;
    EXPECT_TRUE(crashed.SameAccounts(old_state) || crashed.SameAccounts(new_state))
        << round << ": the accounts are neither as before nor as after";
    std::set<std::string> paths;
    for (const auto* s : {&old_state, &crashed, &new_state})
      for (const auto& file : s->files) paths.insert(file.first);
    auto content = [](const Snapshot& s, const std::string& path) {
      auto it = s.files.find(path);
      return it == s.files.end() ? std::string("(no file)") : it->second;
    };
    for (const std::string& path : paths) {
      std::string now = content(crashed, path);
      if (IsKeyValueFile(path)) {
        ExpectKeysOldOrNew(content(old_state, path), now, content(new_state, path),
                           round + ": " + path);
        continue;
      }
      if (path == kDaemonConfig) {
        // Generated from the share registrations whenever the service starts
        // or they change: whole, as the service manager writes it at some
        // moment, but not tied to one call.
        configs_seen_.insert(content(old_state, path));
        configs_seen_.insert(content(new_state, path));
        EXPECT_TRUE(configs_seen_.count(now) == 1 || IsWholeConfig(now))
            << round << ": a torn daemon configuration\n"
            << now;
        continue;
      }
      EXPECT_TRUE(now == content(old_state, path) || now == content(new_state, path))
          << round << ": " << path << " holds\n"
          << now << "before:\n"
          << content(old_state, path) << "after:\n"
          << content(new_state, path);
    }
  }

  // While the service is on, accounts are in use and the share is
  // registered, an account logs in with its password.
  void CheckServing(const Snapshot& state, const std::string& round) {
    auto file = [&](const char* path) {
      auto it = state.files.find(path);
      return it == state.files.end() ? std::string() : it->second;
    };
    if (file("etc/orba/services.conf").find("rsyncd=yes") == std::string::npos ||
        file("etc/orbainfo.conf").find("rsync_account=yes") == std::string::npos ||
        state.accounts.empty())
      return;
    // A kill between the start and the registration is repaired when the
    // host starts: an enabled service always has its share.
    EXPECT_NE(file("etc/orba/service_shares.conf").find("rsyncd=NetBackup"), std::string::npos)
        << round << ": the service is on but NetBackup is not registered to it";
    const auto& account = *state.accounts.begin();
    EXPECT_EQ(orba_test::RunRsync(daemon_port_, account.first, account.second, "NetBackup/",
                                  {"--list-only"}, "rsync.out"),
              0)
        << round << ": " << account.first << " cannot log in\n"
        << ReadFile("rsync.out");
  }

  std::mt19937 random_;
  int daemon_port_ = 0;
  std::vector<std::string> ssh_ports_;  // as JSON texts
  int passwords_ = 0;
  std::set<std::string> passwords_used_;
  std::map<std::string, double> window_ms_;
  std::set<std::string> temp_files_seen_;
  std::set<std::string> configs_seen_;
  std::string failure_;  // how the last call that Complete refused went

  static std::string LogTail() {
    const std::string log = ReadFile("var/orba/rsyncd/rsyncd.log");
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }
};

TEST_F(CrashConsistencyTest, HostKilledMidWriteLeavesWholeFilesAndNoSecretBehind) {
  const char* given = std::getenv("ORBA_CRASH_SEED");  // to replay a run
  const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                              : static_cast<unsigned>(::time(nullptr));
  random_.seed(seed);
  std::printf("seed %u\n", seed);
  ASSERT_TRUE(
      Complete({"account", Call(kAccountApi, "1", "create",
                                {{"name", "\"alice\""}, {"password", "\"Pw-0-secret\""}})}));
  passwords_used_.insert("Pw-0-secret");
  ASSERT_TRUE(Complete({"backup", Call(kBackupApi, "1", "set",
                                       {{"enable", "true"}, {"enable_rsync_account", "true"}})}));

  for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
    const std::string name = "round " + std::to_string(round);
    std::uniform_int_distribution<int> calls(0, 2);
    for (int i = calls(random_); i > 0; --i)
      ASSERT_TRUE(Complete(RandomRequest())) << name << ": " << failure_;
    if (round % 4 == 0) CheckServing(Take(), name);  // the secrets file is written too

    Request killed = RandomRequest();
    Snapshot before = Take();
    KillDuring(killed);
    Snapshot crashed = Take();
    CheckDown(name);

    StartHost();
    ASSERT_TRUE(Complete(killed)) << name << ": the call made again after the restart: "
                                  << failure_ << "\nthe daemon's log ends:\n" << LogTail();
    Snapshot after = Take();
    ExpectOldOrNew(before, crashed, after, name);
    CheckServing(after, name);
  }

  // One write of every file the stream writes removes what kills left.
  ASSERT_TRUE(Complete({"account", Call(kAccountApi, "1", "create",
                                        {{"name", "\"bob\""}, {"password", "\"Pw-x-secret\""}})}));
  ASSERT_TRUE(
      Complete({"account", Call(kAccountApi, "1", "delete", {{"name_list", "[\"bob\"]"}})}));
  for (const char* enable : {"false", "true", "false"})
    for (const std::string& port : {ssh_ports_[1], ssh_ports_[2]})
      ASSERT_TRUE(Complete({"backup", Call(kBackupApi, "1", "set",
                                           {{"enable", enable},
                                            {"enable_rsync_account", enable},
                                            {"rsync_sshd_port", port}})}));
  std::vector<std::string> paths;
  ListFiles("", &paths);
  for (const std::string& path : paths)
    EXPECT_FALSE(IsTempName(BaseName(path))) << "left after its file was written again: " << path;
  std::printf("%d kills: %d temporary files left until their file's next write\n", kRounds,
              static_cast<int>(temp_files_seen_.size()));
}

}  // namespace
