// orba-rsyncd's SQLite and libsodium, loaded beside its start
// (late_libraries.cpp).
#ifndef ORBA_APPLIANCE_RSYNCD_LATE_LIBRARIES_H_
#define ORBA_APPLIANCE_RSYNCD_LATE_LIBRARIES_H_

#include <string>

namespace orba_services {

// Starts loading both libraries on a thread of its own; called once, first
// thing in main(), before any other thread or child exists.
void StartLoadingLateLibraries();

// Waits for that load; false, with why in *error, when either library could
// not be loaded: the listener could then record no session and check no
// password, so it must take no connection.
bool FinishLoadingLateLibraries(std::string* error);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_LATE_LIBRARIES_H_
