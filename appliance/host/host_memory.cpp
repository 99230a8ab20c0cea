#include "appliance/host/host_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace orba_host {
namespace {

// Often enough that a burst's memory goes soon after it ends; a check costs
// a walk of the allocator's free lists, a trim a walk of its heaps.
constexpr std::chrono::milliseconds kCheckInterval(250);
// Blocks from this size on (an answer's text, a file read whole) are mapped
// for themselves and unmapped when freed, and a thread's heap gives back a
// free end of this size at once.
constexpr int kBigBlockBytes = 128 * 1024;
// Growth below this since the last trim is not worth a walk of the heaps.
constexpr long kGrowthPages = 256;

// The process's resident size in pages, or -1.
long ResidentPages() {
  char text[128] = {};
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  const char* at = n > 0 ? std::strchr(text, ' ') : nullptr;
  return at != nullptr ? std::atol(at + 1) : -1;
}

}  // namespace

bool ConfigureAllocator() {
  // Each call is made whatever the one before returned.
  bool fast_lists_off = mallopt(M_MXFAST, 0) == 1;
  bool mapped = mallopt(M_MMAP_THRESHOLD, kBigBlockBytes) == 1;
  bool trimmed = mallopt(M_TRIM_THRESHOLD, kBigBlockBytes) == 1;
  // No spare pages at a heap's end: each of some thirty worker arenas would
  // keep its 128 KiB for good, a trim never reaching them.
  bool unpadded = mallopt(M_TOP_PAD, 0) == 1;
  return fast_lists_off && mapped && trimmed && unpadded;
}

std::atomic<unsigned long> MemoryTrimmer::requests_{0};

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds quiet) : quiet_(quiet) {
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
  using Clock = std::chrono::steady_clock;
  size_t last_in_use = 0;
  long resident_after_trim = ResidentPages();
  unsigned long last_requests = requests_.load(std::memory_order_relaxed);
  Clock::time_point quiet_since = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, kCheckInterval, [this] { return stopping_; })) {
    lock.unlock();
    // Only a quiet host is trimmed: while requests come, the pages one
    // frees are the ones the next takes again, and a trim would make it
    // fault them in anew. Quiet is no request for the quiet spell and the
    // same allocator use at two looks (work of the host's own, outside
    // requests). And only one that grew since its last trim: what a trim
    // gave back still counts as the allocator's free memory, and a burst
    // shorter than a look leaves its use as it was.
    const unsigned long requests = requests_.load(std::memory_order_relaxed);
    const Clock::time_point now = Clock::now();
    if (requests != last_requests) quiet_since = now;
    last_requests = requests;
    const size_t in_use = mallinfo2().uordblks;
    const long resident = ResidentPages();
    if (resident >= 0 && resident < resident_after_trim) resident_after_trim = resident;
    if (now - quiet_since >= quiet_ && in_use == last_in_use &&
        resident > resident_after_trim + kGrowthPages) {
      if (TrimIfWorthIt()) trims_.fetch_add(1);
      resident_after_trim = ResidentPages();
    }
    last_in_use = in_use;
    lock.lock();
  }
}

bool HeldTrees::Reserve(size_t bytes) {
  size_t held = held_->load();
  do {
    if (bytes > budget_ || held > budget_ - bytes) return false;
  } while (!held_->compare_exchange_weak(held, held + bytes));
  return true;
}

}  // namespace orba_host
