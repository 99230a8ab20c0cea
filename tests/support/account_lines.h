// The rsync account file as the tests read it back after many writers.
#ifndef ORBA_TESTS_SUPPORT_ACCOUNT_LINES_H_
#define ORBA_TESTS_SUPPORT_ACCOUNT_LINES_H_

#include <gtest/gtest.h>

#include <string>

namespace orba_test {

// Whether line is whole as the store writes it: a decimal uid, a colon and
// the password enciphered in base64 (whole groups of four). Sets *uid to
// the uid's text. A failure names the line as torn.
::testing::AssertionResult WholeAccountLine(const std::string& line, std::string* uid);

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_ACCOUNT_LINES_H_
