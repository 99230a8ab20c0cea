// The command-line manners of the appliance's three programs: help and
// version answer 0, a line that cannot be understood answers 2 with a line
// naming what is wrong, and a port is read the same strict way everywhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/sandbox_fixture.h"

namespace {

using Result = orba_test::CommandResult;

Result RunCommand(const std::string& command) { return orba_test::RunShell(command + " 2>&1"); }

TEST(CommandLineTest, EveryProgram) {
  const std::string host = ORBA_HOST_BINARY, admin = ORBA_SANDBOX_BINARY,
                    listener = ORBA_LISTENER_BINARY;
  struct Case {
    std::string command;
    int status;
    std::string says;
  } cases[] = {
      {host + " --version", 0, "orba-host " ORBA_VERSION "\n"},
      {admin + " --version", 0, "orba-sandbox " ORBA_VERSION "\n"},
      {listener + " --version", 0, "orba-rsyncd " ORBA_VERSION "\n"},
      {host + " -h", 0, "--listen ADDR:PORT"},
      {listener + " --help", 0, "--port PORT"},
      {host + " --bogus", 2, "orba-host: unknown option '--bogus'"},
      {listener + " --root . --port 1 --bogus", 2, "orba-rsyncd: unknown option '--bogus'"},
      {host + " --listen 127.0.0.1:18405abc", 2, "--listen wants ADDR:PORT"},
      {host + " --listen 127.0.0.1:65536", 2, "--listen wants ADDR:PORT"},
      {listener + " --root . --port 18405abc", 2, "--port 18405abc: a port is a whole number"},
      {listener + " --root . --port 0", 2, "--port 0: a port is a whole number"},
      {listener + " --port 18405", 2, "--root is required"},
  };
  for (const Case& c : cases) {
    Result result = RunCommand(c.command);
    EXPECT_EQ(result.status, c.status) << c.command << ": " << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.command << ": " << result.output;
  }
}

}  // namespace
