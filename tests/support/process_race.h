// Processes started at one moment, for the tests of writers that race.
#ifndef ORBA_TESTS_SUPPORT_PROCESS_RACE_H_
#define ORBA_TESTS_SUPPORT_PROCESS_RACE_H_

#include <functional>

namespace orba_test {

// Forks `children` processes that wait on one pipe and all run body(child)
// once it closes, each ending with what body returned as its exit status.
// Counts the processes that ended 0 (won) and 1 (refused). Fails the test
// (fatally: wrap the call in ASSERT_NO_FATAL_FAILURE) when a fork fails or a
// process did not exit.
void RaceChildren(int children, const std::function<int(int child)>& body, int* winners,
                  int* refused);

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_PROCESS_RACE_H_
