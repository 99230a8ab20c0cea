/*
 * Runs ssh and rsync over SSH against the network backup tree. SetUp makes two keys and lists only
 * alice's, through the sandbox binary. Run starts a command with Start, waits for it and collects
 * its status and output. RsyncSsh hands rsync the command line that Ssh builds, so plain ssh and
 * rsync log in with the same options.
 */
#include "support/rsync_ssh_test.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox_fixture.h"

namespace orba_test {

void RsyncSshTest::SetUp() {
  RsyncdTest::SetUp();
  // On a root sandbox logins run as nobody, who has to reach the tree.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "laptop", "-f",
                 "alice.key"}).status, 0);
  ASSERT_EQ(Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "stranger.key"})
                .status, 0);
  Outcome added = Run({ORBA_SANDBOX_BINARY, "--root", root(), "user", "key", "add", "alice",
                       ReadFile("alice.key.pub")});
  ASSERT_EQ(added.status, 0) << added.output;
}

Outcome RsyncSshTest::Run(const std::vector<std::string>& args) {
  pid_t pid = Start(args, "run.out");
  if (pid < 0) return {-1, "cannot start " + args[0]};
  int status = WaitChild(pid, kSeconds);
  // No exit within kSeconds: the child is killed and reaped here, while status stays -1, so that
  // the outcome reports -1 along with what was printed so far.
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile("run.out")};
}

pid_t RsyncSshTest::Start(const std::vector<std::string>& args, const std::string& out) {
  ::unlink(out.c_str());
  // SpawnLogged appends, so the old file is removed first and out holds this run alone.
  return SpawnLogged(args, {"HOME=" + root(), "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, out);
}

std::vector<std::string> RsyncSshTest::Ssh(const std::string& key, int port,
                                           const std::string& from) {
  // Port 0 stands for ssh_port_. BatchMode makes ssh fail where it would otherwise wait for a
  // password.
  std::vector<std::string> argv = {
      "/usr/bin/ssh", "-p", std::to_string(port ? port : ssh_port_), "-i", key,
      "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
      "-o", "UserKnownHostsFile=" + root() + "/known_hosts", "-o", "IdentitiesOnly=yes",
      "-o", "ConnectTimeout=20"};
  if (!from.empty()) {
    argv.push_back("-b");
    argv.push_back(from);
  }
  return argv;
}

std::string RsyncSshTest::RemoteShell(const std::string& key, int port, const std::string& from) {
  std::string line;
  // rsync splits the -e value at blanks and nothing is quoted here, so no argument, the key and
  // root() included, may hold one.
  for (const std::string& arg : Ssh(key, port, from)) line += (line.empty() ? "" : " ") + arg;
  return line;
}

Outcome RsyncSshTest::RsyncSsh(const std::vector<std::string>& args, const std::string& key,
                               int port, const std::string& from) {
  std::vector<std::string> argv = {"/usr/bin/rsync", "-e", RemoteShell(key, port, from)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

std::vector<pid_t> RsyncSshTest::SshdOfTree() {
  std::vector<pid_t> found;
  for (pid_t pid : TreeProcesses(root())) {
    if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sshd\n") found.push_back(pid);
  }
  return found;
}

std::string RsyncSshTest::Log() { return ReadFile("var/orba/rsyncd/rsyncd.log"); }

}  // namespace orba_test
