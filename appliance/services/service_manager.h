// The service manager's functions for the host program: what an appliance
// does at boot and at shutdown.
#ifndef ORBA_APPLIANCE_SERVICES_SERVICE_MANAGER_H_
#define ORBA_APPLIANCE_SERVICES_SERVICE_MANAGER_H_

// Starts every enabled service that is not running, leaving the stored
// states as they are. Returns 0 when all of them run, -1 when one or more
// could not be started (each failure is logged; the others are started).
int ServiceManagerStartEnabled();

// Stops every service process that this process started (at boot or through
// KLIBServiceStart or KLIBServiceRestart) and that still runs, leaving the
// stored states as they are, so the next boot starts them again. Waits until
// the processes are gone.
void ServiceManagerStopStarted();

#endif  // ORBA_APPLIANCE_SERVICES_SERVICE_MANAGER_H_
