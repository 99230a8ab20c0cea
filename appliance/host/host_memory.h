// The host's memory: how the allocator is set up, what gives freed memory
// back to the system, and how much of the module's answers may wait beside
// their texts.
//
// A big answer (a list of tens of thousands of accounts) is built, written
// and freed in the worker thread's own allocator arena: about half a
// million small blocks at 50,000 accounts. The allocator's defaults keep
// small freed blocks in per-arena "fast" lists that are merged only later,
// into the free end of the thread's heap, which a trim leaves alone for
// every heap but the main one; so every worker that once served such a list
// would hold its peak for the life of the host. ConfigureAllocator turns
// those lists off, so a freed block merges at once and a heap's free end is
// cut back, and the trimmer hands the rest (free blocks inside the heaps)
// back once the host has gone quiet.
#ifndef ORBA_APPLIANCE_HOST_HOST_MEMORY_H_
#define ORBA_APPLIANCE_HOST_HOST_MEMORY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace orba_host {

// Sets the allocator up for the host; called first in main, before any
// thread starts. Small freed blocks merge at once (no fast lists), blocks of
// 128 KiB and more are mapped for themselves, and a heap's free end of
// 128 KiB or more goes back at once, with no spare pages kept at the end.
// Fixed thresholds also stop the
// allocator from raising them after each big block it frees, which would
// leave the next big answers in the arenas for good. False when the
// allocator refused a setting (another allocator, or a sanitizer's).
bool ConfigureAllocator();

// Trims only a quiet host: one that served no request for kQuietBeforeTrim
// and whose allocator use stayed the same meanwhile. A host asked every few
// hundred milliseconds keeps its heap: each request would otherwise fault
// in again the pages a trim between them gave back (a list of 50,000
// accounts some 7,700 of them, against 500 when nothing was trimmed).
class MemoryTrimmer {
 public:
  static constexpr std::chrono::milliseconds kQuietBeforeTrim{500};

  // Starts the trimmer's thread; it trims after quiet spells of `quiet`.
  explicit MemoryTrimmer(std::chrono::milliseconds quiet = kQuietBeforeTrim);
  // Stops it and waits for it.
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Returns the allocator's free pages to the system when it holds more than
  // kFreeBytesKept of free memory. Returns true when it trimmed.
  static bool TrimIfWorthIt();

  // How many trims the thread has made.
  unsigned trims() const { return trims_.load(); }

  // Says that a request came: the quiet spell before a trim starts again.
  // Cheap enough for every request (one relaxed increment).
  static void NoteRequest() { requests_.fetch_add(1, std::memory_order_relaxed); }

  static constexpr size_t kFreeBytesKept = 1u << 20;

 private:
  void Run();

  static std::atomic<unsigned long> requests_;

  const std::chrono::milliseconds quiet_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<unsigned> trims_{0};
  std::thread thread_;
};

// The module answers' trees that wait until their texts are sent, counted by
// their texts' bytes against a budget. Freeing a tree of 10,000 accounts
// takes a client's time (about 0.6 ms) when done before the answer goes out;
// held until it is out, it stays beside its text as long as the client takes
// to read it (up to the answer deadline), so a budget bounds what slow
// readers can make the host hold: a tree is about seven times its text.
class HeldTrees {
 public:
  explicit HeldTrees(size_t budget_bytes) : budget_(budget_bytes) {}

  // Takes what *tree owns into a holder that gives the bytes back to the
  // budget when it is released, when text_bytes fit the budget; otherwise
  // leaves *tree as it is (its owner frees it now) and returns nullptr.
  template <typename Tree, typename Held = std::remove_reference_t<Tree>>
  std::shared_ptr<void> Hold(Tree&& tree, size_t text_bytes) {
    static_assert(!std::is_lvalue_reference<Tree>::value, "a tree is handed over (std::move)");
    if (!Reserve(text_bytes)) return nullptr;
    // The count lives as long as the last holder, which may outlive this.
    std::shared_ptr<std::atomic<size_t>> count = held_;
    return std::shared_ptr<void>(new Held(std::move(tree)), [count, text_bytes](void* held) {
      delete static_cast<Held*>(held);
      count->fetch_sub(text_bytes);
    });
  }

  size_t held_bytes() const { return held_->load(); }
  size_t budget_bytes() const { return budget_; }

  // Texts of this many bytes in all may wait with their trees: about 16 lists
  // of 10,000 accounts, 5 of 50,000; some 120 MB of trees at most.
  static constexpr size_t kDefaultBudget = 16u << 20;

 private:
  bool Reserve(size_t bytes);

  const size_t budget_;
  std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_MEMORY_H_
