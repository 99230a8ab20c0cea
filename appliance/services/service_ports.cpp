/*
 * Keeps the port table by turning rows of text into port lists and back, with all file access left
 * to orba_tables. Reading drops items that are not ports, while writing refuses the whole list for
 * one bad port. The rsync daemon's port is the first of its row, so setting it replaces the row
 * with a single port.
 */
#include "appliance/services/service_ports.h"

#include "appliance/shares/table_file.h"
#include "appliance/system/klibc_error.h"
#include "appliance/system/port_number.h"
#include "klibc.h"

namespace orba_services {

const char kPortTable[] = ORBA_ROOT "/etc/orba/ports.conf";

namespace {

const char kRsyncdService[] = "rsyncd";

bool IsValidPort(int port) { return port >= 1 && port <= orba_ports::kMaxPort; }

// The valid ports of a table value; the items that are not ports are left out.
std::vector<int> ParsePorts(const std::string& text) {
  std::vector<int> ports;
  (void)orba_ports::ParsePortList(text, &ports);
  return ports;
}

}  // namespace

int ReadServicePorts(std::vector<ServicePorts>* table) {
  std::vector<orba_tables::Entry> entries;
  if (orba_tables::ReadTable(kPortTable, &entries) != 0) return -1;
  std::vector<ServicePorts> result;
  for (const orba_tables::Entry& entry : entries)
    result.push_back(ServicePorts{entry.key, ParsePorts(entry.value)});
  table->swap(result);
  return 0;
}

int SetServicePorts(const std::string& service, const std::vector<int>& ports) {
  if (ports.empty()) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  std::string text;
  // The text is complete before the table is touched: {873, 8873} is stored as "873,8873", and
  // {873, 0} fails at the 0 with the old row still in place.
  for (int port : ports) {
    if (!IsValidPort(port)) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
    if (!text.empty()) text += ",";
    text += std::to_string(port);
  }
  return orba_tables::Set(kPortTable, service, text);
}

int RemoveServicePorts(const std::string& service) {
  int removed = orba_tables::Remove(kPortTable, service);
  return removed < 0 ? -1 : (removed > 0 ? 1 : 0);
}

int RsyncDaemonPort() {
  std::string text;
  int found = orba_tables::LookUp(kPortTable, kRsyncdService, &text);
  if (found < 0) return -1;
  // A missing row and a row without a valid port both end at the default.
  std::vector<int> ports = found == 1 ? ParsePorts(text) : std::vector<int>();
  return ports.empty() ? kDefaultRsyncDaemonPort : ports.front();
}

int SetRsyncDaemonPort(int port) { return SetServicePorts(kRsyncdService, {port}); }

}  // namespace orba_services
