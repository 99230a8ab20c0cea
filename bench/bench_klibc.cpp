// Cost of the keyed line operations on files of account-store size: a keyed
// read per account line while listing, and the two writes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "klibc.h"

namespace {

// A scratch folder that is the working directory while a benchmark runs.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-klibc-XXXXXX";
    if (!::mkdtemp(&path_[0]) || ::chdir(path_.c_str()) != 0) std::abort();
  }
  ~Scratch() {
    (void)std::system(("rm -rf '" + path_ + "'").c_str());
  }

 private:
  std::string path_;
};

constexpr char kFile[] = "accounts";

std::string AccountLine(int uid) {
  return std::to_string(1000 + uid) + ":" + std::string(56, 'A' + uid % 26) + "==";
}

void WriteAccounts(int count) {
  FILE* out = std::fopen(kFile, "w");
  for (int i = 0; i < count; ++i) std::fprintf(out, "%s\n", AccountLine(i).c_str());
  std::fclose(out);
}

void BM_GetLine(benchmark::State& state) {
  Scratch scratch;
  const int lines = static_cast<int>(state.range(0));
  WriteAccounts(lines);
  char buffer[4096];
  int uid = 0;
  for (auto _ : state) {
    std::string key = std::to_string(1000 + uid) + ":";
    if (KLIBCFileGetLine(kFile, key.c_str(), buffer, 4095, KLIBC_LINE_MATCH_PREFIX) <= 0)
      state.SkipWithError("line not found");
    uid = (uid + 7919) % lines;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLine)->Arg(100)->Arg(1000)->Arg(10000);

void BM_AddLine(benchmark::State& state) {
  Scratch scratch;
  WriteAccounts(static_cast<int>(state.range(0)));
  int uid = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (KLIBCFileAddLine(kFile, nullptr, AccountLine(uid++).c_str(), KLIBC_LINE_APPEND) != 1)
      state.SkipWithError("add failed");
  }
}
BENCHMARK(BM_AddLine)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SetLine(benchmark::State& state) {
  Scratch scratch;
  const int lines = static_cast<int>(state.range(0));
  WriteAccounts(lines);
  int uid = 0;
  int round = 0;
  for (auto _ : state) {
    std::string key = std::to_string(1000 + uid) + ":";
    std::string line = key + std::string(56, 'a' + round++ % 26) + "==";
    if (KLIBCFileSetLine(kFile, key.c_str(), line.c_str(), KLIBC_LINE_MATCH_PREFIX) != 1)
      state.SkipWithError("set failed");
    uid = (uid + 7919) % lines;
  }
}
BENCHMARK(BM_SetLine)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The scratch tree's flag file, holding text.
void WriteSupportFile(const char* text) {
  ::mkdir("etc", 0755);
  ::mkdir("etc/orba", 0755);
  FILE* out = std::fopen("etc/orba/support.conf", "w");
  std::fputs(text, out);
  std::fclose(out);
}

// A capability flag, as every Chronar and network backup call asks for one:
// answered from the kept copy of the flag file after one stat(), against
// the stat() alone (the floor of a check on every call) and reading the
// file whole (what each call cost before the copy was kept).
void BM_SupportGet(benchmark::State& state) {
  Scratch scratch;
  WriteSupportFile("support_usb_volume=no\nsupport_chronar=yes\nsupport_ssh=yes\n");
  for (auto _ : state) benchmark::DoNotOptimize(KLIBCSupportGet("support_chronar"));
}
BENCHMARK(BM_SupportGet);

void BM_SupportGetFloorStat(benchmark::State& state) {
  Scratch scratch;
  WriteSupportFile("");
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::stat("./etc/orba/support.conf", &st));
}
BENCHMARK(BM_SupportGetFloorStat);

void BM_SupportGetReadingTheFile(benchmark::State& state) {
  Scratch scratch;
  WriteSupportFile("support_usb_volume=no\nsupport_chronar=yes\nsupport_ssh=yes\n");
  char buffer[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(KLIBCFileGetKeyValue("./etc/orba/support.conf", "support_chronar",
                                                  buffer, sizeof buffer, 0));
  }
}
BENCHMARK(BM_SupportGetReadingTheFile);

}  // namespace

BENCHMARK_MAIN();
