/*
 * Gives each test a temporary tree as its working directory, with file and command helpers that
 * work in it. SetUp remembers the old directory, enters the new one, creates the base folders and
 * resets seam and log; TearDown resets the seam, goes back and removes the tree. The working
 * directory belongs to the whole process, so two such tests cannot run in one process at the same
 * time.
 */
#include "support/sandbox_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "support/syslog_capture.h"

namespace orba_test {

void MakeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    // "/a//b" creates /a/ and then /a/b/, the empty part being skipped. The result of mkdir goes
    // unread, as a folder that exists already is no failure here.
    partial += part + "/";
    ::mkdir(partial.c_str(), mode);
  }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos) MakeDirs(path.substr(0, slash));
  {
    // The inner block closes the stream, so the content is flushed before the mode is set and the
    // caller reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link exists here, while FileMode
  // follows it and gives 0.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// Read-only folders (the versions' folders, say) are opened up before the
// removal, which a user other than root needs to empty them.
static int OpenUpFolder(const char* path, const struct stat* st, int type, struct FTW*) {
  // Adds the owner's bits and keeps the others: 0555 becomes 0755.
  if (type == FTW_D && (st->st_mode & 0700) != 0700) (void)::chmod(path, st->st_mode | 0700);
  return 0;
}

// The first walk visits a folder before its entries, to open it up in time; the second, with
// FTW_DEPTH, visits it after them, as remove takes only empty folders. FTW_PHYS keeps both from
// following symbolic links out of the tree.
void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), OpenUpFolder, 16, FTW_PHYS);
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

CommandResult RunShell(const std::string& command) {
  CommandResult result{-1, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Json::Value CommandJson(const CommandResult& result) {
  EXPECT_EQ(result.status, 0) << result.output;
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(result.output.data(), result.output.data() + result.output.size(),
                            &value, &errors))
      << errors << result.output;
  return value;
}

void SandboxTest::SetUp() {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  previous_cwd_ = cwd;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orba-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  MakeDirs("usr/orba/etc");
  MakeDirs("etc/orba");
  orba_seam::ClearFaults();
  orba_seam::RecordCalls(false);
  ClearLog();
}

void SandboxTest::TearDown() {
  orba_seam::ClearFaults();
  orba_seam::RecordCalls(false);
  (void)::chdir(previous_cwd_.c_str());
  RemoveTree(root_);
}

void SandboxTest::SetCapability(const std::string& name, bool on) {
  ASSERT_EQ(KLIBCFileSetKeyValue("etc/orba/support.conf", name.c_str(), on ? "yes" : "no", 0), 0);
}

}  // namespace orba_test
