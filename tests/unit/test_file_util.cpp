// The system library's atomic replace as crashes see it: the temporary files
// that writers killed before their rename left behind go with the next write
// of the same file, and only those: never another file's, never one whose
// writer still runs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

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

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;  // the kill at a step is not made here
#endif

// Makes the kernel kill this process, as SIGKILL does, at its first system
// call of one of numbers: a kill -9 at exactly that step of a write.
bool DieAtFirstCallOf(const std::vector<long>& numbers) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long number : numbers) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog = {static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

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

// A writer killed (SIGKILL) at each step of changing a line: the file keeps
// its old lines, whole, and the new secret is nowhere under a name, except
// in the one step between the temporary file's naming and its rename, whose
// file the next write of the file removes.
TEST_F(FileUtilTest, AWriterKilledAtEachStepLeavesTheFileWholeAndNoSecretNamed) {
  if (kAuditArch == 0) GTEST_SKIP() << "no kill at a step on this architecture";
  const char kFile[] = "usr/orba/etc/rsyncd.account";
  const std::string kOld = "1001:old-enciphered\n1002:other\n";
  const char kSecret[] = "1001:new-secret-text";
  struct Step {
    const char* name;
    std::vector<long> calls;
    bool named;  // the temporary file has its name when the writer dies
  } steps[] = {
      {"its attributes set", {SYS_fchmod, SYS_fchmodat}, false},
      {"its content written", {SYS_write, SYS_pwrite64, SYS_writev}, false},
      {"its modification time set", {SYS_utimensat}, false},
      {"its content flushed", {SYS_fsync, SYS_fdatasync}, false},
      {"its name given", {SYS_linkat}, false},
#if defined(SYS_rename)
      {"its rename", {SYS_rename, SYS_renameat, SYS_renameat2}, true},
#else
      {"its rename", {SYS_renameat, SYS_renameat2}, true},
#endif
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    orba_test::RemoveTree("usr");
    WriteFile(kFile, kOld, 0600);
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      if (!DieAtFirstCallOf(step.calls)) ::_exit(3);
      (void)KLIBCFileSetLine(kFile, "1001:", kSecret, KLIBC_LINE_MATCH_PREFIX);
      ::_exit(0);  // not reached when the step was made
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed at the step: " << status;
    EXPECT_EQ(ReadFile(kFile), kOld);
    std::vector<std::string> holding;
    for (const std::string& name : Entries("usr/orba/etc"))
      if (ReadFile("usr/orba/etc/" + name).find(kSecret) != std::string::npos)
        holding.push_back(name);
    if (step.named) {
      ASSERT_EQ(holding.size(), 1u);
      EXPECT_TRUE(klibc_internal::IsTempFileOf(holding[0], kFile)) << holding[0];
      ASSERT_EQ(KLIBCFileSetLine(kFile, "1002:", "1002:changed", KLIBC_LINE_MATCH_PREFIX), 1);
      EXPECT_FALSE(FileExists("usr/orba/etc/" + holding[0])) << "the next write removes it";
      EXPECT_EQ(ReadFile(kFile), "1001:old-enciphered\n1002:changed\n");
    } else {
      EXPECT_TRUE(holding.empty()) << holding.front();
    }
  }
}

}  // namespace
