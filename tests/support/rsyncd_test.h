// The network backup service as its end-to-end tests use it: a host serving
// the module in the test's tree, the daemon on a free port, the real rsync
// client, and the processes of the tree found by their command lines.
#ifndef ORBA_TESTS_SUPPORT_RSYNCD_TEST_H_
#define ORBA_TESTS_SUPPORT_RSYNCD_TEST_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/rsync_client.h"

namespace orba_test {

// Every live process of the tree at root: its rsync listeners, the rsync
// daemons and sshd servers serving its connections (zombies left out).
std::vector<pid_t> TreeProcesses(const std::string& root);

// True while the daemon receives the file `name` into NetBackup/backup/ of
// the tree: rsync's temporary file of it (.name.XXXXXX) is there.
bool ReceivingIntoBackup(const std::string& name);

// Polls check every 20 ms until it holds or seconds have passed.
bool Eventually(const std::function<bool()>& check, int seconds);

// Waits up to seconds for the child pid; its wait status, or -1.
int WaitChild(pid_t pid, int seconds);

// The tree of the network backup service's tests: users alice and bob, a
// volume, the daemon's and rsync over SSH's ports free ones, and the host
// serving the module in it.
class NetworkBackupTest : public HostTest {
 protected:
  void SetUp() override;

  Answer Backup(const httplib::Params& params);
  Answer Account(const std::string& method, const httplib::Params& params);
  // Creates the account alice ("pw") and switches the service on with
  // accounts in use.
  void SwitchOnWithAlice();

  // rsync://<user>@127.0.0.1:<daemon port>/NetBackup/<path>
  std::string Url(const std::string& path, const std::string& user = "alice") const;
  // Starts the real rsync client (password "pw", output appended to out);
  // its pid.
  pid_t StartRsync(const std::vector<std::string>& args, const std::string& out = "rsync.out",
                   const std::string& password = "pw");
  // Runs it to its end; its exit status (-1 when it was killed).
  int Rsync(const std::vector<std::string>& args, const std::string& password = "pw");

  pid_t DaemonPid();

  int daemon_port_ = 0;
  int ssh_port_ = 0;  // rsync over SSH (the stored rsync_sshd_port)
};

// The same, and no process of the tree may outlive the host.
class RsyncdTest : public NetworkBackupTest {
 protected:
  void TearDown() override;
};

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_RSYNCD_TEST_H_
