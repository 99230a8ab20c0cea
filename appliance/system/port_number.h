// Port numbers as the appliance reads them from its command lines and its
// port table: the one parser every program and library of the appliance
// uses, so that "8873", "8873abc" and "70000" mean the same everywhere.
// The network backup module keeps a copy of the rule (it may include no
// appliance header); a test holds the two to the same verdicts.
#ifndef ORBA_APPLIANCE_SYSTEM_PORT_NUMBER_H_
#define ORBA_APPLIANCE_SYSTEM_PORT_NUMBER_H_

#include <string_view>
#include <vector>

namespace orba_ports {

constexpr int kMaxPort = 65535;

// Whether port 0 ("any free port", for a listening address) is accepted.
enum class Zero { kRefused, kAllowed };

// Parses text as a port: decimal digits only (no sign, blank or trailing
// character) without a leading zero, 1 to 65535, or 0 to 65535 with
// Zero::kAllowed ("0" itself then). One number has one text, so the text
// stored for a port is the text every reader shows. Returns true with
// *port set; false with *port untouched.
bool ParsePort(std::string_view text, int* port, Zero zero = Zero::kRefused);

// Parses a comma-separated list of ports, blanks around each item allowed
// ("22", "80, 443"): appends each item that is a port (ParsePort) to *ports,
// in order, and returns how many items are not (an empty item counts). A
// command line refuses a list with any such item; a table skips them.
int ParsePortList(std::string_view text, std::vector<int>* ports);

// The "Port must be ..." sentence of an error message about a port.
extern const char kPortRule[];

}  // namespace orba_ports

#endif  // ORBA_APPLIANCE_SYSTEM_PORT_NUMBER_H_
