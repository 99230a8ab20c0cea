// Gives the memory of finished requests back to the system.
//
// A big answer (a list of tens of thousands of accounts) is built, copied and
// written in memory of the worker thread's own allocator arena; once freed,
// the allocator keeps it for reuse, so every worker that once served such a
// list would hold its peak for the life of the host. The trimmer looks at
// the allocator a few times a second and, when no request changed its use
// since the last look and it holds more than a little free memory, hands the
// free pages back, so the host returns to about its idle size once a burst
// is over.
#ifndef ORBA_APPLIANCE_HOST_HOST_MEMORY_H_
#define ORBA_APPLIANCE_HOST_HOST_MEMORY_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace orba_host {

class MemoryTrimmer {
 public:
  // Sets the allocator's thresholds for big blocks and starts the trimmer's
  // thread.
  MemoryTrimmer();
  // Stops it and waits for it.
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Returns the allocator's free pages to the system when it holds more than
  // kFreeBytesKept of free memory. Returns true when it trimmed.
  static bool TrimIfWorthIt();

  static constexpr size_t kFreeBytesKept = 1u << 20;

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_MEMORY_H_
