// The host's audit log: its size bound and the counted runs of refusals.
#include <algorithm>
#include <string>

#include "appliance/host/host_audit.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::ReadFile;

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class AuditLogTest : public orba_test::SandboxTest {};

// Past its bound the file is moved to audit.log.1 (replacing the one
// before) and a new one begun: neither ever holds more than the bound, and
// the newest lines are in the file.
TEST_F(AuditLogTest, StaysWithinItsBoundMovingTheFileAside) {
  const size_t kBound = 4096;
  {
    orba_host::AuditLog audit;
    std::string error;
    ASSERT_TRUE(audit.Open("log/audit.log", &error, kBound)) << error;
    for (int i = 0; i < 1000; ++i) {
      audit.Record("127.0.0.1", "Api.Number" + std::to_string(i), "get", 0);
      if (i % 10 == 9) audit.Flush();  // batches of ten lines, about 500 bytes
    }
  }
  const std::string now = ReadFile("log/audit.log");
  const std::string before = ReadFile("log/audit.log.1");
  EXPECT_LE(now.size(), kBound);
  EXPECT_LE(before.size(), kBound);
  EXPECT_GT(before.size(), kBound / 2);
  EXPECT_NE(now.find(" Api.Number999 get ok\n"), std::string::npos) << now;
  EXPECT_EQ(now.back(), '\n');
}

// A run of refusals from one peer with one code is its first line and a
// count of the rest; another line, peer or code ends the run.
TEST_F(AuditLogTest, CountsARunOfRefusalsInOneLine) {
  {
    orba_host::AuditLog audit;
    std::string error;
    ASSERT_TRUE(audit.Open("audit.log", &error)) << error;
    for (int i = 0; i < 500; ++i) audit.Record("127.0.0.1", "", "", 105);
    audit.Record("127.0.0.2", "", "", 105);
    audit.Record("127.0.0.2", "", "", 107);
    audit.Record("127.0.0.2", "", "", 107);
    audit.Record("127.0.0.1", "Test.Echo", "echo", 105);  // a call that was read: its own line
    audit.Record("127.0.0.1", "Test.Echo", "echo", 105);
  }
  const std::string audit = ReadFile("audit.log");
  EXPECT_EQ(Lines(audit), 7u) << audit;
  EXPECT_NE(audit.find("Z 127.0.0.1 - - 105\n"), std::string::npos) << audit;
  EXPECT_NE(audit.find("Z 127.0.0.1 - - 105 and 499 more like it since 20"), std::string::npos)
      << audit;
  EXPECT_NE(audit.find("Z 127.0.0.2 - - 105\n"), std::string::npos) << audit;
  EXPECT_NE(audit.find("Z 127.0.0.2 - - 107 and 1 more like it since"), std::string::npos)
      << audit;
  EXPECT_EQ(audit.find("Test.Echo echo 105 and"), std::string::npos) << audit;
  // In order: the count comes before the line that ended its run.
  EXPECT_LT(audit.find("105 and 499 more"), audit.find(" 127.0.0.2 - - 105\n")) << audit;
}

}  // namespace
