// A tree that someone else prepared: links planted where the appliance
// writes its files, a share folder that leads out of its volume, a token
// that someone else wrote. The appliance never writes, chowns or serves
// what such a link points to, and never adopts such a token; run by root,
// it refuses a tree that another user can change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/rsyncd_test.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::Answer;
using orba_test::HostProcess;
using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::RunShell;
using orba_test::WriteFile;

const uid_t kOtherUser = 65534;

// Files outside the tree, each the target of one planted link: they must
// keep their content, mode and owner whatever the appliance does.
class Victims {
 public:
  Victims() {
    char pattern[] = "/tmp/orba-outside.XXXXXX";
    folder_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~Victims() {
    if (!folder_.empty()) orba_test::RemoveTree(folder_);
  }
  Victims(const Victims&) = delete;
  Victims& operator=(const Victims&) = delete;

  // Puts a link at path (in the tree) to a new file outside it.
  void PlantLinkAt(const std::string& path) {
    const std::string victim = folder_ + "/" + std::to_string(planted_.size());
    WriteFile(victim, "victim of " + path + "\n", 0640);
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) MakeDirs(path.substr(0, slash));
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0) << path;
    planted_[path] = victim;
  }

  void ExpectUntouched() const {
    for (const auto& entry : planted_) {
      struct stat st;
      ASSERT_EQ(::stat(entry.second.c_str(), &st), 0) << entry.first;
      EXPECT_EQ(ReadFile(entry.second), "victim of " + entry.first + "\n")
          << "written through the link at " << entry.first;
      EXPECT_EQ(st.st_mode & 07777, 0640u) << entry.first;
      EXPECT_EQ(st.st_uid, ::geteuid()) << entry.first;
    }
  }

  const std::string& folder() const { return folder_; }
  const std::map<std::string, std::string>& planted() const { return planted_; }

 private:
  std::string folder_;
  std::map<std::string, std::string> planted_;
};

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class HostileTreeTest : public orba_test::RsyncdTest {
 protected:
  void SetUp() override {
    RsyncdTest::SetUp();
    ASSERT_FALSE(victims_.folder().empty());
    // On a root sandbox logins run as nobody, who has to reach the tree.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    ASSERT_EQ(RunShell("ssh-keygen -q -t ed25519 -N '' -f alice.key").status, 0);
  }

  orba_test::CommandResult Admin(const std::string& arguments) {
    return RunShell(std::string(ORBA_SANDBOX_BINARY) + " --root " + root() + " " + arguments +
                    " 2>&1");
  }

  // A backup of a small folder over SSH with alice's key; its exit status.
  orba_test::CommandResult SshBackup() {
    MakeDirs("ssh-source");
    WriteFile("ssh-source/over-ssh.txt", "over ssh\n");
    return RunShell("rsync -e 'ssh -p " + std::to_string(ssh_port_) + " -i " + root() +
                    "/alice.key -o BatchMode=yes -o StrictHostKeyChecking=no -o "
                    "UserKnownHostsFile=" + root() + "/known_hosts -o IdentitiesOnly=yes' -a "
                    "ssh-source/ alice@127.0.0.1: 2>&1");
  }

  std::string ServiceLog() { return ReadFile("var/orba/rsyncd/rsyncd.log"); }

  Victims victims_;
};

// Every file that the service, a daemon connection, an SSH connection and
// the administrator's command write, with a link planted at it (and at the
// "<file>.new" names that writers once used): each link is replaced by the
// appliance's own file, no target is written, and backups work.
TEST_F(HostileTreeTest, LinksAtWrittenFilesAreReplacedNeverFollowed) {
  const char* const kWritten[] = {
      "var/orba/rsyncd/rsyncd.conf",        "var/orba/rsyncd/rsyncd.conf.new",
      "var/orba/rsyncd/rsyncd.secrets",     "var/orba/rsyncd/rsyncd.secrets.stamp",
      "var/orba/rsyncd/rsyncd.pid",         "var/orba/rsyncd/ssh/sshd_config",
      "var/orba/rsyncd/ssh/sshd_config.new", "var/orba/rsyncd/ssh/rsync-over-ssh",
      "var/orba/rsyncd/ssh/rsync-over-ssh.new", "var/orba/rsyncd/ssh/passwd",
      "var/orba/rsyncd/ssh/passwd.new",     "var/orba/rsyncd/ssh/group",
      "var/orba/rsyncd/ssh/group.new",      "etc/orba/ssh_keys/alice.new",
      "etc/orba/services.conf",             "etc/orba/service_shares.conf",
      "etc/orba/shares.conf",
  };
  for (const char* path : kWritten) ASSERT_NO_FATAL_FAILURE(victims_.PlantLinkAt(path));
  // Where a root service records the share folder it gave away.
  if (::geteuid() == 0) {
    ASSERT_NO_FATAL_FAILURE(victims_.PlantLinkAt("var/orba/rsyncd/given_folders.conf"));
  }

  SwitchOnWithAlice();
  MakeDirs("source");
  WriteFile("source/a.txt", "over the daemon\n");
  ASSERT_EQ(Rsync({"-a", "source/", Url("")}), 0) << ReadFile("rsync.out") << ServiceLog()
                                                 << ReadFile("var/log/orba-host/host.log");
  orba_test::CommandResult added = Admin("user key add alice \"$(cat alice.key.pub)\"");
  ASSERT_EQ(added.status, 0) << added.output;
  orba_test::CommandResult pushed = SshBackup();
  ASSERT_EQ(pushed.status, 0) << pushed.output << ServiceLog();
  EXPECT_EQ(ReadFile("volume1/NetBackup/a.txt"), "over the daemon\n");
  EXPECT_EQ(ReadFile("volume1/NetBackup/over-ssh.txt"), "over ssh\n");

  victims_.ExpectUntouched();
  for (const auto& entry : victims_.planted()) {
    const std::string& path = entry.first;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".new") == 0) continue;
    // The secrets' stamp is not written when a source changed within the
    // rebuild's clock tick (the next connection rebuilds): gone is as good
    // as replaced there, a link is not.
    struct stat st;
    if (path == "var/orba/rsyncd/rsyncd.secrets.stamp" && ::lstat(path.c_str(), &st) != 0 &&
        errno == ENOENT)
      continue;
    EXPECT_TRUE(IsRegularFile(path)) << path << " is still the planted link";
  }
}

// Where a link cannot be replaced without losing what it stands for (the
// log that rsync and sshd open by name, the SSH host key, a user's key
// file), the start or the change is refused, and no target is touched.
TEST_F(HostileTreeTest, LinksThatCannotBeReplacedAreRefused) {
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  for (const char* path : {"var/orba/rsyncd/rsyncd.log", "etc/orba/ssh/ssh_host_ed25519_key"}) {
    SCOPED_TRACE(path);
    ASSERT_NO_FATAL_FAILURE(victims_.PlantLinkAt(path));
    Answer on = Backup({{"enable", "true"}, {"enable_rsync_account", "true"}});
    EXPECT_FALSE(on.Ok()) << on.body;
    EXPECT_FALSE(orba_test::AcceptsConnections(daemon_port_));
    ASSERT_EQ(::unlink(path), 0);
    (void)Backup({{"enable", "false"}});
  }
  EXPECT_NE(ReadFile("var/log/orba-host/host.log").find("SSH host key"), std::string::npos)
      << ReadFile("var/log/orba-host/host.log");
  EXPECT_NE(ReadFile("var/log/orba-host/host.log")
                .find("rsyncd.log: it is a symbolic link, which is never followed"),
            std::string::npos)
      << ReadFile("var/log/orba-host/host.log");

  ASSERT_NO_FATAL_FAILURE(victims_.PlantLinkAt("etc/orba/ssh_keys/alice"));
  orba_test::CommandResult added = Admin("user key add alice \"$(cat alice.key.pub)\"");
  EXPECT_EQ(added.status, 1) << added.output;
  EXPECT_NE(added.output.find("symbolic link"), std::string::npos) << added.output;
  orba_test::CommandResult listed = Admin("user key list alice");
  EXPECT_EQ(listed.status, 1) << listed.output;
  EXPECT_EQ(listed.output.find("victim"), std::string::npos) << listed.output;
  victims_.ExpectUntouched();
}

// Links at the settings files that the administrator's command and the
// module change, and at the admin command's log: nothing is written through
// them, and a file that takes a link's place is private.
TEST_F(HostileTreeTest, LinksAtSettingsFilesAreNeverWrittenThrough) {
  struct Case {
    const char* planted;
    std::string command;  // of the administrator's command; "" for an account create
  } cases[] = {
      {"usr/orba/etc/rsyncd.account", ""},  // while bob is still a user
      {"etc/orba/cipher.key", ""},
      {"etc/orba/support.conf", "capability support_usb_volume no"},
      {"etc/orba/rsyncd_limits.conf", "daemon-limits set max_connections=40"},
      {"etc/orba/volumes.conf", "volume add /volume2"},
      {"etc/orba/users", "user add dave 1030"},
      {"var/log/orba-sandbox/orba-sandbox.log", "user add dave 1030"},
      {"etc/orba/ports.conf", "port set http 80,443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    ASSERT_NO_FATAL_FAILURE(victims_.PlantLinkAt(c.planted));
    if (c.command.empty()) {
      (void)Account("create", {{"name", "\"bob\""}, {"password", "\"pw\""}});
    } else {
      (void)Admin(c.command);
    }
  }
  victims_.ExpectUntouched();
  for (const Case& c : cases) {
    struct stat st;
    if (::lstat(c.planted, &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 077, 0u) << c.planted << " took a link's place open to others";
    }
  }
}

// A share folder that is a link out of its volume is neither registered,
// served nor given to the daemon's user: the switch-on fails (the folder
// cannot be made on the volume) and says why.
TEST_F(HostileTreeTest, AShareFolderLeadingOutOfItsVolumeIsNotServed) {
  const std::string outside = victims_.folder() + "/dir";
  MakeDirs(outside, 0700);
  WriteFile(outside + "/private", "private\n", 0600);
  ASSERT_EQ(::symlink(outside.c_str(), "volume1/NetBackup"), 0);
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  Answer on = Backup({{"enable", "true"}, {"enable_rsync_account", "true"}});
  EXPECT_EQ(on.body["error"]["code"].asInt(), 6709) << on.body;
  EXPECT_EQ(ReadFile("etc/orba/shares.conf").find("NetBackup"), std::string::npos)
      << "the link was registered as the share";
  struct stat folder, file;
  ASSERT_EQ(::stat(outside.c_str(), &folder), 0);
  ASSERT_EQ(::stat((outside + "/private").c_str(), &file), 0);
  EXPECT_EQ(folder.st_uid, ::geteuid()) << "the folder outside was given away";
  EXPECT_EQ(file.st_uid, ::geteuid()) << "its file was given away";
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  MakeDirs("source");
  WriteFile("source/planted.txt", "planted\n");
  EXPECT_NE(Rsync({"-a", "source/", Url("")}), 0) << "the folder outside is served";
  EXPECT_FALSE(orba_test::FileExists(outside + "/planted.txt"));
  EXPECT_NE(ReadFile("var/log/orba-host/host.log").find("outside its volume"), std::string::npos)
      << ReadFile("var/log/orba-host/host.log");
}

// Run by root, the service gives the share folder and all in it to the
// daemon's user, links included as links: what a link inside points to
// keeps its owner.
TEST_F(HostileTreeTest, GivingTheShareFolderAwayNeverFollowsALinkInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root service gives the folder away";
  const std::string outside = victims_.folder() + "/kept";
  WriteFile(outside, "kept\n", 0600);
  MakeDirs("volume1/NetBackup/sub/deeper");
  WriteFile("volume1/NetBackup/sub/deeper/file", "old backup\n");
  ASSERT_EQ(::symlink(outside.c_str(), "volume1/NetBackup/sub/escape"), 0);
  ASSERT_EQ(::symlink(victims_.folder().c_str(), "volume1/NetBackup/outside-folder"), 0);
  SwitchOnWithAlice();
  struct stat st;
  for (const char* inside : {"volume1/NetBackup", "volume1/NetBackup/sub/deeper/file",
                             "volume1/NetBackup/sub/escape", "volume1/NetBackup/outside-folder"}) {
    ASSERT_EQ(::lstat(inside, &st), 0) << inside;
    EXPECT_EQ(st.st_uid, kOtherUser) << inside;
  }
  for (const std::string& target : {outside, victims_.folder()}) {
    ASSERT_EQ(::stat(target.c_str(), &st), 0) << target;
    EXPECT_EQ(st.st_uid, 0u) << target << " was given away through a link";
  }
}

// Run by root, a share whose way another user can change (a volume
// folder of theirs, a folder of theirs above the volume, the volume folder
// swapped by them for a link out) is neither created, linked to the
// service, given away nor served: the switch-on fails, names the folder,
// and what lies outside is untouched. Each case runs with the share
// missing (the switch-on creates it) and registered (it links it).
TEST_F(HostileTreeTest, RootTouchesNoShareWhoseWayAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the way to a share is checked for a service run by root";
  const std::string outside = victims_.folder() + "/volume";
  struct Case {
    const char* name;
    const char* volume;   // the listed volume
    const char* link;     // a link to outside put there (in the tree), or nullptr
    std::string theirs;   // the folder given to the other user
    std::string refused;  // the folder that the log names
  } cases[] = {
      {"the volume is theirs", "/volume1", nullptr, "volume1", root() + "/volume1"},
      {"a folder above the volume is theirs", "/volume2/usb", nullptr, "volume2",
       root() + "/volume2"},
      {"they made the volume a link out", "/volume2/usb", "volume2/usb", "volume2",
       root() + "/volume2"},
      {"the volume leads to a folder of theirs", "/volume1", "volume1", outside, outside},
  };
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  for (const auto& c : cases) {
    for (const bool registered : {false, true}) {
      const std::string name = std::string(c.name) + (registered ? ", share registered" : "");
      orba_test::RemoveTree(outside);
      MakeDirs(outside, 0755);
      orba_test::RemoveTree("volume1");
      orba_test::RemoveTree("volume2");
      const std::string share = std::string(c.volume) + "/NetBackup";
      WriteFile("etc/orba/volumes.conf", std::string(c.volume) + "=0\n");
      WriteFile("etc/orba/shares.conf", registered ? "NetBackup=" + share + "\n" : "");
      ::unlink("etc/orba/share_links.conf");
      if (c.link != nullptr) {
        MakeDirs(std::string(c.link).substr(0, std::string(c.link).rfind('/') + 1) + ".");
        ASSERT_EQ(::symlink(outside.c_str(), c.link), 0) << name;
        if (registered) MakeDirs(outside + "/NetBackup");
      } else {
        MakeDirs(share.substr(1));
      }
      ASSERT_EQ(::lchown(c.theirs.c_str(), kOtherUser, kOtherUser), 0) << name;
      ::truncate("var/log/orba-host/host.log", 0);

      Answer on = Backup({{"enable", "true"}, {"enable_rsync_account", "true"}});
      EXPECT_EQ(on.body["error"]["code"].asInt(), 117) << name << ": " << on.body;
      const std::string log = ReadFile("var/log/orba-host/host.log");
      EXPECT_NE(log.find(std::string("the share NetBackup is not ") +
                         (registered ? "linked to a service: " : "created: ") + c.refused +
                         " belongs to"),
                std::string::npos) << name << ": " << log;
      EXPECT_EQ(ReadFile("etc/orba/shares.conf"), registered ? "NetBackup=" + share + "\n" : "")
          << name;
      EXPECT_EQ(ReadFile("etc/orba/share_links.conf"), "") << name;
      EXPECT_FALSE(orba_test::FileExists("var/orba/rsyncd/rsyncd.pid")) << name;
      struct stat st;
      if (!registered) {
        EXPECT_NE(::lstat((outside + "/NetBackup").c_str(), &st), 0)
            << name << ": a folder was made outside the volume";
      } else if (c.link != nullptr) {
        ASSERT_EQ(::stat((outside + "/NetBackup").c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 0u) << name << ": the folder outside was given away";
      }
    }
  }
}

// Run by root, a share whose volume folder another user can swap for a link
// while the switch-on runs is never created, given away or served outside
// it, however the swaps fall: that user's process exchanges the volume
// folder with a link out as fast as it can while the service is switched on
// and off again and again.
TEST_F(HostileTreeTest, RootTouchesNothingOutsideWhileTheVolumeIsSwappedForALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "the way to a share is checked for a service run by root";
  const std::string outside = victims_.folder() + "/volume";
  MakeDirs(outside, 0755);
  WriteFile("etc/orba/volumes.conf", "/volume2/usb=0\n");
  MakeDirs("volume2/usb");
  ASSERT_EQ(::symlink(outside.c_str(), "volume2/link"), 0);
  ASSERT_EQ(::lchown("volume2", kOtherUser, kOtherUser), 0);
  ASSERT_TRUE(Account("create", {{"name", "\"alice\""}, {"password", "\"pw\""}}).Ok());
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
    const std::string folder = root() + "/volume2";
    for (int i = 0; i < 20000000; ++i)  // ended by the test long before
      (void)::renameat2(AT_FDCWD, (folder + "/usb").c_str(), AT_FDCWD,
                        (folder + "/link").c_str(), RENAME_EXCHANGE);
    ::_exit(0);
  }
  int refused = 0;
  for (int round = 0; round < 30; ++round) {
    Answer on = Backup({{"enable", "true"}, {"enable_rsync_account", "true"}});
    refused += on.Ok() ? 0 : 1;
    (void)Backup({{"enable", "false"}});
  }
  ::kill(swapper, SIGKILL);
  ASSERT_GE(orba_test::WaitChild(swapper, 10), 0);
  EXPECT_EQ(refused, 30);
  struct stat st;
  EXPECT_NE(::lstat((outside + "/NetBackup").c_str(), &st), 0)
      << "a folder was made outside the volume";
  EXPECT_NE(::lstat((outside + "/@NetBackup-versions").c_str(), &st), 0);
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFile("etc/orba/shares.conf").find("NetBackup="), std::string::npos);
  EXPECT_EQ(ReadFile("var/orba/rsyncd/rsyncd.conf").find(outside), std::string::npos);
}

// The host's own files, planted before its start: a token that is a link,
// open to others or someone else's is refused, never adopted; its logs are
// never opened through a link.
class HostileHostFilesTest : public orba_test::SandboxTest {
 protected:
  // Starts a host on tree; its exit status when it ended by itself within
  // the stop time, else -1 (it is stopped then). *errors: its stderr.
  int StartHost(const std::string& tree, std::string* errors) {
    const std::string err_path = root() + "/host.err";
    ::unlink(err_path.c_str());
    HostProcess host = orba_test::SpawnHost(
        {"--root", tree, "--listen", "127.0.0.1:0", "--module", orba_test::kModulePath}, err_path);
    if (host.pid <= 0) return -2;
    int status = -1;
    if (orba_test::AwaitListening(&host)) {
      orba_test::StopHost(&host);
    } else {
      status = orba_test::AwaitEnd(&host);
    }
    *errors = ReadFile(err_path) + host.output;
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  Victims victims_;
};

TEST_F(HostileHostFilesTest, PlantedTokenAndLogsAreNeitherAdoptedNorFollowed) {
  struct Case {
    const char* planted;  // a link to a file outside, or a token file of this mode
    mode_t token_mode;
    uid_t token_owner;
    int status;  // -1: the host serves
    const char* says;
  } cases[] = {
      {"etc/orba/host.token", 0, 0, 1, "symbolic link"},
      {nullptr, 0644, 0, 1, "can be read or changed by others"},
      {nullptr, 0600, kOtherUser, 1, "belongs to uid 65534"},
      {"var/log/orba-host/audit.log", 0, 0, 1, "symbolic link"},
      {"var/log/orba-host/host.log", 0, 0, -1, "symbolic link"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string tree = "tree" + std::to_string(index++);
    SCOPED_TRACE(c.planted ? c.planted : "token of mode " + std::to_string(c.token_mode));
    if (c.token_owner != 0 && ::geteuid() != 0) continue;  // only root can give it away
    MakeDirs(tree + "/etc/orba");
    if (c.planted != nullptr) {
      ASSERT_NO_FATAL_FAILURE(victims_.PlantLinkAt(tree + "/" + c.planted));
    } else {
      WriteFile(tree + "/etc/orba/host.token", std::string(64, 'a') + "\n", c.token_mode);
      if (c.token_owner != 0) {
        ASSERT_EQ(::chown((tree + "/etc/orba/host.token").c_str(), c.token_owner, c.token_owner),
                  0);
      }
    }
    std::string errors;
    EXPECT_EQ(StartHost(root() + "/" + tree, &errors), c.status) << errors;
    EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    if (c.status == 1) {
      EXPECT_EQ(errors.find("listening on"), std::string::npos) << errors;
    }
  }
  victims_.ExpectUntouched();
}

// Run by root, a tree that another user can change is refused at the start
// of each program, naming the folder and the mend.
TEST_F(HostileHostFilesTest, RootRefusesATreeAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tree is checked for programs run by root only";
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  MakeDirs("theirs/etc/orba");
  ASSERT_EQ(::chown("theirs/etc", kOtherUser, kOtherUser), 0);
  std::string errors;
  EXPECT_EQ(StartHost(root() + "/theirs", &errors), 1) << errors;
  EXPECT_NE(errors.find(root() + "/theirs/etc belongs to"), std::string::npos) << errors;
  EXPECT_NE(errors.find("chown root:root"), std::string::npos) << errors;

  MakeDirs("open");
  ASSERT_EQ(::chmod("open", 0777), 0);
  orba_test::CommandResult admin =
      RunShell(std::string(ORBA_SANDBOX_BINARY) + " --root " + root() + "/open init 2>&1");
  EXPECT_EQ(admin.status, 1) << admin.output;
  EXPECT_NE(admin.output.find("chmod go-w"), std::string::npos) << admin.output;
  EXPECT_FALSE(orba_test::FileExists("open/etc")) << "init went on";

  orba_test::CommandResult listener = RunShell(std::string(ORBA_RSYNCD_BINARY) + " --root " +
                                               root() + "/open --port 1 2>&1");
  EXPECT_EQ(listener.status, 1) << listener.output;
  EXPECT_NE(listener.output.find("refusing the tree"), std::string::npos) << listener.output;
}

}  // namespace
