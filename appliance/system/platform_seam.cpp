// The test seam: injected faults by function name and the record of calls.
// Two atomics keep it to two relaxed loads per call while it is unused.
#include "platform_seam.h"

#include <atomic>
#include <map>
#include <mutex>

#include "klibc_error.h"

namespace {

// What is left to do for one function name. TakeFault uses up skip before it touches times: with
// skip 1 and times 2 the first call passes, the second and third fail, and the fourth passes
// because the entry is gone.
struct Fault {
  int result;
  unsigned int code;
  int times;  // -1: every call
  int skip;
};

// The mutex guards both containers. The two atomics outside are stored only while it is held, so
// g_faults_set follows whether faults has entries.
struct SeamState {
  std::mutex mutex;
  std::map<std::string, Fault> faults;
  std::vector<std::string> calls;
};

std::atomic<bool> g_faults_set{false};
std::atomic<bool> g_recording{false};

SeamState& State() {
  static SeamState* state = new SeamState;  // never destroyed: calls may come during exit
  return *state;
}

std::string CallText(const char* name, const char* detail) {
  std::string text(name);
  if (detail) text.append("(").append(detail).append(")");
  return text;
}

// Applies the fault for name, if one is due. Caller holds the mutex.
bool TakeFault(SeamState& state, const char* name, int* result) {
  auto it = state.faults.find(name);
  if (it == state.faults.end()) return false;
  Fault& fault = it->second;
  // A skipped call leaves *result and the last error untouched, so the caller carries on as if no
  // fault were set.
  if (fault.skip > 0) {
    --fault.skip;
    return false;
  }
  if (result) *result = fault.result;
  klibc_set_error(fault.code, __FILE__, __LINE__);
  // A times of -1 fails this test and is never counted down, so that fault stays until it is
  // replaced or removed. The erase ends the life of the fault reference, so nothing may read it
  // afterwards.
  if (fault.times > 0 && --fault.times == 0) {
    state.faults.erase(it);
    if (state.faults.empty()) g_faults_set.store(false, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace

namespace orba_seam {

void InjectFault(const std::string& name, int result, unsigned int code, int times, int skip) {
  SeamState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A times of 0 removes the fault for this name; below, any negative times becomes -1 and a
  // negative skip becomes 0.
  if (times == 0) {
    state.faults.erase(name);
  } else {
    state.faults[name] = Fault{result, code, times < 0 ? -1 : times, skip < 0 ? 0 : skip};
  }
  g_faults_set.store(!state.faults.empty(), std::memory_order_relaxed);
}

void ClearFaults() {
  SeamState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.faults.clear();
  g_faults_set.store(false, std::memory_order_relaxed);
}

void RecordCalls(bool on) {
  SeamState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Stopping leaves the list alone, so a test can stop recording first and read the calls
  // afterwards.
  if (on) state.calls.clear();
  g_recording.store(on, std::memory_order_relaxed);
}

std::vector<std::string> Calls() {
  SeamState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.calls;
}

int CallCount(const std::string& name) {
  SeamState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  int count = 0;
  for (const std::string& call : state.calls) {
    // The name has to end where the text ends or at '(', so "KLIBCSzListA" does not count
    // "KLIBCSzListAdd". A call shorter than name already fails the compare, which keeps the index
    // in range.
    if (call.compare(0, name.size(), name) == 0 &&
        (call.size() == name.size() || call[name.size()] == '('))
      ++count;
  }
  return count;
}

}  // namespace orba_seam

extern "C" int orba_seam_enter(const char* name, const char* detail, int* result) {
  // The flags only decide whether to take the lock; TakeFault looks in the map again under it, so
  // an outdated true merely finds no fault.
  bool faults = g_faults_set.load(std::memory_order_relaxed);
  bool recording = g_recording.load(std::memory_order_relaxed);
  if (!faults && !recording) return 0;
  SeamState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Recorded before the fault is tried, so calls made to fail appear in the record too.
  if (recording) state.calls.push_back(CallText(name, detail));
  return faults && TakeFault(state, name, result) ? 1 : 0;
}

extern "C" int orba_seam_active(void) {
  return g_faults_set.load(std::memory_order_relaxed) ||
         g_recording.load(std::memory_order_relaxed);
}
