// The system library's atomic replace as crashes see it: the temporary files
// that writers killed before their rename left behind go with the next write
// of the same file, and only those: never another file's, never one whose
// writer still runs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "appliance/system/file_util.h"
#include "klibc.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::FileExists;
using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

class FileUtilTest : public orba_test::SandboxTest {};

TEST_F(FileUtilTest, TheNextWriteRemovesStaleTempFilesOfItsFileOnly) {
  MakeDirs("etc");
  WriteFile("etc/orbainfo.conf", "rsync_account=no\n");
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".orbainfo.conf.Ab3xZ9", true},    // as mkstemp names them
      {".orbainfo.conf.000000", true},
      {".orbainfo.conf.Ab3xZ", false},    // five letters
      {".orbainfo.conf.Ab3xZ90", false},  // seven
      {".orbainfo.conf.Ab-xZ9", false},   // not a letter or digit
      {"orbainfo.conf.Ab3xZ9", false},    // not hidden
      {".orbainfo.conf.lock", false},
      {".other.conf.Ab3xZ9", false},      // another file's
      {".orbainfo.conf.bak.Ab3xZ9", false},
  };
  for (const auto& c : cases) WriteFile(std::string("etc/") + c.name, "rsync_account=yes\n");

  ASSERT_EQ(KLIBCFileSetKeyValue("etc/orbainfo.conf", "rsync_account", "yes", 0), 0);
  EXPECT_EQ(ReadFile("etc/orbainfo.conf"), "rsync_account=yes\n");
  for (const auto& c : cases)
    EXPECT_EQ(FileExists(std::string("etc/") + c.name), !c.removed) << c.name;

  // A write leaves no temporary file of its own either.
  for (const std::string& name : Entries("etc"))
    EXPECT_FALSE(klibc_internal::IsTempFileOf(name, "etc/orbainfo.conf")) << name;
}

// A writer in another process holds the file's lock while its temporary file
// exists; a second writer waits for the lock and so never removes it.
TEST_F(FileUtilTest, AWriterStillRunningKeepsItsTempFile) {
  MakeDirs("etc");
  WriteFile("etc/orbainfo.conf", "a=1\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    klibc_internal::FileLock lock;
    if (lock.Acquire("etc/orbainfo.conf") != 0) ::_exit(2);
    WriteFile("etc/.orbainfo.conf.Wr1t3r", "a=2\n");  // a write in progress
    (void)!::write(ready[1], "1", 1);
    ::usleep(300 * 1000);  // the other writer runs meanwhile
    bool kept = ReadFile("etc/.orbainfo.conf.Wr1t3r") == "a=2\n";
    ::rename("etc/.orbainfo.conf.Wr1t3r", "etc/orbainfo.conf");
    ::_exit(kept ? 0 : 1);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(KLIBCFileSetKeyValue("etc/orbainfo.conf", "b", "3", 0), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the running writer's temporary file was removed";
  EXPECT_EQ(ReadFile("etc/orbainfo.conf"), "a=2\nb=3\n") << "the second write came after the first";
}

// A replacement that keeps the new file open reports that file, as the
// rename left it, and whether it still holds the modification time the
// write set: only then may a copy of what was written be trusted without
// reading the file again. A write into the file before the rename (or any
// after it) takes that time away.
TEST_F(FileUtilTest, AReplacementReportsItsFileAndWhetherNobodyWroteItSince) {
  MakeDirs("etc");
  struct Case {
    const char* name;
    bool write_before_rename;
  } cases[] = {{"untouched", false}, {"written into before the rename", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("etc/table.conf", "a=1\n");
    klibc_internal::PreparedReplace replace;
    ASSERT_EQ(replace.Prepare("etc/table.conf", "a=2\n", 0644, false, /*keep_open=*/true), 0);
    if (c.write_before_rename) {
      std::string temp;
      for (const std::string& name : Entries("etc"))
        if (klibc_internal::IsTempFileOf(name, "etc/table.conf")) temp = "etc/" + name;
      ASSERT_FALSE(temp.empty());
      int fd = ::open(temp.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "3", 1, 2), 1);
      ::close(fd);
    }
    klibc_internal::ReplacedFile replaced;
    ASSERT_EQ(replace.Commit(&replaced), 0);
    ASSERT_GE(replaced.fd, 0);
    struct stat now, held;
    ASSERT_EQ(::stat("etc/table.conf", &now), 0);
    ASSERT_EQ(::fstat(replaced.fd, &held), 0);
    EXPECT_EQ(held.st_ino, now.st_ino) << "the file held open is the one in place";
    EXPECT_EQ(replaced.st.st_ino, now.st_ino);
    EXPECT_EQ(replaced.st.st_size, now.st_size);
    EXPECT_EQ(replaced.st.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    EXPECT_EQ(replaced.st.st_ctim.tv_nsec, now.st_ctim.tv_nsec);
    EXPECT_EQ(replaced.own_stamp, !c.write_before_rename);
    EXPECT_EQ(ReadFile("etc/table.conf"), c.write_before_rename ? "a=3\n" : "a=2\n");
  }
  // What ReplaceFile reports, and a write in place just after it.
  klibc_internal::ReplacedFile replaced;
  ASSERT_EQ(klibc_internal::ReplaceFile("etc/table.conf", "a=4\n", 0644, false, &replaced), 0);
  EXPECT_TRUE(replaced.own_stamp);
  int fd = ::open("etc/table.conf", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "5", 1, 2), 1);
  ::close(fd);
  struct stat after;
  ASSERT_EQ(::stat("etc/table.conf", &after), 0);
  EXPECT_FALSE(after.st_mtim.tv_sec == replaced.st.st_mtim.tv_sec &&
               after.st_mtim.tv_nsec == replaced.st.st_mtim.tv_nsec)
      << "a write in place kept the time the replacement set";
}

}  // namespace
