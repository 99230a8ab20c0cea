// A fresh sandbox tree for every test: a new temporary folder that becomes
// the working directory (so every ORBA_ROOT path lands inside it), emptied and
// removed afterwards, with the platform seam and the captured log reset.
#ifndef ORBA_TESTS_SUPPORT_SANDBOX_FIXTURE_H_
#define ORBA_TESTS_SUPPORT_SANDBOX_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/types.h>

#include <string>

namespace orba_test {

// File helpers relative to the working directory. Writing creates missing
// parent folders.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);  // "" when missing
bool FileExists(const std::string& path);
mode_t FileMode(const std::string& path);  // permission bits; 0 when missing
void MakeDirs(const std::string& path, mode_t mode = 0755);
void RemoveTree(const std::string& path);

// A shell command's exit status (-1 when it did not exit, or did not start)
// and its standard output (add " 2>&1" to the command for its errors too).
struct CommandResult {
  int status;
  std::string output;
};
CommandResult RunShell(const std::string& command);

// The JSON a command printed (its --json output), parsed; a failure of the
// test when it did not exit 0 or printed no JSON.
Json::Value CommandJson(const CommandResult& result);

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets a capability flag in the sandbox's flag file.
  void SetCapability(const std::string& name, bool on);

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string previous_cwd_;
};

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_SANDBOX_FIXTURE_H_
