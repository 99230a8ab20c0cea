// The system library's atomic replace as crashes see it: the temporary files
// that writers killed before their rename left behind go with the next write
// of the same file, and only those: never another file's, never one whose
// writer still runs.
#include <dirent.h>
#include <gtest/gtest.h>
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

}  // namespace
