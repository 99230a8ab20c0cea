// The host's calls about the rsync service's activity, and its metrics.
//
//   GET /appliance/v1/activity           the live service state, every
//     account (last backup and restore, last failure and its cause, bytes
//     stored, versions, sessions by result, failed logins, stale), the
//     addresses with failed logins and the blocked ones
//   GET /appliance/v1/activity/sessions  the newest sessions, filtered by
//     the query's account, address, result (each exact) and limit (1 to
//     1000, default 100)
//   GET /metrics                         the same in the Prometheus text
//     format (version 0.0.4)
//
// Each needs the host's token and a loopback Host header, as every module
// call does, and answers the host's codes (105, 107, 101 for a bad query,
// 100 when the record cannot be read).
#ifndef ORBA_APPLIANCE_HOST_HOST_ACTIVITY_API_H_
#define ORBA_APPLIANCE_HOST_HOST_ACTIVITY_API_H_

#include <string>

#include "appliance/host/host_appliance_api.h"

namespace orba_host {

extern const char kMetricsPath[];  // "/metrics"

// True for the paths above.
bool IsActivityPath(const std::string& path);

// Answers one GET of them; query is the raw query string.
ApplianceAnswer AnswerActivityCall(const std::string& path, const std::string& query,
                                   const std::string& host_header,
                                   const std::string& authorization, const std::string& token);

// The metrics text of the tree at now.
std::string MetricsText(int64_t now);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_ACTIVITY_API_H_
