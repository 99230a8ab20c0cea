// The host's audit trail: one line per call,
//   "<UTC time ISO 8601> <peer> <api> <method> <ok|code>"
// e.g. "2024-05-01T12:00:00Z 127.0.0.1 ORBA.Backup.Service.Chronar get ok".
// Parameter values are never written. Names from the request are cut to 128
// characters, and any byte outside printable ASCII (or a space) becomes '?',
// so a request cannot forge or split lines. "-" stands for a name the request
// did not give. Safe for concurrent use.
//
// Lines are written in batches: a call's line reaches the file within a few
// milliseconds (kAuditFlushMs) of the call, in one write() with the lines
// of the calls made meanwhile, so a crash of the host loses at most the
// lines of its last few milliseconds. Closing the log writes every line.
//
// A run of refusals that name no API or method (requests refused before
// they were read: no token, a foreign Host, a malformed head; or calls too
// malformed to name them), from one peer with one code,
// is one line for its first request and, about once a second while it lasts
// and when it ends, one line for the rest:
//   "<time> <peer> - - <code> and <N> more like it since <time>"
// so the refusals are all counted while a client without the token cannot
// flood the trail. Past max_bytes (10 MiB) the file is moved to "<file>.1",
// replacing the one before, and a new one begun, as the other logs are.
#ifndef ORBA_APPLIANCE_HOST_HOST_AUDIT_H_
#define ORBA_APPLIANCE_HOST_HOST_AUDIT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace orba_host {

extern const char kAuditPath[];

// How long a line may wait in memory before it is written.
const int kAuditFlushMs = 5;
// The most a run of repeated refusals waits for its count line.
const int kAuditRunMs = 1000;
// The size past which the file is moved to "<file>.1".
const size_t kMaxAuditBytes = 10u << 20;

class AuditLog {
 public:
  AuditLog() = default;
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Opens path for appending, creating it (mode 0600) and its folder (0700)
  // when missing. Returns false with a reason in *error on failure.
  bool Open(const std::string& path, std::string* error, size_t max_bytes = kMaxAuditBytes);

  // Opens the file anew by its name, in place of the open one (after
  // logrotate moved it away). Lines of concurrent calls go to the old or the
  // new file, never nowhere. Returns false with *error set when the new
  // file cannot be opened; the old one stays in use.
  bool Reopen(std::string* error);

  // Queues one line; outcome_code 0 is written "ok". Lines are whole and
  // never interleave. A failed write is reported once in the log and does
  // not fail the call.
  void Record(const std::string& peer, const std::string& api, const std::string& method,
              int outcome_code);

  // Writes every queued line now.
  void Flush();

 private:
  void WriteOut(const std::string& lines);
  void FlushLoop();
  // Queues the count line of the run of refusals, if it has one. Caller
  // holds lock_.
  void EndRunLocked(bool run_goes_on);
  bool OpenFile(std::string* error);  // by path_, onto fd_; caller holds write_lock_

  int fd_ = -1;
  std::string path_;
  size_t max_bytes_ = kMaxAuditBytes;
  // The run of refusals going on, under lock_: its peer and code ("" when
  // none), how many more came after its first line, since when.
  std::string run_key_;
  std::string run_peer_;
  int run_code_ = 0;
  size_t run_more_ = 0;
  std::string run_since_;
  std::chrono::steady_clock::time_point run_counted_;
  std::atomic<bool> reported_failure_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  std::string pending_;  // whole lines, under lock_
  bool closing_ = false;
  std::thread flusher_;
  std::mutex write_lock_;  // one batch written at a time
};

// The field as written to the audit line (see above).
std::string AuditField(const std::string& text);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_AUDIT_H_
