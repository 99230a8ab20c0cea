// The service manager's functions for the host program: what an appliance
// does at boot and at shutdown.
#ifndef ORBA_APPLIANCE_SERVICES_SERVICE_MANAGER_H_
#define ORBA_APPLIANCE_SERVICES_SERVICE_MANAGER_H_

// Starts every enabled service that is not running, leaving the stored
// states as they are. An enabled service found without its share
// registration (a switch-on cut short before it registered the share) gets
// it registered first, and its volume service map entry where the switch-on
// would have made one, so that it serves what the switch-on asked for. A
// listener of the tree left by an earlier process is ended first.
// From then on this process supervises the daemons it starts: one that dies
// is ended as a whole (everything it forked), reaped, logged and started
// again within a second, unless it was started 5 times within 10 s, when it
// is left stopped with a line saying so. Returns 0 when all of them run, -1
// when one or more could not be started (each failure is logged; the others
// are started).
int ServiceManagerStartEnabled();

// Stops every service process that this process started (at boot or through
// KLIBServiceStart or KLIBServiceRestart) and that still runs, with
// everything it forked, leaving the stored states as they are, so the next
// boot starts them again. Ends supervision. Waits until the processes are
// gone.
void ServiceManagerStopStarted();

// Asks every service process that this process started to reopen its log
// files (SIGHUP), as logrotate expects after it moved them.
void ServiceManagerReopenLogs();

#endif  // ORBA_APPLIANCE_SERVICES_SERVICE_MANAGER_H_
