// The rsync account file as the tests read it back after many writers.
#ifndef ORBA_TESTS_SUPPORT_ACCOUNT_LINES_H_
#define ORBA_TESTS_SUPPORT_ACCOUNT_LINES_H_

#include <set>
#include <string>

namespace orba_test {

// The uids of the account file's text. Every line must be whole as the store
// writes it: a decimal uid, a colon and the password enciphered in base64
// (whole groups of four); a torn line fails the test fatally (wrap the call
// in ASSERT_NO_FATAL_FAILURE), a uid on two lines fails it too.
void ReadAccountUids(const std::string& text, std::set<std::string>* uids);

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_ACCOUNT_LINES_H_
