/*
 * Takes the account file's text apart line by line and gathers the uids in a set, stopping at the
 * first line that is not whole.
 */
#include "support/account_lines.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orba_test {

namespace {

const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

}  // namespace

void ReadAccountUids(const std::string& text, std::set<std::string>* uids) {
  uids->clear();
  std::istringstream file(text);
  std::string line;
  while (std::getline(file, line)) {
    const size_t colon = line.find(':');
    // A fatal failure returns at once and leaves the set with only the uids read so far.
    ASSERT_NE(colon, std::string::npos) << "torn line: " << line;
    const std::string uid = line.substr(0, colon);
    // Everything after the first colon counts as stored text, so a second colon fails the alphabet
    // check below.
    const std::string stored = line.substr(colon + 1);
    ASSERT_FALSE(uid.empty()) << "torn line: " << line;
    ASSERT_EQ(uid.find_first_not_of("0123456789"), std::string::npos) << "torn line: " << line;
    ASSERT_FALSE(stored.empty()) << "torn line: " << line;
    ASSERT_EQ(stored.size() % 4, 0u) << "torn line: " << line;
    ASSERT_EQ(stored.find_first_not_of(kBase64Alphabet), std::string::npos)
        << "torn line: " << line;
    EXPECT_TRUE(uids->insert(uid).second) << "duplicate line for " << uid;
  }
}

}  // namespace orba_test
