// The activity record: the cost of recording one session (what the listener
// spends after each session, retention included) on a record of 100,000
// sessions, and the reads of the host's activity view and sessions list on
// 1,000 accounts with 100,000 sessions.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "appliance/activity/activity_store.h"

namespace {

using orba_activity::Session;
using orba_activity::Store;

const int kAccounts = 1000;
const int kSessions = 100000;

Session Make(int i, int64_t now) {
  Session session;
  session.path = i % 3 == 0 ? "ssh" : "daemon";
  session.account = "user" + std::to_string(i % kAccounts);
  session.address = "10.0." + std::to_string((i / 250) % 250) + "." + std::to_string(i % 250);
  session.ended = now - (kSessions - i) * 60;  // one a minute, the last just now
  session.started = session.ended - 30;
  session.direction = i % 5 == 0 ? "restore" : "backup";
  session.files = 100 + i % 50;
  session.bytes = 1 << 20;
  session.result = i % 17 == 0 ? orba_activity::kResultFailed
                   : i % 11 == 0 ? orba_activity::kResultLoginFailed
                                 : orba_activity::kResultOk;
  session.cause = session.result == orba_activity::kResultOk ? "" : "a cause";
  session.exit_code = session.result == orba_activity::kResultOk ? 0 : 23;
  return session;
}

// One record of kSessions sessions of kAccounts accounts, in a folder of
// its own that goes at exit.
class Filled {
 public:
  Filled() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orba-bench-activity-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
    folder_ = pattern;
    std::string error;
    store_ = Store::Open(folder_ + "/activity.db", &error);
    if (!store_) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    now_ = orba_activity::Now();
    for (int i = 0; i < kSessions; ++i) {
      if (!store_->Record(Make(i, now_), settings_, &error)) std::abort();
    }
  }
  ~Filled() {
    store_.reset();
    const std::string command = "rm -rf '" + folder_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", folder_.c_str());
  }
  Store* store() { return store_.get(); }
  const orba_activity::Settings& settings() const { return settings_; }
  int64_t now() const { return now_; }

 private:
  std::string folder_;
  std::unique_ptr<Store> store_;
  orba_activity::Settings settings_;
  int64_t now_ = 0;
};

Filled& Record() {
  static Filled* filled = new Filled;  // gone at exit by atexit below
  return *filled;
}

// Each iteration records one more session; the record stays at its bound
// of 100,000 (the oldest goes).
void BM_RecordSession(benchmark::State& state) {
  Filled& filled = Record();
  int i = kSessions;
  std::string error;
  for (auto _ : state) {
    Session session = Make(i, filled.now());
    ++i;
    if (!filled.store()->Record(session, filled.settings(), &error)) state.SkipWithError(error.c_str());
  }
  state.counters["sessions"] = static_cast<double>(filled.store()->SessionCount());
}
BENCHMARK(BM_RecordSession)->Unit(benchmark::kMicrosecond);

// The per-account view of 1,000 accounts over 100,000 sessions.
void BM_AccountsView(benchmark::State& state) {
  Filled& filled = Record();
  std::vector<orba_activity::AccountActivity> accounts;
  std::string error;
  for (auto _ : state) {
    if (!filled.store()->Accounts(filled.settings(), filled.now(), {}, &accounts, &error))
      state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(accounts.data());
  }
  state.counters["accounts"] = static_cast<double>(accounts.size());
}
BENCHMARK(BM_AccountsView)->Unit(benchmark::kMillisecond);

// The failed logins by address over the same record.
void BM_FailuresView(benchmark::State& state) {
  Filled& filled = Record();
  std::vector<orba_activity::AddressFailures> failures;
  std::string error;
  for (auto _ : state) {
    if (!filled.store()->Failures(filled.settings(), filled.now(), &failures, &error))
      state.SkipWithError(error.c_str());
  }
  state.counters["addresses"] = static_cast<double>(failures.size());
}
BENCHMARK(BM_FailuresView)->Unit(benchmark::kMillisecond);

// The page's sessions list: the newest 100, of everyone or of one account.
void BM_SessionsPage(benchmark::State& state) {
  Filled& filled = Record();
  orba_activity::SessionFilter filter;
  if (state.range(0) == 1) filter.account = "user7";
  std::vector<Session> sessions;
  std::string error;
  for (auto _ : state) {
    if (!filled.store()->Sessions(filter, &sessions, &error)) state.SkipWithError(error.c_str());
  }
  state.counters["shown"] = static_cast<double>(sessions.size());
}
BENCHMARK(BM_SessionsPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &Record();
  return 0;
}
