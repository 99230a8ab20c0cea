/*
 * Holds forked children at a pipe until the parent has forked them all, then sorts their exit
 * statuses into two counts.
 */
#include "support/process_race.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace orba_test {

void RaceChildren(int children, const std::function<int(int child)>& body, int* winners,
                  int* refused) {
  *winners = 0;
  *refused = 0;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int child = 0; child < children; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its copy of the write end first: a read sees end of file only once no
    // process holds that end, so it would otherwise block itself.
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      (void)!::read(go[0], &byte, 1);  // all start together when the pipe closes
      ::_exit(body(child));
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    *winners += WEXITSTATUS(status) == 0;
    *refused += WEXITSTATUS(status) == 1;
  }
}

}  // namespace orba_test
