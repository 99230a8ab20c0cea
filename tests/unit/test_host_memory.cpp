// The host's memory: a worker's freed small blocks go back to the system,
// the trimmer gives them back once the process is quiet (and only once per
// quiet spell, never while requests keep coming), and the trees that wait
// for their answers' texts stay within their budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance/host/host_memory.h"
#include "support/sanitized.h"

namespace {

using orba_host::HeldTrees;
using orba_host::MemoryTrimmer;

using orba_test::kSanitized;

// The resident size in KiB, read without allocating (the trimmer watches the
// allocator's use).
long ResidentKib() {
  char text[128] = {};
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  char* at = std::strchr(text, ' ');
  return at != nullptr ? std::atol(at + 1) * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// A worker thread of its own (so its own allocator arena, as the host's
// request threads have) that makes and frees, on request, what a list of
// 50,000 accounts makes: half a million small blocks, about 30 MB, freed in
// the order they were made. It lives on until the test ends, as a worker
// does.
class Worker {
 public:
  static constexpr size_t kBlocks = 500000;
  static constexpr long kBlocksKib = 30 * 1024;  // about, with their headers

  // keeps_one: whether each burst leaves a block made after its others
  // (what outlives a request: a file's kept copy, a connection's state), so
  // that their freed memory stays inside the heap rather than at its end.
  explicit Worker(bool keeps_one, size_t blocks = kBlocks)
      : keeps_one_(keeps_one), blocks_(blocks), thread_([this] { Run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Makes the blocks (kBlocks unless told), touches them, frees them all;
  // returns once done.
  void Burst() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++wanted_;
    wake_.notify_all();
    wake_.wait(lock, [this] { return done_ == wanted_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || done_ != wanted_; });
      if (stopping_) break;
      std::free(survivor_);
      std::vector<char*> blocks(blocks_);
      for (size_t i = 0; i < blocks_; ++i) {
        blocks[i] = static_cast<char*>(std::malloc(24 + 16 * (i % 3)));
        std::memset(blocks[i], 'x', 24);
      }
      if (keeps_one_) {
        survivor_ = static_cast<char*>(std::malloc(64));
        std::memset(survivor_, 'y', 64);
      }
      for (char* block : blocks) std::free(block);
      ++done_;
      wake_.notify_all();
    }
    std::free(survivor_);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  unsigned wanted_ = 0, done_ = 0;
  const bool keeps_one_;
  const size_t blocks_;
  char* survivor_ = nullptr;
  std::thread thread_;
};

TEST(HostMemoryTest, AWorkersFreedSmallBlocksGoBackWithATrim) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator takes no settings and keeps freed memory";
  ASSERT_TRUE(orba_host::ConfigureAllocator());
  Worker worker(false);
  (void)MemoryTrimmer::TrimIfWorthIt();
  const long before = ResidentKib();
  worker.Burst();
  (void)MemoryTrimmer::TrimIfWorthIt();
  // The allocator's defaults keep all of it: a trim merges the freed blocks
  // into the free end of the thread's heap, which it never cuts back.
  EXPECT_LT(ResidentKib() - before, Worker::kBlocksKib / 6)
      << "before " << before << " KiB, after " << ResidentKib() << " KiB";
}

TEST(HostMemoryTest, ManyWorkersKeepNoSparePagesAfterABurst) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator takes no settings and keeps freed memory";
  ASSERT_TRUE(orba_host::ConfigureAllocator());
  // As many as the host's workers that served connections; the allocator's
  // default keeps 128 KiB at the end of each one's heap.
  constexpr int kWorkers = 24;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<Worker>(false, 20000));
  (void)MemoryTrimmer::TrimIfWorthIt();
  const long before = ResidentKib();
  for (auto& worker : workers) worker->Burst();
  (void)MemoryTrimmer::TrimIfWorthIt();
  EXPECT_LT(ResidentKib() - before, kWorkers * 48)
      << "before " << before << " KiB, after " << ResidentKib() << " KiB";
}

TEST(HostMemoryTest, TheTrimmerGivesABurstBackOnceTheProcessIsQuiet) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator takes no settings and keeps freed memory";
  ASSERT_TRUE(orba_host::ConfigureAllocator());
  Worker worker(true);
  MemoryTrimmer trimmer;
  worker.Burst();
  // Generous: the trimmer looks four times a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (trimmer.trims() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(trimmer.trims(), 0u) << "no trim in 20 s of quiet";
  const long settled = ResidentKib();

  // A quiet process is trimmed once, not at every look.
  const unsigned trims = trimmer.trims();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(trimmer.trims(), trims);

  // Bursts while it runs, and each one's memory goes again.
  for (int round = 0; round < 3; ++round) {
    const unsigned before = trimmer.trims();
    worker.Burst();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (trimmer.trims() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(trimmer.trims(), before) << "round " << round;
    EXPECT_LT(ResidentKib() - settled, Worker::kBlocksKib / 6) << "round " << round;
  }
}

TEST(HostMemoryTest, TheTrimmerLeavesAHostThatServesRequestsAlone) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator takes no settings and keeps freed memory";
  ASSERT_TRUE(orba_host::ConfigureAllocator());
  Worker worker(true);
  MemoryTrimmer trimmer;
  worker.Burst();
  // A request every 100 ms: the allocator's use is the same at every look,
  // but the host is not quiet, and the next request would fault the pages
  // in again. Three times the quiet spell without a trim.
  const auto busy_until = std::chrono::steady_clock::now() + 3 * MemoryTrimmer::kQuietBeforeTrim;
  while (std::chrono::steady_clock::now() < busy_until) {
    MemoryTrimmer::NoteRequest();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(trimmer.trims(), 0u) << "trimmed between requests";
  // Once the requests stop, the burst goes back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (trimmer.trims() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(trimmer.trims(), 0u) << "no trim in 20 s after the last request";
}

// A tree that says when it is freed.
struct Tree {
  explicit Tree(std::shared_ptr<int> alive) : alive(std::move(alive)) {}
  Tree(Tree&&) = default;
  std::shared_ptr<int> alive;
};

TEST(HostMemoryTest, HeldTreesStayWithinTheirBudget) {
  HeldTrees held(100);
  auto alive = std::make_shared<int>(0);
  auto tree = [&] { return Tree(alive); };

  Tree first = tree();
  std::shared_ptr<void> a = held.Hold(std::move(first), 60);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(first.alive, nullptr);  // taken
  EXPECT_EQ(held.held_bytes(), 60u);

  const struct {
    size_t bytes;
    bool fits;
  } cases[] = {{41, false}, {40, true}, {1, false}};
  std::vector<std::shared_ptr<void>> holders;
  for (const auto& c : cases) {
    Tree next = tree();
    std::shared_ptr<void> holder = held.Hold(std::move(next), c.bytes);
    EXPECT_EQ(holder != nullptr, c.fits) << c.bytes;
    // A refused tree stays with its owner, to be freed there.
    EXPECT_EQ(next.alive != nullptr, !c.fits) << c.bytes;
    if (holder) holders.push_back(holder);
  }
  EXPECT_EQ(held.held_bytes(), 100u);

  // Released, a tree is freed and its bytes are the budget's again.
  const long before = alive.use_count();
  a.reset();
  EXPECT_EQ(alive.use_count(), before - 1);
  EXPECT_EQ(held.held_bytes(), 40u);
  Tree big = tree();
  EXPECT_EQ(held.Hold(std::move(big), 101), nullptr);  // never fits
  Tree last = tree();
  EXPECT_NE(held.Hold(std::move(last), 60), nullptr);
}

TEST(HostMemoryTest, AHolderMayOutliveItsBudget) {
  auto alive = std::make_shared<int>(0);
  std::shared_ptr<void> holder;
  {
    HeldTrees held(10);
    holder = held.Hold(Tree(alive), 10);
    ASSERT_NE(holder, nullptr);
  }
  holder.reset();  // the count it gives back to is still there
  EXPECT_EQ(alive.use_count(), 1);
}

TEST(HostMemoryTest, ManyThreadsNeverHoldMoreThanTheBudget) {
  HeldTrees held(1000);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_ptr<void> holder = held.Hold(std::string(8, 'x'), 300);
        if (held.held_bytes() > held.budget_bytes()) over = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(held.held_bytes(), 0u);
}

}  // namespace
