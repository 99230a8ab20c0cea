// The host's token file.
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "appliance/host/host_token.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::FileMode;
using orba_test::ReadFile;
using orba_test::WriteFile;

// Runs LoadOrCreateToken on files in a sandbox and AuthorizationMatches on plain texts. A missing
// token file is made, with its folders, and an existing one is read back, so the token stays the
// same from start to start; content that is no token is refused and kept. The token then has to
// follow "Bearer " exactly in a request's header.
class HostTokenTest : public orba_test::SandboxTest {};

TEST_F(HostTokenTest, CreatedOnceAsPrivateHexAndReused) {
  std::string first, second, error;
  ASSERT_TRUE(orba_host::LoadOrCreateToken("new/dir/host.token", &first, &error)) << error;
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(FileMode("new/dir/host.token"), 0600u);
  EXPECT_EQ(ReadFile("new/dir/host.token"), first + "\n");

  ASSERT_TRUE(orba_host::LoadOrCreateToken("new/dir/host.token", &second, &error)) << error;
  EXPECT_EQ(second, first);

  std::string other;
  ASSERT_TRUE(orba_host::LoadOrCreateToken("other.token", &other, &error)) << error;
  EXPECT_NE(other, first);
}

TEST_F(HostTokenTest, HostsStartingTogetherAgreeOnOneToken) {
  const int kStarters = 8;
  std::vector<std::string> tokens(kStarters);
  // Each thread writes its own element. With std::vector<bool> neighbouring flags would share
  // storage and the writes would race, hence int.
  std::vector<int> ok(kStarters, 0);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([i, &tokens, &ok] {
      std::string error;
      ok[i] = orba_host::LoadOrCreateToken("etc/orba/host.token", &tokens[i], &error);
    });
  }
  for (auto& starter : starters) starter.join();
  for (int i = 0; i < kStarters; ++i) {
    EXPECT_TRUE(ok[i]) << i;
    EXPECT_EQ(tokens[i], tokens[0]) << i;
  }
  EXPECT_EQ(ReadFile("etc/orba/host.token"), tokens[0] + "\n");
}

TEST_F(HostTokenTest, RefusesWhatIsNotATokenAndLeavesIt) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"empty", ""},
      {"short", "abc123\n"},
      {"not hex", "zz3456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"},
  };
  for (const auto& c : cases) {
    WriteFile("bad.token", c.content, 0600);
    // A refused call must leave the caller's token as it was, so a start value shows any write to
    // it.
    std::string token = "untouched", error;
    EXPECT_FALSE(orba_host::LoadOrCreateToken("bad.token", &token, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(token, "untouched") << c.name;
    EXPECT_EQ(ReadFile("bad.token"), c.content) << c.name;
  }
  // An ordinary file stands where the token's folder would have to be, so neither can be made.
  WriteFile("blocked", "");
  std::string token, error;
  EXPECT_FALSE(orba_host::LoadOrCreateToken("blocked/host.token", &token, &error));
  EXPECT_NE(error.find("blocked"), std::string::npos) << error;
}

TEST(AuthorizationTest, OnlyTheExactBearerTokenMatches) {
  const std::string token(64, 'a');
  EXPECT_TRUE(orba_host::AuthorizationMatches("Bearer " + token, token));
  // The last header differs from the right one in its final character only, which a comparison cut
  // short would accept.
  for (const std::string& header :
       {std::string(), token, "Bearer " + token.substr(1), "Bearer " + token + " ",
        "bearer " + token, "Bearer  " + token, "Bearer " + std::string(63, 'a') + "b"}) {
    EXPECT_FALSE(orba_host::AuthorizationMatches(header, token)) << "[" << header << "]";
  }
  // Here "Bearer " plus the empty token equals the header, yet an empty token must match nothing.
  EXPECT_FALSE(orba_host::AuthorizationMatches("Bearer ", ""));
}

}  // namespace
