// The account store's operations at 100, 1,000 and 10,000 accounts (and as
// many users), each in a sandbox tree of its own under the temp folder.
// listAll reads the file once and then makes one user lookup and one keyed
// read per line, so its cost per account should stay flat as the file grows.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <string>

#include "klibc.h"
#include "rsync_account/rsync_account.h"

namespace {

const char kAccounts[] = "usr/orba/etc/rsyncd.account";
constexpr unsigned int kFirstUid = 10000;

std::string UserName(int i) { return "user" + std::to_string(i); }

// One sandbox tree with `size` users, each with an account, plus one user
// ("spare") without one. Built once per size; the working directory is the
// tree while it is current.
class Sandbox {
 public:
  // The last tree is removed at exit too.
  static Sandbox& For(int size) {
    static std::unique_ptr<Sandbox> current;
    if (current == nullptr || current->size_ != size) {
      current.reset();
      current.reset(new Sandbox(size));
    }
    return *current;
  }

  ~Sandbox() {
    (void)::chdir("/");
    std::string command = "rm -rf '" + root_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root_.c_str());
  }

  unsigned int SpareUid() const { return kFirstUid + static_cast<unsigned int>(size_); }

 private:
  explicit Sandbox(int size) : size_(size) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orba-bench-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr || ::chdir(pattern.c_str()) != 0) std::abort();
    root_ = pattern;
    for (const char* dir : {"etc", "etc/orba", "usr", "usr/orba", "usr/orba/etc"}) ::mkdir(dir, 0755);
    WriteUsers();
    WriteAccounts();
  }

  void WriteUsers() {
    std::ofstream users("etc/orba/users");
    for (int i = 0; i <= size_; ++i) {
      users << (i < size_ ? UserName(i) : "spare") << ':' << kFirstUid + i << ":local:User "
            << i << '\n';
    }
  }

  // Every line carries a real stored password, made once by the store.
  void WriteAccounts() {
    RsyncAccount first;
    if (!first.create(UserName(0), "benchmark password")) std::abort();
    std::ifstream in(kAccounts);
    std::string line;
    std::getline(in, line);
    std::string stored = line.substr(line.find(':') + 1);
    in.close();
    std::ofstream out(kAccounts, std::ios::trunc);
    for (int i = 0; i < size_; ++i) out << kFirstUid + i << ':' << stored << '\n';
  }

  int size_;
  std::string root_;
};

void BM_ListAll(benchmark::State& state) {
  Sandbox::For(static_cast<int>(state.range(0)));
  std::list<RsyncAccount> accounts;
  for (auto _ : state) {
    if (!RsyncAccount::listAll(accounts)) state.SkipWithError("listAll failed");
    benchmark::DoNotOptimize(accounts.size());
  }
  if (static_cast<int64_t>(accounts.size()) != state.range(0)) state.SkipWithError("short list");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Create(benchmark::State& state) {
  Sandbox& sandbox = Sandbox::For(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    RsyncAccount account;
    if (!account.create("spare", "new password")) state.SkipWithError("create failed");
    state.PauseTiming();
    if (!account.remove()) state.SkipWithError("remove failed");
    state.ResumeTiming();
  }
  (void)sandbox;
}

void BM_SetPassword(benchmark::State& state) {
  int size = static_cast<int>(state.range(0));
  Sandbox::For(size);
  RsyncAccount account;
  if (!account.load(UserName(size / 2))) state.SkipWithError("load failed");
  for (auto _ : state) {
    if (!account.setPassword("changed password")) state.SkipWithError("setPassword failed");
  }
}

void BM_Remove(benchmark::State& state) {
  int size = static_cast<int>(state.range(0));
  Sandbox::For(size);
  RsyncAccount account;
  if (!account.load(UserName(size / 2))) state.SkipWithError("load failed");
  std::string line = std::to_string(account.getUid()) + ":";
  {
    char buffer[4096] = {0};
    if (KLIBCFileGetLine(kAccounts, line.c_str(), buffer, 4095, KLIBC_LINE_MATCH_PREFIX) <= 0)
      state.SkipWithError("no line");
    line = buffer;
  }
  for (auto _ : state) {
    if (!account.remove()) state.SkipWithError("remove failed");
    state.PauseTiming();
    if (KLIBCFileAddLine(kAccounts, nullptr, line.c_str(), KLIBC_LINE_APPEND) <= 0)
      state.SkipWithError("re-adding failed");
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ListAll)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Create)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetPassword)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Remove)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
