// The appliance's service port table, ORBA_ROOT "/etc/orba/ports.conf": a
// line "<service>=<port>[,<port>...]" per service that holds ports (the web
// API host's WebUtils::IsPortConflict reads it). The rsync daemon listens
// on the first port of its "rsyncd" line, 8873 when it has none.
//
// For the administrator's command and the service manager; these make no
// platform call, so the seam records none of them.
#ifndef ORBA_APPLIANCE_SERVICES_SERVICE_PORTS_H_
#define ORBA_APPLIANCE_SERVICES_SERVICE_PORTS_H_

#include <string>
#include <vector>

namespace orba_services {

extern const char kPortTable[];
constexpr int kDefaultRsyncDaemonPort = 8873;

struct ServicePorts {
  std::string service;
  std::vector<int> ports;  // each 1..65535, in table order
};

// Every service line of the table, in table order; a port that is not a
// number from 1 to 65535 is left out. Returns 0, or -1 with the last error
// recorded and *table untouched.
int ReadServicePorts(std::vector<ServicePorts>* table);

// Sets the ports of service (1 or more, each 1..65535), adding its line when
// missing. Returns 0, or -1 with the last error recorded
// (KLIBC_ERR_BAD_PARAMETER for a bad service name or port).
int SetServicePorts(const std::string& service, const std::vector<int>& ports);

// Removes the line of service. Returns 1 when there was one, 0 when not, -1
// with the last error recorded.
int RemoveServicePorts(const std::string& service);

// The port the rsync daemon listens on (see above), or -1 with the last error
// recorded when the table cannot be read.
int RsyncDaemonPort();

// Stores port as the rsync daemon's port (used from its next start).
// Returns 0, or -1 with the last error recorded.
int SetRsyncDaemonPort(int port);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_SERVICES_SERVICE_PORTS_H_
