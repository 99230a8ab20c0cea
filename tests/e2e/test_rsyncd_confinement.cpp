// What the daemon stores and shows, tried as a hostile client would with the
// real rsync client: whatever is sent with -a -D (device nodes, fifos,
// sockets, symlinks out of the share, foreign owners), only regular files,
// folders and munged symlinks of the daemon's own user land in NetBackup;
// nobody lists the modules; every account still reads and writes there.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appliance/rsyncd/rsyncd_config.h"
#include "support/rsyncd_test.h"

namespace {

using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;

std::vector<std::string> g_unsafe;  // what the walk below found wrong
uid_t g_uid;
gid_t g_gid;

int CheckEntry(const char* path, const struct stat* st, int, struct FTW*) {
  std::string what = path;
  if (S_ISLNK(st->st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(path, target, sizeof target - 1);
    std::string value(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (value.compare(0, 15, "/rsyncd-munged/") != 0) g_unsafe.push_back(what + " -> " + value);
  } else if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    g_unsafe.push_back(what + ": neither file, folder nor symlink");
  }
  if (st->st_uid != g_uid || st->st_gid != g_gid)
    g_unsafe.push_back(what + ": owned by " + std::to_string(st->st_uid) + ":" +
                       std::to_string(st->st_gid));
  return 0;
}

void MakeSocketFile(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class RsyncdConfinementTest : public orba_test::RsyncdTest {};

TEST_F(RsyncdConfinementTest, StoresOnlyFilesFoldersAndSymlinksOfItsOwnUser) {
  SwitchOnWithAlice();
  ASSERT_TRUE(Account("create", {{"name", "\"bob\""}, {"password", "\"pw\""}}).Ok());
  const bool root_sandbox = ::geteuid() == 0;
  WriteFile("source/file.txt", "data\n", 0666);
  WriteFile("source/folder/inner.txt", "inner\n");
  ASSERT_EQ(::mkfifo("source/fifo", 0666), 0);
  ASSERT_EQ(::symlink("/etc/passwd", "source/escape"), 0);
  MakeSocketFile("source/socket");
  if (root_sandbox) {
    ASSERT_EQ(::mknod("source/disk", S_IFBLK | 0666, makedev(7, 0)), 0);
    ASSERT_EQ(::chown("source/file.txt", 12345, 23456), 0);
    ASSERT_EQ(::lchown("source/escape", 12345, 23456), 0);
  }
  ASSERT_EQ(Rsync({"-a", "-D", "source/", Url("backup/")}), 0) << ReadFile("rsync.out");

  if (root_sandbox) {
    orba_services::UnprivilegedUser(&g_uid, &g_gid);
    EXPECT_NE(g_uid, 0u);
  } else {
    g_uid = ::geteuid();
    g_gid = ::getegid();
  }
  g_unsafe.clear();
  ASSERT_EQ(::nftw("volume1/NetBackup/backup", CheckEntry, 16, FTW_PHYS), 0);
  for (const std::string& unsafe : g_unsafe) ADD_FAILURE() << "stored: " << unsafe;
  EXPECT_EQ(ReadFile("volume1/NetBackup/backup/file.txt"), "data\n");

  // Another account updates what the first stored; both read it back.
  WriteFile("source/file.txt", "changed by bob\n", 0644);
  ASSERT_EQ(Rsync({"-a", "source/file.txt", Url("backup/file.txt", "bob")}), 0)
      << ReadFile("rsync.out");
  ASSERT_EQ(Rsync({"-a", "-D", Url("backup/"), "restore/"}), 0) << ReadFile("rsync.out");
  EXPECT_EQ(ReadFile("restore/file.txt"), "changed by bob\n");
  EXPECT_EQ(ReadFile("restore/folder/inner.txt"), "inner\n");
  // Where the share keeps what a client sent as attributes, a restore gives
  // back the special files as they were.
  if (ReadFile("var/orba/rsyncd/rsyncd.conf").find("fake super = yes") != std::string::npos) {
    struct stat st;
    ASSERT_EQ(::lstat("restore/fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat("restore/escape", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    if (root_sandbox) {
      ASSERT_EQ(::lstat("restore/disk", &st), 0);
      EXPECT_TRUE(S_ISBLK(st.st_mode));
    }
  }
}

TEST_F(RsyncdConfinementTest, NobodyListsTheModules) {
  SwitchOnWithAlice();
  const std::string listing = "rsync://127.0.0.1:" + std::to_string(daemon_port_) + "/";
  const std::string as_alice = "rsync://alice@127.0.0.1:" + std::to_string(daemon_port_) + "/";
  for (const std::string& url : {listing, as_alice}) {
    WriteFile("rsync.out", "");
    (void)Rsync({url});
    EXPECT_EQ(ReadFile("rsync.out").find("NetBackup"), std::string::npos)
        << url << ": " << ReadFile("rsync.out");
  }
  // The module itself still answers its users.
  WriteFile("source/file.txt", "x\n");
  EXPECT_EQ(Rsync({"-a", "source/", Url("backup/")}), 0) << ReadFile("rsync.out");
  EXPECT_EQ(Rsync({Url("backup/")}), 0) << ReadFile("rsync.out");
  EXPECT_NE(ReadFile("rsync.out").find("file.txt"), std::string::npos);
}

}  // namespace
