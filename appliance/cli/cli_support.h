// The command-line manners the appliance's programs share (orba-sandbox,
// orba-host, orba-rsyncd): -h/--help and --version print to standard output
// and exit 0; an unknown command, an unknown option or a malformed argument
// is answered with one plain line on standard error and exit status 2.
#ifndef ORBA_APPLIANCE_CLI_CLI_SUPPORT_H_
#define ORBA_APPLIANCE_CLI_CLI_SUPPORT_H_

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace orba_cli {

// Exit status of a command line that cannot be understood.
constexpr int kUsageError = 2;

// Gives app the shared flags: -h/--help and --version (printing
// "<program> <project version>"), and lets the options of app be given
// after any of its subcommands ("show --root DIR").
void SetUp(CLI::App* app, const std::string& program);

// Parses args (argv without argv[0]). Returns -1 when the program should go
// on; otherwise the exit status, after printing the help, the version or an
// error line that names the unknown command or option.
int Parse(CLI::App* app, const std::vector<std::string>& args);

}  // namespace orba_cli

#endif  // ORBA_APPLIANCE_CLI_CLI_SUPPORT_H_
