// Moving the rsync daemon to another port: the checks that the
// administrator's command and the host's /appliance/v1/ call share. The
// tree's own listener is never "something else": a port it holds (the one
// it runs on while a change waits for its next start) is free for it.
#ifndef ORBA_APPLIANCE_SERVICES_DAEMON_PORT_H_
#define ORBA_APPLIANCE_SERVICES_DAEMON_PORT_H_

#include <string>

namespace orba_services {

enum class DaemonPortCheck {
  kFree,             // the daemon may take it
  kOtherService,     // the port table gives it to another service (*holder)
  kSomethingListens  // a program other than the tree's own listener listens on it
};

// Checks port (1..65535) for the daemon. Returns 0 with *check set, or -1
// with the last error recorded when the port table cannot be read.
int CheckDaemonPort(int port, DaemonPortCheck* check, std::string* holder);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_SERVICES_DAEMON_PORT_H_
