// Many processes at once over HTTP against the account API, checked against
// a sequential model. Each process owns a few users that only it changes, so
// every answer it gets, and every listing it reads, must match its own model
// at that moment; all of them also fight over a few shared users, whose
// successful creates and deletes must alternate as in some sequential order.
// At the end the account file must hold exactly the modelled lines, each
// whole, none twice, each with the newest password.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rsync_account/rsync_account.h"
#include "support/account_lines.h"
#include "support/host_process.h"

namespace {

using orba_test::Answer;
using orba_test::JsonText;
using orba_test::ReadFile;

const char kAccountApi[] = "ORBA.Core.FileServ.Rsync.Account";
const char kAccounts[] = "usr/orba/etc/rsyncd.account";

constexpr int kProcesses = 20;
constexpr int kOperations = 250;
constexpr int kOwnUsers = 3;
constexpr int kSharedUsers = 4;

std::string OwnName(int process, int k) {
  return "p" + std::to_string(process) + "u" + std::to_string(k);
}
unsigned int OwnUid(int process, int k) { return 10000u + 10u * process + k; }
std::string SharedName(int k) { return "shared" + std::to_string(k); }
unsigned int SharedUid(int k) { return 20000u + k; }

// One process's calls and what it saw, written to result.<n> for the test.
class Worker {
 public:
  // With two writers of the tree, a shared account can go between a delete's
  // lookup and its removal; the store answers that 6702 (the removal found
  // no line), where one host, serialising, answers 6705.
  Worker(int process, int port, std::string token, bool two_writers)
      : process_(process), port_(port), token_(std::move(token)), random_(process + 1),
        two_writers_(two_writers) {}

  void Run() {
    for (int i = 0; i < kOperations; ++i) Step(i);
  }

  // Failures, then each own user's modelled password ("-" for none), then
  // the shared users' successful creates and deletes.
  void Write(const std::string& path) const {
    std::ofstream out(path);
    for (const std::string& failure : failures_) out << "fail " << failure << "\n";
    for (int k = 0; k < kOwnUsers; ++k) {
      auto it = own_.find(OwnName(process_, k));
      out << "own " << OwnName(process_, k) << " " << (it == own_.end() ? "-" : it->second)
          << "\n";
    }
    for (int k = 0; k < kSharedUsers; ++k)
      out << "shared " << k << " " << creates_[k] << " " << deletes_[k] << "\n";
  }

 private:
  Answer Post(const std::string& method, httplib::Params params) {
    params.emplace("api", kAccountApi);
    params.emplace("version", "1");
    params.emplace("method", method);
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    client.set_connection_timeout(30, 0);
    return orba_test::ToAnswer(
        client.Post("/webapi", {{"Authorization", "Bearer " + token_}}, params));
  }

  void Expect(bool ok, const std::string& what, const Answer& answer) {
    if (!ok) failures_.push_back(what + ": " + std::to_string(answer.status) + " " +
                                 Json::FastWriter().write(answer.body));
  }

  void Step(int i) {
    const int pick = static_cast<int>(random_() % 100);
    const std::string own = OwnName(process_, static_cast<int>(random_() % kOwnUsers));
    const int shared = static_cast<int>(random_() % kSharedUsers);
    const std::string password = "pw-" + std::to_string(process_) + "-" + std::to_string(i);
    const bool has = own_.count(own) > 0;
    if (pick < 25) {
      Answer answer = Post("list", {});
      std::set<std::string> listed;
      for (const Json::Value& entry : answer.body["data"]["account_list"])
        listed.insert(entry["name"].asString());
      bool matches = answer.Ok();
      for (int k = 0; k < kOwnUsers; ++k)
        matches = matches && listed.count(OwnName(process_, k)) == own_.count(OwnName(process_, k));
      Expect(matches, "list differs from the model", answer);
    } else if (pick < 45) {
      Answer answer = Post("create", {{"name", JsonText(own)}, {"password", JsonText(password)}});
      Expect(has ? answer.Code() == 6706 : answer.Ok(), "create " + own, answer);
      if (!has && answer.Ok()) own_[own] = password;
    } else if (pick < 65) {
      Answer answer = Post("set", {{"name", JsonText(own)}, {"password", JsonText(password)}});
      Expect(has ? answer.Ok() : answer.Code() == 6705, "set " + own, answer);
      if (has && answer.Ok()) own_[own] = password;
    } else if (pick < 75) {
      Answer answer = Post("delete", {{"name_list", "[" + JsonText(own) + "]"}});
      Expect(has ? answer.Ok() : answer.Code() == 6705, "delete " + own, answer);
      if (has && answer.Ok()) own_.erase(own);
    } else if (pick < 90) {
      Answer answer = Post("create", {{"name", JsonText(SharedName(shared))},
                                      {"password", JsonText(password)}});
      Expect(answer.Ok() || answer.Code() == 6706, "create " + SharedName(shared), answer);
      creates_[shared] += answer.Ok();
    } else {
      Answer answer = Post("delete", {{"name_list", "[" + JsonText(SharedName(shared)) + "]"}});
      Expect(answer.Ok() || answer.Code() == 6705 || (two_writers_ && answer.Code() == 6702),
             "delete " + SharedName(shared), answer);
      deletes_[shared] += answer.Ok();
    }
  }

  int process_;
  int port_;
  std::string token_;
  std::mt19937 random_;
  bool two_writers_;
  std::map<std::string, std::string> own_;  // name -> password
  std::vector<std::string> failures_;
  int creates_[kSharedUsers] = {};
  int deletes_[kSharedUsers] = {};
};

class AccountConcurrencyTest : public orba_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    std::ostringstream users;
    for (int p = 0; p < kProcesses; ++p)
      for (int k = 0; k < kOwnUsers; ++k)
        users << OwnName(p, k) << ":" << OwnUid(p, k) << ":local:\n";
    for (int k = 0; k < kSharedUsers; ++k) users << SharedName(k) << ":" << SharedUid(k) << ":local:\n";
    orba_test::WriteFile("etc/orba/users", users.str());
    // (Without the file, a change of a missing account answers 6702, not 6705.)
    orba_test::WriteFile(kAccounts, "", 0600);
  }


  // Runs the processes, process p calling the host at ports[p % size], and
  // checks the outcome.
  void RunAndCheck(const std::vector<int>& ports);
};

// One host: it serialises the changes itself.
TEST_F(AccountConcurrencyTest, ManyProcessesOfMixedCallsMatchASequentialModel) {
  RunAndCheck({host_.port});
}

// Two hosts on one tree: only the system library's file locks and keyed adds
// keep the writers of the two apart.
TEST_F(AccountConcurrencyTest, TwoHostsOnOneTreeMatchASequentialModel) {
  orba_test::HostProcess second = orba_test::SpawnHost(
      {"--root", root(), "--listen", "127.0.0.1:0", "--module", orba_test::kModulePath});
  ASSERT_GT(second.pid, 0);
  ASSERT_TRUE(orba_test::AwaitListening(&second)) << second.output;
  RunAndCheck({host_.port, second.port});
  orba_test::StopHost(&second);
}

void AccountConcurrencyTest::RunAndCheck(const std::vector<int>& ports) {
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Worker worker(p, ports[static_cast<size_t>(p) % ports.size()], token_, ports.size() > 1);
      worker.Run();
      worker.Write("result." + std::to_string(p));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // What the processes saw and modelled.
  std::map<unsigned int, std::string> expected;  // uid -> newest password
  int creates[kSharedUsers] = {}, deletes[kSharedUsers] = {};
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream result(ReadFile("result." + std::to_string(p)));
    std::string kind;
    while (result >> kind) {
      if (kind == "fail") {
        std::string rest;
        std::getline(result, rest);
        ADD_FAILURE() << "process " << p << ":" << rest;
      } else if (kind == "own") {
        std::string name, password;
        result >> name >> password;
        for (int k = 0; k < kOwnUsers; ++k)
          if (name == OwnName(p, k) && password != "-") expected[OwnUid(p, k)] = password;
      } else {
        int k = 0, c = 0, d = 0;
        result >> k >> c >> d;
        creates[k] += c;
        deletes[k] += d;
      }
    }
  }

  // The file: whole lines, none twice, exactly the modelled accounts.
  std::set<std::string> uids;
  ASSERT_NO_FATAL_FAILURE(orba_test::ReadAccountUids(ReadFile(kAccounts), &uids));
  std::set<unsigned int> own_found, shared_found;
  for (const std::string& uid : uids) {
    const unsigned int value = static_cast<unsigned int>(std::stoul(uid));
    (value >= 20000u ? shared_found : own_found).insert(value);
  }
  std::set<unsigned int> own_expected;
  for (const auto& entry : expected) own_expected.insert(entry.first);
  EXPECT_EQ(own_found, own_expected) << "a lost or a resurrected account";
  for (const auto& entry : expected) {
    RsyncAccount account;
    std::string password;
    ASSERT_TRUE(account.load(entry.first)) << entry.first;
    ASSERT_TRUE(account.getPassword(password)) << entry.first;
    EXPECT_EQ(password, entry.second) << "a lost password change for uid " << entry.first;
  }
  for (int k = 0; k < kSharedUsers; ++k) {
    const int present = static_cast<int>(shared_found.count(SharedUid(k)));
    EXPECT_EQ(creates[k] - deletes[k], present)
        << SharedName(k) << ": " << creates[k] << " creates and " << deletes[k]
        << " deletes succeeded, yet the file holds " << present << " line(s)";
  }
  EXPECT_TRUE(PostForm(Call(kAccountApi, "1", "list")).Ok()) << "the host goes on serving";
}

}  // namespace
