// rsync over SSH as its end-to-end tests use it: the network backup tree
// (RsyncdTest), keys made by ssh-keygen in the tree (alice.key, listed for
// alice; stranger.key, listed for nobody), and the real ssh and rsync
// clients against the service's SSH server.
#ifndef ORBA_TESTS_SUPPORT_SSH_TEST_H_
#define ORBA_TESTS_SUPPORT_SSH_TEST_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/rsyncd_test.h"

namespace orba_test {

struct Outcome {
  int status;  // exit status, -1 when it did not end by itself
  std::string output;
};

class SshTest : public RsyncdTest {
 protected:
  static constexpr int kSeconds = 60;

  void SetUp() override;

  // Lets the public key of keyfile ("<keyfile>.pub") log in as user.
  void AddKey(const std::string& user, const std::string& keyfile);

  // Runs argv to its end (killed after kSeconds); stdout and stderr.
  Outcome Run(const std::vector<std::string>& args);
  pid_t Start(const std::vector<std::string>& args, const std::string& out);

  // The ssh command line, as rsync's -e takes it too; from `from`, a local
  // address to connect from (127.0.0.2, say), when not empty.
  std::vector<std::string> Ssh(const std::string& key, int port = 0, const std::string& from = "");
  std::string RemoteShell(const std::string& key, int port = 0, const std::string& from = "");
  Outcome RsyncSsh(const std::vector<std::string>& args, const std::string& key = "alice.key",
                   int port = 0, const std::string& from = "");

  std::string Log();
};

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_SSH_TEST_H_
