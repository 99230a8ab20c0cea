// The host's audit trail: one line per call,
//   "<UTC time ISO 8601> <peer> <api> <method> <ok|code>"
// e.g. "2024-05-01T12:00:00Z 127.0.0.1 ORBA.Backup.Service.Chronar get ok".
// Parameter values are never written. Names from the request are cut to 128
// characters, and any byte outside printable ASCII (or a space) becomes '?',
// so a request cannot forge or split lines. "-" stands for a name the request
// did not give. Safe for concurrent use.
#ifndef ORBA_APPLIANCE_HOST_HOST_AUDIT_H_
#define ORBA_APPLIANCE_HOST_HOST_AUDIT_H_

#include <atomic>
#include <string>

namespace orba_host {

extern const char kAuditPath[];

class AuditLog {
 public:
  AuditLog() = default;
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Opens path for appending, creating it (mode 0600) and its folder (0700)
  // when missing. Returns false with a reason in *error on failure.
  bool Open(const std::string& path, std::string* error);

  // Opens the file anew by its name, in place of the open one (after
  // logrotate moved it away). Lines of concurrent calls go to the old or the
  // new file, never nowhere. Returns false with *error set when the new
  // file cannot be opened; the old one stays in use.
  bool Reopen(std::string* error);

  // Appends one line; outcome_code 0 is written "ok". Each line is one
  // write(), so lines of concurrent calls never interleave. A failed write
  // is reported once on stderr and does not fail the call.
  void Record(const std::string& peer, const std::string& api, const std::string& method,
              int outcome_code);

 private:
  int fd_ = -1;
  std::string path_;
  std::atomic<bool> reported_failure_{false};
};

// The field as written to the audit line (see above).
std::string AuditField(const std::string& text);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_AUDIT_H_
