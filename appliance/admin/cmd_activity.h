// The administrator's command groups about the rsync service's activity:
//   activity [show]           every account's last backup, failure, size, staleness;
//                             the addresses with failed logins and the blocked ones
//   activity sessions         the newest sessions (--account, --address, --result, --limit)
//   activity settings         the record's and the guard's settings, set and reset
//   status                    the live state of the service and the stale accounts;
//                             exit status 0 when all is well, 1 when the service is
//                             down or an account is stale
#ifndef ORBA_APPLIANCE_ADMIN_CMD_ACTIVITY_H_
#define ORBA_APPLIANCE_ADMIN_CMD_ACTIVITY_H_

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace orba_admin {

// Adds the groups to app. A chosen command sets *action; json points to the
// command line's --json, root to its --root (for hints), both read when
// the action runs.
void AddActivityCommands(CLI::App* app, std::function<int()>* action, const bool* json,
                         const std::string* root);

// The help text's lines about them.
std::string ActivityHelp();

}  // namespace orba_admin

#endif  // ORBA_APPLIANCE_ADMIN_CMD_ACTIVITY_H_
