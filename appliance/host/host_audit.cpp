#include "appliance/host/host_audit.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>

#include "appliance/host/host_files.h"
#include "appliance/system/file_util.h"

namespace orba_host {

const char kAuditPath[] = ORBA_ROOT "/var/log/orba-host/audit.log";

namespace {

const size_t kMaxAuditField = 128;

// A queue this long is written by the caller itself, so that a log that
// cannot keep up slows calls instead of growing without bound.
const size_t kMaxPendingBytes = 1 << 20;

// The time of the line, formatted once a second per thread.
const std::string& UtcNow() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm parts;
    gmtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    text = buffer;
    last = now;
  }
  return text;
}

}  // namespace

std::string AuditField(const std::string& text) {
  if (text.empty()) return "-";
  std::string field = text.substr(0, kMaxAuditField);
  for (char& c : field) {
    if (c <= ' ' || c > '~') c = '?';
  }
  return field;
}

AuditLog::~AuditLog() {
  if (flusher_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      closing_ = true;
    }
    wake_.notify_all();
    flusher_.join();
  }
  Flush();
  if (fd_ >= 0) close(fd_);
}

bool AuditLog::Open(const std::string& path, std::string* error) {
  if (!MakeParentDirs(path, 0700, error)) return false;
  path_ = path;
  fd_ = klibc_internal::OpenAppendFile(path.c_str(), 0600);
  if (fd_ < 0) {
    *error = "cannot open " + path + ": " + klibc_internal::FileRefusal(errno);
    return false;
  }
  flusher_ = std::thread([this] { FlushLoop(); });
  return true;
}

bool AuditLog::Reopen(std::string* error) {
  if (fd_ < 0 || !MakeParentDirs(path_, 0700, error)) return false;
  int fd = klibc_internal::OpenAppendFile(path_.c_str(), 0600);
  if (fd < 0) {
    *error = "cannot open " + path_ + ": " + klibc_internal::FileRefusal(errno);
    return false;
  }
  // dup3 swaps the file under the same descriptor number in one step.
  bool swapped = dup3(fd, fd_, O_CLOEXEC) == fd_;
  if (!swapped) *error = "cannot reopen " + path_ + ": " + std::strerror(errno);
  close(fd);
  return swapped;
}

void AuditLog::Record(const std::string& peer, const std::string& api, const std::string& method,
                      int outcome_code) {
  std::string line = UtcNow() + " " + AuditField(peer) + " " + AuditField(api) + " " +
                     AuditField(method) + " " +
                     (outcome_code == 0 ? std::string("ok") : std::to_string(outcome_code)) + "\n";
  std::string overflow;
  {
    std::lock_guard<std::mutex> lock(lock_);
    bool was_empty = pending_.empty();
    pending_ += line;
    if (pending_.size() >= kMaxPendingBytes) {
      overflow.swap(pending_);
    } else if (was_empty) {
      wake_.notify_one();
    }
  }
  if (!overflow.empty()) WriteOut(overflow);
}

void AuditLog::Flush() {
  std::string lines;
  {
    std::lock_guard<std::mutex> lock(lock_);
    lines.swap(pending_);
  }
  if (!lines.empty()) WriteOut(lines);
}

void AuditLog::WriteOut(const std::string& lines) {
  std::lock_guard<std::mutex> lock(write_lock_);
  // O_APPEND makes each write() land whole at the end of the file.
  if (!WriteAll(fd_, lines) && !reported_failure_.exchange(true)) {
    syslog(LOG_ERR, "cannot write the audit log: %s", std::strerror(errno));
  }
}

// Waits for a first queued line, gives the calls of the next few
// milliseconds the chance to join it, and writes them all at once.
void AuditLog::FlushLoop() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!closing_) {
    wake_.wait(lock, [this] { return closing_ || !pending_.empty(); });
    if (closing_) break;
    wake_.wait_for(lock, std::chrono::milliseconds(kAuditFlushMs), [this] { return closing_; });
    std::string lines;
    lines.swap(pending_);
    lock.unlock();
    if (!lines.empty()) WriteOut(lines);
    lock.lock();
  }
}

}  // namespace orba_host
