// rsync over SSH as its end-to-end tests use it: the network backup tree,
// ed25519 keys made by ssh-keygen in it (alice.key, listed for alice, and
// stranger.key, listed for nobody), and the real ssh and rsync clients.
#ifndef ORBA_TESTS_SUPPORT_RSYNC_SSH_TEST_H_
#define ORBA_TESTS_SUPPORT_RSYNC_SSH_TEST_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/rsyncd_test.h"

#ifndef ORBA_SANDBOX_BINARY
#error "a test of rsync over SSH needs ORBA_SANDBOX_BINARY (it adds alice's key)"
#endif

namespace orba_test {

struct Outcome {
  int status;  // exit status, -1 when it did not end by itself
  std::string output;
};

class RsyncSshTest : public RsyncdTest {
 protected:
  static const int kSeconds = 60;

  void SetUp() override;

  // Runs argv to its end (killed after kSeconds); stdout and stderr.
  Outcome Run(const std::vector<std::string>& args);
  pid_t Start(const std::vector<std::string>& args, const std::string& out);

  // The ssh command line, as rsync's -e takes it too; from `from`, a local
  // address to connect from, when not empty.
  std::vector<std::string> Ssh(const std::string& key, int port = 0,
                               const std::string& from = "");
  std::string RemoteShell(const std::string& key, int port = 0, const std::string& from = "");
  Outcome RsyncSsh(const std::vector<std::string>& args, const std::string& key = "alice.key",
                   int port = 0, const std::string& from = "");

  std::vector<pid_t> SshdOfTree();
  std::string Log();
};

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_RSYNC_SSH_TEST_H_
