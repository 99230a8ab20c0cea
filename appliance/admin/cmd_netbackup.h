// orba-sandbox netbackup: the network backup service's own settings (own
// folders, versions and their retention) and the versions kept.
#ifndef ORBA_APPLIANCE_ADMIN_CMD_NETBACKUP_H_
#define ORBA_APPLIANCE_ADMIN_CMD_NETBACKUP_H_

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace orba_admin {

struct CommandContext {
  const bool* json;          // --json was given
  const std::string* root;   // --root, for hints
};

// Adds "netbackup" and its subcommands to app; the chosen one sets *action.
void AddNetBackupCommand(CLI::App* app, std::function<int()>* action, CommandContext context);

// What init writes into a new tree: versions on.
int SeedNetBackupSettings();

}  // namespace orba_admin

#endif  // ORBA_APPLIANCE_ADMIN_CMD_NETBACKUP_H_
