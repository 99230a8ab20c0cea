/*
 * Runs the ssh and rsync clients as child processes against the SSH server of the sandbox and
 * collects what they print. SetUp makes the keys in the tree and lists only alice's, so the
 * stranger's key stays one that is refused. Commands run to their end through Run, which starts
 * the child with Start, waits for it and reads run.out back. RsyncSsh builds on the same ssh
 * command line that Ssh gives.
 */
#include "support/ssh_test.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/sandbox_fixture.h"

namespace orba_test {

void SshTest::SetUp() {
  RsyncdTest::SetUp();
  // On a root sandbox logins run as nobody, who has to reach the tree.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "laptop", "-f",
                 "alice.key"}).status, 0);
  ASSERT_EQ(Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "stranger.key"})
                .status, 0);
  AddKey("alice", "alice.key");
}

void SshTest::AddKey(const std::string& user, const std::string& keyfile) {
  Outcome added = Run({ORBA_SANDBOX_BINARY, "--root", root(), "user", "key", "add", user,
                       ReadFile(keyfile + ".pub")});
  ASSERT_EQ(added.status, 0) << added.output;
}

// The output goes to one file, run.out, which the next Run removes and writes anew, so two calls
// must not overlap. Status -1 covers a child that could not start, one killed after kSeconds and
// one ended by a signal.
Outcome SshTest::Run(const std::vector<std::string>& args) {
  pid_t pid = Start(args, "run.out");
  if (pid < 0) return {-1, "cannot start " + args[0]};
  int status = WaitChild(pid, kSeconds);
  // The killed child is reaped before its output is read, so it leaves no zombie and writes
  // nothing more.
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile("run.out")};
}

pid_t SshTest::Start(const std::vector<std::string>& args, const std::string& out) {
  ::unlink(out.c_str());
  return SpawnLogged(args, {"HOME=" + root(), "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, out);
}

std::vector<std::string> SshTest::Ssh(const std::string& key, int port, const std::string& from) {
  // BatchMode makes ssh fail instead of waiting for a password nobody types. Port 0 means the
  // fixture's ssh_port_.
  std::vector<std::string> argv = {
      "/usr/bin/ssh", "-p", std::to_string(port ? port : ssh_port_), "-i", key,
      "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
      "-o", "UserKnownHostsFile=" + root() + "/known_hosts", "-o", "IdentitiesOnly=yes",
      "-o", "ConnectTimeout=20"};
  if (!from.empty()) argv.insert(argv.end(), {"-b", from});
  return argv;
}

// The words are joined without quoting and rsync splits them again at blanks, so neither the key's
// name nor the root path may hold one.
std::string SshTest::RemoteShell(const std::string& key, int port, const std::string& from) {
  std::string line;
  for (const std::string& arg : Ssh(key, port, from)) line += (line.empty() ? "" : " ") + arg;
  return line;
}

Outcome SshTest::RsyncSsh(const std::vector<std::string>& args, const std::string& key, int port,
                          const std::string& from) {
  std::vector<std::string> argv = {"/usr/bin/rsync", "-e", RemoteShell(key, port, from)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

std::string SshTest::Log() { return ReadFile("var/orba/rsyncd/rsyncd.log"); }

}  // namespace orba_test
