#include "appliance/host/host_memory.h"

#include <malloc.h>

#include <chrono>

namespace orba_host {
namespace {

// Often enough that a burst's memory goes soon after it ends; a check costs
// a walk of the allocator's free lists, a trim a walk of its heaps.
constexpr std::chrono::milliseconds kCheckInterval(250);
// Blocks from this size on (an answer's text, a file read whole) are mapped
// for themselves and unmapped when freed, and a thread's heap gives back a
// free end of this size at once. Fixed thresholds also stop the allocator
// from raising them after each big block it frees, which would leave the
// next big answers in the arenas for good.
constexpr int kBigBlockBytes = 128 * 1024;

}  // namespace

MemoryTrimmer::MemoryTrimmer() {
  (void)mallopt(M_MMAP_THRESHOLD, kBigBlockBytes);
  (void)mallopt(M_TRIM_THRESHOLD, kBigBlockBytes);
  thread_ = std::thread([this] { Run(); });
}

MemoryTrimmer::~MemoryTrimmer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool MemoryTrimmer::TrimIfWorthIt() {
  struct mallinfo2 info = mallinfo2();
  if (info.fordblks <= kFreeBytesKept) return false;
  return malloc_trim(0) != 0;
}

void MemoryTrimmer::Run() {
  size_t last_in_use = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, kCheckInterval, [this] { return stopping_; })) {
    lock.unlock();
    // Only a quiet host is trimmed: while a request builds its answer, the
    // pages it frees are the ones it takes again next, and a trim would
    // make it fault them in anew.
    size_t in_use = mallinfo2().uordblks;
    if (in_use == last_in_use) (void)TrimIfWorthIt();
    last_in_use = in_use;
    lock.lock();
  }
}

}  // namespace orba_host
