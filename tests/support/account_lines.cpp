#include "support/account_lines.h"

namespace orba_test {

namespace {

const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

}  // namespace

::testing::AssertionResult WholeAccountLine(const std::string& line, std::string* uid) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return ::testing::AssertionFailure() << "torn line: " << line;
  *uid = line.substr(0, colon);
  const std::string stored = line.substr(colon + 1);
  if (uid->empty() || uid->find_first_not_of("0123456789") != std::string::npos ||
      stored.empty() || stored.size() % 4 != 0 ||
      stored.find_first_not_of(kBase64Alphabet) != std::string::npos)
    return ::testing::AssertionFailure() << "torn line: " << line;
  return ::testing::AssertionSuccess();
}

}  // namespace orba_test
