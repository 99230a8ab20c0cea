// The appliance's one test-only seam: make a chosen platform call fail with a
// chosen result and error code, and read which platform calls were made.
//
// Every public function of the appliance libraries (KLIBC*, ORBAUser*,
// KLIBService*, ORBAShare*, ORBAVolume*, VolumePathParseEx,
// ORBAServiceVolume*, WebUtils::IsPortConflict) enters through
// ORBA_PLATFORM_ENTRY, so tests see the calls in the order the module made
// them. While no test has asked for either, the seam costs two relaxed
// atomic loads per call and changes nothing.
//
// The seam is process-wide and safe for concurrent use.
#ifndef ORBA_APPLIANCE_SYSTEM_PLATFORM_SEAM_H_
#define ORBA_APPLIANCE_SYSTEM_PLATFORM_SEAM_H_

#include <string>
#include <vector>

namespace orba_seam {

// From now on, calls of the platform function `name` fail: the call returns
// `result` (a null pointer for functions returning one, nothing for void
// ones) with the last-error record set to `code`. `skip` calls pass first;
// then `times` calls fail (-1: every call). A new fault for the same name
// replaces the old one.
void InjectFault(const std::string& name, int result, unsigned int code, int times = -1,
                 int skip = 0);
// Removes every fault.
void ClearFaults();

// Starts (or stops) recording the platform calls; starting clears the record.
void RecordCalls(bool on);
// The calls recorded, in order, each "Name" or "Name(detail)" where the
// function names a detail (a service, share, key or capability).
std::vector<std::string> Calls();
// How many recorded calls have the given name (detail ignored).
int CallCount(const std::string& name);

}  // namespace orba_seam

// For the appliance libraries only. Records the call and tells whether a
// fault applies to it; if so, *result holds the result to return and the
// last-error record is already set.
extern "C" int orba_seam_enter(const char* name, const char* detail, int* result);

#ifdef ORBA_APPLIANCE_BUILD
// The installed appliance has no seam: nothing can inject a fault into it,
// and its libraries export none of the functions above.
#define ORBA_PLATFORM_ENTRY(name, detail, result_ptr) \
  ((void)(name), (void)(detail), (void)(result_ptr), 0)
#define orba_seam_active() 0
#else
// Non-zero while a test records calls or has set a fault: a call whose
// detail costs work to make (a number formatted) makes it only then.
extern "C" int orba_seam_active(void);

#define ORBA_PLATFORM_ENTRY(name, detail, result_ptr) \
  orba_seam_enter((name), (detail), (result_ptr))
#endif

#endif  // ORBA_APPLIANCE_SYSTEM_PLATFORM_SEAM_H_
