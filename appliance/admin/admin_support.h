// What every command group of orba-sandbox says and prints the same way:
// the program's name, the tree's files as the user names them, hints that
// repeat the command line, errors and JSON answers.
#ifndef ORBA_APPLIANCE_ADMIN_ADMIN_SUPPORT_H_
#define ORBA_APPLIANCE_ADMIN_ADMIN_SUPPORT_H_

#include <json/json.h>

#include <string>

namespace orba_admin {

extern const char kProgram[];  // "orba-sandbox"

// A file of the tree as the user names it: "etc/orba/users" in a sandbox,
// the absolute path on an appliance.
std::string TreeFile(const char* path);

// The command "orba-sandbox [--root ROOT] rest", quoted, for hints; root is
// the command line's --root ("." leaves it out).
std::string CommandHint(const std::string& root, const std::string& rest);

// Prints "orba-sandbox: message" to stderr; returns the exit status 1.
int Fail(const std::string& message);

// For a failed platform call: the log gets the platform's code and place,
// the user the message. Returns 1.
int FailPlatform(const std::string& message);

// Prints value as indented JSON and a newline to stdout.
void PrintJson(const Json::Value& value);

}  // namespace orba_admin

#endif  // ORBA_APPLIANCE_ADMIN_ADMIN_SUPPORT_H_
