// orba-rsyncd's SQLite and libsodium, loaded once it listens
// (late_libraries.cpp).
#ifndef ORBA_APPLIANCE_RSYNCD_LATE_LIBRARIES_H_
#define ORBA_APPLIANCE_RSYNCD_LATE_LIBRARIES_H_

namespace orba_services {

// Loads both libraries now. A process that cannot load them ends with the
// reason on standard error; it could record no session and check no
// password.
void LoadLateLibraries();

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_LATE_LIBRARIES_H_
