// orba-sandbox help [COMMAND [SUBCOMMAND]]: the help of the whole command,
// or of one of its commands, as git help gives a command's manual.
#ifndef ORBA_APPLIANCE_ADMIN_CMD_HELP_H_
#define ORBA_APPLIANCE_ADMIN_CMD_HELP_H_

#include <functional>

#include "appliance/cli/cli_support.h"

namespace orba_admin {

// Adds "help" to app; when it is chosen, *action prints the help asked for
// (exit status 0), or says which commands there are (exit status 2).
CLI::App* AddHelpCommand(CLI::App* app, std::function<int()>* action);

}  // namespace orba_admin

#endif  // ORBA_APPLIANCE_ADMIN_CMD_HELP_H_
