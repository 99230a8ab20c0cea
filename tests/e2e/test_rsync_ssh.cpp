// rsync over SSH end to end: the host serving the module in the test's
// tree, the service's SSH server, and the real ssh and rsync clients with
// keys made by ssh-keygen in the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/process_race.h"
#include "support/sandbox_fixture.h"
#include "support/ssh_test.h"

namespace {

using orba_test::Answer;
using orba_test::ConnectLoopback;
using orba_test::Eventually;
using orba_test::ProcessGone;
using orba_test::ReadFile;
using orba_test::TreeProcesses;
using orba_test::WriteFile;

using orba_test::Outcome;

class RsyncSshTest : public orba_test::SshTest {
 protected:
  std::vector<pid_t> SshdOfTree() {
    std::vector<pid_t> found;
    for (pid_t pid : TreeProcesses(root())) {
      if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sshd\n") found.push_back(pid);
    }
    return found;
  }
};

// A backup over SSH lands byte for byte in NetBackup, owned by the user the
// daemon transfers as, and comes back the same way.
TEST_F(RsyncSshTest, BackupLandsByteForByteAndComesBack) {
  SwitchOnWithAlice();
  std::string data;
  for (unsigned i = 0; i < 300000; ++i) data.push_back(static_cast<char>((i * 7919u) % 251u));
  orba_test::MakeDirs("source/photos");
  WriteFile("source/photos/big.bin", data);
  WriteFile("source/notes.txt", "notes\n");
  Outcome pushed = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"});
  ASSERT_EQ(pushed.status, 0) << pushed.output << Log();
  EXPECT_EQ(ReadFile("volume1/NetBackup/photos/big.bin"), data);
  EXPECT_EQ(ReadFile("volume1/NetBackup/notes.txt"), "notes\n");
  struct stat st;
  ASSERT_EQ(::stat("volume1/NetBackup/photos/big.bin", &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? 65534u : ::getuid()) << "the transfer's user";
  // As the daemon does, fake super keeps the owner the client sent (root's,
  // here) as an attribute where the folder keeps attributes.
  if (::geteuid() == 0 && ::setxattr("volume1/NetBackup", "user.probe", "1", 1, 0) == 0) {
    char names[256] = {0};
    ssize_t length = ::listxattr("volume1/NetBackup/photos/big.bin", names, sizeof names);
    EXPECT_NE(std::string(names, length > 0 ? static_cast<size_t>(length) : 0).find("user.rsync.%stat"),
              std::string::npos);
  }

  Outcome pulled = RsyncSsh({"-a", "alice@127.0.0.1:photos/", "restored/"});
  ASSERT_EQ(pulled.status, 0) << pulled.output << Log();
  EXPECT_EQ(ReadFile("restored/big.bin"), data);
}

// Nothing but rsync inside NetBackup, and only for a listed key.
TEST_F(RsyncSshTest, EverythingElseIsRefused) {
  SwitchOnWithAlice();
  WriteFile("secret.txt", "tree secret\n");
  orba_test::MakeDirs("source");
  WriteFile("source/a.txt", "a\n");
  auto ssh = [&](const std::string& key, std::vector<std::string> rest) {
    std::vector<std::string> argv = Ssh(key);
    argv.insert(argv.end(), rest.begin(), rest.end());
    return Run(argv);
  };

  Outcome stranger = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}, "stranger.key");
  EXPECT_NE(stranger.status, 0);
  EXPECT_NE(stranger.output.find("Permission denied (publickey)"), std::string::npos)
      << stranger.output;
  Outcome other_user = RsyncSsh({"-a", "source/", "bob@127.0.0.1:"});
  EXPECT_NE(other_user.status, 0) << "alice's key is not bob's";
  Outcome password = Run({"/usr/bin/ssh", "-p", std::to_string(ssh_port_), "-o",
                          "BatchMode=yes", "-o", "PubkeyAuthentication=no", "-o",
                          "PreferredAuthentications=password,keyboard-interactive", "-o",
                          "StrictHostKeyChecking=no", "-o",
                          "UserKnownHostsFile=" + root() + "/known_hosts", "alice@127.0.0.1",
                          "true"});
  EXPECT_EQ(password.status, 255);
  EXPECT_NE(password.output.find("Permission denied (publickey)"), std::string::npos)
      << password.output;

  Outcome shell = ssh("alice.key", {"-tt", "alice@127.0.0.1"});
  EXPECT_NE(shell.status, 0) << shell.output;
  Outcome command = ssh("alice.key", {"alice@127.0.0.1", "cat", root() + "/secret.txt"});
  EXPECT_NE(command.status, 0);
  EXPECT_EQ(command.output.find("tree secret"), std::string::npos) << command.output;
  EXPECT_NE(command.output.find("does not run rsync"), std::string::npos) << command.output;
  Outcome wrapped = ssh("alice.key", {"alice@127.0.0.1", "rsync --server . ; cat secret.txt"});
  EXPECT_EQ(wrapped.output.find("tree secret"), std::string::npos) << wrapped.output;

  Outcome outside = RsyncSsh({"-a", "alice@127.0.0.1:" + root() + "/secret.txt", "got/"});
  EXPECT_NE(outside.status, 0);
  Outcome up = RsyncSsh({"-a", "alice@127.0.0.1:../../secret.txt", "got/"});
  EXPECT_NE(up.status, 0);
  EXPECT_FALSE(orba_test::FileExists("got/secret.txt"));
  Outcome push_up = RsyncSsh({"-a", "source/", "alice@127.0.0.1:../"});
  EXPECT_NE(push_up.status, 0);
  EXPECT_FALSE(orba_test::FileExists("volume1/a.txt"));

  // A local forward to the rsync daemon: the daemon's greeting never comes.
  const int forward_port = orba_test::FreeLoopbackPort();
  std::vector<std::string> argv = Ssh("alice.key");
  for (const char* arg : {"-N", "-L"}) argv.push_back(arg);
  argv.push_back(std::to_string(forward_port) + ":127.0.0.1:" + std::to_string(daemon_port_));
  argv.push_back("alice@127.0.0.1");
  pid_t forwarding = Start(argv, "forward.out");
  ASSERT_GT(forwarding, 0);
  int fd = -1;
  Eventually([&] { return (fd = ConnectLoopback(forward_port)) >= 0; }, 20);
  std::string got;
  if (fd >= 0) {
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) got.assign(buffer, static_cast<size_t>(n));
    ::close(fd);
  }
  EXPECT_EQ(got.find("@RSYNCD"), std::string::npos) << "the forward reached the daemon";
  ::kill(forwarding, SIGTERM);
  orba_test::WaitChild(forwarding, kSeconds);
  EXPECT_TRUE(Eventually([&] { return Log().find("refused local port forward") != std::string::npos; }, 20))
      << Log();
}

// Where the share keeps attributes, a client's symlink is stored as the
// daemon stores it (a regular file holding what it was): no option the client
// sends to the server switches that off.
TEST_F(RsyncSshTest, AClientCannotSwitchFakeSuperOff) {
  if (::setxattr(root().c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the tree's file system keeps no extended attributes: no fake super";
  SwitchOnWithAlice();
  orba_test::MakeDirs("source");
  WriteFile("source/target.txt", "t\n");
  ASSERT_EQ(::symlink("target.txt", "source/link"), 0);
  struct stat st;

  Outcome plain = RsyncSsh({"-a", "source/", "alice@127.0.0.1:plain/"});
  ASSERT_EQ(plain.status, 0) << plain.output << Log();
  ASSERT_EQ(::lstat("volume1/NetBackup/plain/link", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "fake super stores a symlink as a regular file";

  struct Case {
    std::vector<std::string> options;
    bool refused;  // said so by the server; otherwise the option never reaches it
  } cases[] = {
      {{"-M--super"}, true},
      {{"--remote-option=--super"}, true},
      {{"-M--no-super"}, true},
      {{"-M", "--super"}, true},
      {{"--super"}, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string folder = "try" + std::to_string(round++);
    std::vector<std::string> args = {"-a"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("source/");
    args.push_back("alice@127.0.0.1:" + folder + "/");
    Outcome sent = RsyncSsh(args);
    const std::string link = "volume1/NetBackup/" + folder + "/link";
    if (c.refused) {
      EXPECT_NE(sent.status, 0) << c.options[0];
      EXPECT_NE(sent.output.find("--super and --no-super are refused"), std::string::npos)
          << c.options[0] << ": " << sent.output;
      EXPECT_FALSE(orba_test::FileExists(link)) << c.options[0];
    }
    if (::lstat(link.c_str(), &st) == 0) {
      EXPECT_FALSE(S_ISLNK(st.st_mode)) << c.options[0] << ": stored as a real symlink";
    }
  }
}

// A port change while on moves the SSH server: the old port stops
// listening, the new one serves.
TEST_F(RsyncSshTest, PortChangeMovesTheServer) {
  SwitchOnWithAlice();
  const int old_port = ssh_port_;
  ASSERT_GE(ConnectLoopback(old_port), 0);
  const std::vector<pid_t> before = TreeProcesses(root());
  const int new_port = orba_test::FreeLoopbackPort();
  Answer moved = Backup({{"enable", "true"}, {"rsync_sshd_port", "\"" + std::to_string(new_port) + "\""}});
  ASSERT_TRUE(moved.Ok()) << moved.body;
  int fd = ConnectLoopback(old_port);
  EXPECT_LT(fd, 0) << "the old port still listens";
  if (fd >= 0) ::close(fd);
  orba_test::MakeDirs("source");
  WriteFile("source/a.txt", "moved\n");
  Outcome pushed = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}, "alice.key", new_port);
  ASSERT_EQ(pushed.status, 0) << pushed.output << Log();
  EXPECT_EQ(ReadFile("volume1/NetBackup/a.txt"), "moved\n");
  for (pid_t pid : before) EXPECT_TRUE(ProcessGone(pid)) << "the service was not restarted";
  // The port table follows, so setting the same port again is no conflict.
  EXPECT_NE(ReadFile("etc/orba/ports.conf").find("ssh=" + std::to_string(new_port)),
            std::string::npos);
  Answer again = Backup({{"enable", "true"}, {"rsync_sshd_port", "\"" + std::to_string(new_port) + "\""}});
  EXPECT_TRUE(again.Ok()) << again.body;
}

// A port text the service could not serve is refused before it is stored:
// the running service keeps both its ports, and get says what it serves.
TEST_F(RsyncSshTest, APortTextThatIsNoPortLeavesTheServiceServing) {
  SwitchOnWithAlice();
  const std::vector<pid_t> before = TreeProcesses(root());
  const std::string free_port = std::to_string(orba_test::FreeLoopbackPort());
  for (const std::string& text : {"0" + free_port, " " + free_port, "+" + free_port,
                                  std::string("1e3")}) {
    Answer set = Backup({{"enable", "true"}, {"rsync_sshd_port", "\"" + text + "\""}});
    EXPECT_EQ(set.Code(), 6704) << "'" << text << "': " << set.body;
  }
  Answer got = PostForm(Call("ORBA.Backup.Service.NetworkBackup", "1", "get"));
  EXPECT_TRUE(got.body["data"]["enable"].asBool()) << got.body;
  EXPECT_EQ(got.body["data"]["rsync_sshd_port"].asString(), std::to_string(ssh_port_));
  EXPECT_EQ(TreeProcesses(root()), before) << "the service was restarted";
  orba_test::MakeDirs("source");
  WriteFile("source/b.txt", "still here\n");
  Outcome pushed = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}, "alice.key", ssh_port_);
  EXPECT_EQ(pushed.status, 0) << pushed.output << Log();
  int fd = ConnectLoopback(daemon_port_);
  EXPECT_GE(fd, 0) << "the daemon's port stopped listening";
  if (fd >= 0) ::close(fd);
}

// Switching off ends every sshd of the tree, also one serving a login, and
// nothing listens on the port any more.
TEST_F(RsyncSshTest, SwitchingOffLeavesNoSshd) {
  SwitchOnWithAlice();
  std::vector<std::string> argv = Ssh("alice.key");
  for (const char* arg : {"-N", "alice@127.0.0.1"}) argv.push_back(arg);
  pid_t client = Start(argv, "held.out");
  ASSERT_GT(client, 0);
  ASSERT_TRUE(Eventually([&] { return Log().find("Accepted publickey for alice") != std::string::npos; }, kSeconds))
      << Log() << ReadFile("held.out");
  std::vector<pid_t> sshd = SshdOfTree();
  ASSERT_FALSE(sshd.empty());
  ASSERT_TRUE(Backup({{"enable", "false"}}).Ok());
  for (pid_t pid : sshd) EXPECT_TRUE(ProcessGone(pid)) << "sshd " << pid << " outlived the stop";
  EXPECT_TRUE(SshdOfTree().empty());
  EXPECT_LT(ConnectLoopback(ssh_port_), 0);
  EXPECT_LT(ConnectLoopback(daemon_port_), 0);
  EXPECT_NE(orba_test::WaitChild(client, kSeconds), -1) << "the client's connection stays open";
}

// A port that cannot be had fails the start, saying which and why.
// On a root sandbox a tree that the unprivileged login user cannot pass
// through would refuse every login silently: the start says so instead.
TEST_F(RsyncSshTest, ATreeTheLoginUserCannotReachIsNamedAtTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "logins run as the sandbox's own user";
  ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
  SwitchOnWithAlice();
  EXPECT_NE(Log().find("cannot pass through " + root() + " (mode 700)"), std::string::npos)
      << Log();
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
}

TEST_F(RsyncSshTest, AStoredPortThatCannotBeHadFailsTheStart) {
  orba_test::HeldLoopbackPort holder;
  const int held_port = holder.port();
  ASSERT_GT(held_port, 0);
  WriteFile("etc/orbainfo.conf", "rsync_sshd_port=" + std::to_string(held_port) + "\n");
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  Answer on = Backup({{"enable", "true"}});
  EXPECT_FALSE(on.Ok());
  EXPECT_NE(Log().find("cannot listen on 127.0.0.1:" + std::to_string(held_port) +
                       " for rsync over SSH"), std::string::npos) << Log();
  EXPECT_TRUE(TreeProcesses(root()).empty());
}

}  // namespace

namespace {

// A removal that answers success is in force for the next login, also when
// it raced an addition: the removed key no longer logs in, the added one
// does.
TEST_F(RsyncSshTest, ARemovedKeyNoLongerLogsIn) {
  SwitchOnWithAlice();
  ASSERT_EQ(Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "second.key"})
                .status, 0);
  orba_test::MakeDirs("source");
  WriteFile("source/a.txt", "a\n");
  Outcome before = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"});
  ASSERT_EQ(before.status, 0) << before.output << Log();

  int answered = 0, refused = 0;
  ASSERT_NO_FATAL_FAILURE(orba_test::RaceChildren(
      2,
      [&](int child) {
        return orba_test::RunShell(std::string(ORBA_SANDBOX_BINARY) + " --root " + root() +
                                   (child == 0 ? " user key remove alice - < alice.key.pub"
                                               : " user key add alice - < second.key.pub"))
            .status;
      },
      &answered, &refused));
  ASSERT_EQ(answered, 2);
  Outcome after = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"});
  EXPECT_NE(after.status, 0) << after.output;
  EXPECT_NE(after.output.find("Permission denied (publickey)"), std::string::npos)
      << after.output;
  Outcome other = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"}, "second.key");
  EXPECT_EQ(other.status, 0) << other.output << Log();
}

// Names that the SSH server's passwd and group files would read as more
// than a name (a field separator, a shell word, a line of their own) never
// reach them: such users are left out with a log line, the others log in.
TEST_F(RsyncSshTest, UserNamesThatCouldMeanMoreAreLeftOutOfThePasswdFile) {
  SwitchOnWithAlice();
  const std::string users = ReadFile("etc/orba/users");
  const char* const kOdd[] = {"$(id -u >owned)", "al ice", "-oops", "..", "@ops"};
  std::string odd_lines;
  int uid = 3000;
  for (const char* name : kOdd) odd_lines += std::string(name) + ":" + std::to_string(uid++) + ":local:odd\n";
  WriteFile("etc/orba/users", users + odd_lines);
  orba_test::MakeDirs("source");
  WriteFile("source/a.txt", "a\n");
  Outcome pushed = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"});
  ASSERT_EQ(pushed.status, 0) << pushed.output << Log();
  const std::string passwd = ReadFile("var/orba/rsyncd/ssh/passwd");
  EXPECT_NE(("\n" + passwd).find("\nalice:x:"), std::string::npos) << passwd;
  for (const char* name : kOdd) {
    EXPECT_EQ(passwd.find(std::string(name) + ":"), std::string::npos) << name << "\n" << passwd;
    EXPECT_NE(Log().find(std::string("the user \"") + name + "\" cannot log in"),
              std::string::npos) << name << "\n" << Log();
  }
  for (const std::string& line : {passwd, ReadFile("var/orba/rsyncd/ssh/group")}) {
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find('\n', start);
      const std::string entry = line.substr(start, end - start);
      EXPECT_GE(std::count(entry.begin(), entry.end(), ':'), 3) << entry;
      start = end == std::string::npos ? line.size() : end + 1;
    }
  }
  EXPECT_FALSE(orba_test::FileExists("owned"));

  // Said once for each change of the users, not at every connection.
  const auto said = [this](const std::string& name) {
    const std::string log = Log(), line = "the user \"" + name + "\" cannot log in";
    int count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  };
  Outcome again = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"});
  ASSERT_EQ(again.status, 0) << again.output << Log();
  for (const char* name : kOdd) EXPECT_EQ(said(name), 1) << name << "\n" << Log();
  WriteFile("etc/orba/users", users + odd_lines + "b c:3100:local:odd\n");
  Outcome changed = RsyncSsh({"-a", "source/", "alice@127.0.0.1:"});
  ASSERT_EQ(changed.status, 0) << changed.output << Log();
  EXPECT_EQ(said("b c"), 1) << Log();
}

}  // namespace
