// What a process run by root trusts: only a tree that no other user can
// change, only files it writes without following a link, only names that
// mean one thing in the files generated from them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "appliance/system/file_util.h"
#include "appliance/system/safe_name.h"
#include "appliance/system/tree_guard.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::FileMode;
using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;

const uid_t kOtherUser = 65534;

class FileGuardTest : public orba_test::SandboxTest {
 protected:
  // A file outside the tree that a planted link points to.
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("outside");
    WriteFile("outside/victim", "precious\n", 0640);
    victim_ = root() + "/outside/victim";
  }
  void ExpectVictimUntouched() {
    EXPECT_EQ(ReadFile("outside/victim"), "precious\n");
    EXPECT_EQ(FileMode("outside/victim"), 0640u);
  }
  std::string victim_;
};

// A log is appended to only when it is this user's own regular file with
// one name; a link, a hard link, a fifo or a folder there is refused (and a
// fifo does not hang the writer).
TEST_F(FileGuardTest, AppendRefusesAnythingButOwnPlainFile) {
  MakeDirs("logs");
  ASSERT_EQ(::symlink(victim_.c_str(), "logs/link.log"), 0);
  ASSERT_EQ(::link("outside/victim", "logs/hard.log"), 0);
  ASSERT_EQ(::mkfifo("logs/fifo.log", 0600), 0);
  MakeDirs("logs/folder.log");
  struct Case {
    const char* path;
    int err;
  } cases[] = {{"logs/link.log", ELOOP},
               {"logs/hard.log", EPERM},
               {"logs/fifo.log", ENXIO},  // refused before it could hang
               {"logs/folder.log", EISDIR}};
  for (const Case& c : cases) {
    errno = 0;
    int fd = klibc_internal::OpenAppendFile(c.path, 0600);
    EXPECT_EQ(fd, -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    if (fd >= 0) ::close(fd);
  }
  EXPECT_NE(klibc_internal::FileRefusal(ELOOP).find("symbolic link"), std::string::npos);
  ExpectVictimUntouched();

  int fd = klibc_internal::OpenAppendFile("logs/new.log", 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "one\n", 4), 4);
  ::close(fd);
  fd = klibc_internal::OpenAppendFile("logs/new.log", 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "two\n", 4), 4);
  ::close(fd);
  EXPECT_EQ(ReadFile("logs/new.log"), "one\ntwo\n");
  EXPECT_EQ(FileMode("logs/new.log"), 0600u);
}

TEST_F(FileGuardTest, AppendRefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  WriteFile("theirs.log", "");
  ASSERT_EQ(::chown("theirs.log", kOtherUser, kOtherUser), 0);
  errno = 0;
  EXPECT_EQ(klibc_internal::OpenAppendFile("theirs.log", 0600), -1);
  EXPECT_EQ(errno, EPERM);
}

// The atomic replace puts a new file in place of a link: the file it points
// to keeps its content and mode, and the new file is private (the new mode
// without group and other bits), not of the mode of what the link pointed to.
TEST_F(FileGuardTest, ReplaceNeverWritesThroughALink) {
  ASSERT_EQ(::symlink(victim_.c_str(), "written.conf"), 0);
  ASSERT_EQ(klibc_internal::ReplaceFile("written.conf", "new\n", 0644), 0);
  ExpectVictimUntouched();
  struct stat st;
  ASSERT_EQ(::lstat("written.conf", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile("written.conf"), "new\n");
}

TEST_F(FileGuardTest, PlainReadRefusesALink) {
  ASSERT_EQ(::symlink(victim_.c_str(), "keys"), 0);
  std::string content;
  EXPECT_EQ(klibc_internal::ReadPlainFile("keys", &content), ELOOP);
  EXPECT_TRUE(content.empty());
  WriteFile("plain", "text\n");
  EXPECT_EQ(klibc_internal::ReadPlainFile("plain", &content), 0);
  EXPECT_EQ(content, "text\n");
}

// The tree of a root process and the way to it: root's and writable by
// nobody else, a sticky folder allowed on the way only, and none of the
// appliance's folders a link.
class RootTreeTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the tree is checked for processes run by root only";
    MakeDirs("way/tree/etc/orba");
    MakeDirs("way/tree/var/orba/rsyncd");
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  }
  std::string Tree() const { return root() + "/way/tree"; }
  bool Check(std::string* error) { return orba_tree::CheckRootTree(Tree(), error); }
};

TEST_F(RootTreeTest, ARootOnlyTreePasses) {
  std::string error;
  EXPECT_TRUE(Check(&error)) << error;
  ASSERT_EQ(::chmod("way", 01777), 0);  // as /tmp: others cannot move root's folder
  EXPECT_TRUE(Check(&error)) << error;
}

TEST_F(RootTreeTest, AFolderAnotherUserCanChangeIsNamedWithItsMend) {
  struct Case {
    const char* folder;  // relative to the sandbox
    mode_t mode;
    uid_t owner;
    const char* says;
  } cases[] = {
      {"way", 0777, 0, "chmod go-w"},            // on the way, not sticky
      {"way", 0775, 0, "its group"},
      {"way", 0755, kOtherUser, "chown root:root"},
      {"way/tree", 01777, 0, "chmod go-w"},      // sticky is no help in the tree itself
      {"way/tree", 0755, kOtherUser, "chown root:root"},
      {"way/tree/etc/orba", 0757, 0, "chmod go-w"},
      {"way/tree/var/orba/rsyncd", 0755, kOtherUser, "chown root:root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    struct stat before;
    ASSERT_EQ(::stat(c.folder, &before), 0);
    ASSERT_EQ(::chmod(c.folder, c.mode), 0);
    ASSERT_EQ(::chown(c.folder, c.owner, 0), 0);
    std::string error;
    EXPECT_FALSE(Check(&error));
    EXPECT_NE(error.find(root() + "/" + c.folder), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    ASSERT_EQ(::chmod(c.folder, before.st_mode & 07777), 0);
    ASSERT_EQ(::chown(c.folder, 0, 0), 0);
  }
}

TEST_F(RootTreeTest, AnApplianceFolderThatIsALinkIsRefused) {
  MakeDirs("elsewhere");
  orba_test::RemoveTree("way/tree/var/orba/rsyncd");
  ASSERT_EQ(::symlink((root() + "/elsewhere").c_str(), "way/tree/var/orba/rsyncd"), 0);
  std::string error;
  EXPECT_FALSE(Check(&error));
  EXPECT_NE(error.find("var/orba/rsyncd is a symbolic link"), std::string::npos) << error;
}

TEST(SafeNameTest, OnlyPortableNamesPass) {
  for (const char* name : {"alice", "Bob_2", "_svc", "a.b-c", "0day", "lock", "a.locks", "a_lock",
                           "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(orba_names::IsSafeName(name)) << name;
  for (const char* name : {"", "-x", ".", "..", ".hidden", "al ice", "@ops", "#c", "a:b", "a/b",
                           "$(id -u >f)", "a\nb", "a\\b", "caf\xc3\xa9", "a'b",
                           "abcdefghijklmnopqrstuvwxyz0123456", "alice.lock", "x.lock"})
    EXPECT_FALSE(orba_names::IsSafeName(name)) << name;
}

}  // namespace
