#include "appliance/host/host_audit.h"

#include <fcntl.h>
#include <sys/stat.h>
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

bool AuditLog::Open(const std::string& path, std::string* error, size_t max_bytes) {
  if (!MakeParentDirs(path, 0700, error)) return false;
  path_ = path;
  max_bytes_ = max_bytes;
  {
    std::lock_guard<std::mutex> lock(write_lock_);
    if (!OpenFile(error)) return false;
  }
  flusher_ = std::thread([this] { FlushLoop(); });
  return true;
}

bool AuditLog::OpenFile(std::string* error) {
  int fd = klibc_internal::OpenAppendFile(path_.c_str(), 0600);
  if (fd < 0) {
    *error = "cannot open " + path_ + ": " + klibc_internal::FileRefusal(errno);
    return false;
  }
  if (fd_ < 0) {
    fd_ = fd;
    return true;
  }
  // dup3 swaps the file under the same descriptor number in one step.
  bool swapped = dup3(fd, fd_, O_CLOEXEC) == fd_;
  if (!swapped) *error = "cannot reopen " + path_ + ": " + std::strerror(errno);
  close(fd);
  return swapped;
}

bool AuditLog::Reopen(std::string* error) {
  if (fd_ < 0 || !MakeParentDirs(path_, 0700, error)) return false;
  std::lock_guard<std::mutex> lock(write_lock_);
  return OpenFile(error);
}

void AuditLog::Record(const std::string& peer, const std::string& api, const std::string& method,
                      int outcome_code) {
  // Refused before the request was read: a line of a run.
  const bool refusal = api.empty() && method.empty() && outcome_code != 0;
  const std::string shown_peer = AuditField(peer);
  const std::string key = refusal ? shown_peer + " " + std::to_string(outcome_code) : "";
  std::string overflow;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (refusal && key == run_key_) {
      if (++run_more_ == 1) wake_.notify_one();  // the flusher counts it within kAuditRunMs
      return;
    }
    bool was_empty = pending_.empty();
    EndRunLocked(false);
    if (refusal) {
      run_key_ = key;
      run_peer_ = shown_peer;
      run_code_ = outcome_code;
      run_since_ = UtcNow();
      run_counted_ = std::chrono::steady_clock::now();
    }
    pending_ += UtcNow() + " " + shown_peer + " " + AuditField(api) + " " + AuditField(method) +
                " " + (outcome_code == 0 ? std::string("ok") : std::to_string(outcome_code)) +
                "\n";
    if (pending_.size() >= kMaxPendingBytes) {
      overflow.swap(pending_);
    } else if (was_empty) {
      wake_.notify_one();
    }
  }
  if (!overflow.empty()) WriteOut(overflow);
}

void AuditLog::EndRunLocked(bool run_goes_on) {
  if (run_more_ > 0) {
    pending_ += UtcNow() + " " + run_peer_ + " - - " + std::to_string(run_code_) + " and " +
                std::to_string(run_more_) + " more like it since " + run_since_ + "\n";
    run_more_ = 0;
  }
  if (run_goes_on) {
    run_since_ = UtcNow();
    run_counted_ = std::chrono::steady_clock::now();
  } else {
    run_key_.clear();
  }
}

void AuditLog::Flush() {
  std::string lines;
  {
    std::lock_guard<std::mutex> lock(lock_);
    EndRunLocked(false);
    lines.swap(pending_);
  }
  if (!lines.empty()) WriteOut(lines);
}

void AuditLog::WriteOut(const std::string& lines) {
  std::lock_guard<std::mutex> lock(write_lock_);
  // A regular file past the bound is moved aside first (the size read
  // afresh, so lines another process appended count too).
  struct stat st;
  if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<size_t>(st.st_size) + lines.size() > max_bytes_) {
    std::string error;
    if (rename(path_.c_str(), (path_ + ".1").c_str()) != 0 || !OpenFile(&error)) {
      if (!reported_failure_.exchange(true))
        syslog(LOG_ERR, "cannot move the audit log aside: %s",
               error.empty() ? std::strerror(errno) : error.c_str());
    }
  }
  // O_APPEND makes each write() land whole at the end of the file.
  if (!WriteAll(fd_, lines) && !reported_failure_.exchange(true)) {
    syslog(LOG_ERR, "cannot write the audit log: %s", std::strerror(errno));
  }
}

// Waits for a first queued line, gives the calls of the next few
// milliseconds the chance to join it, and writes them all at once. A run
// of refusals gets its count line once kAuditRunMs have passed.
void AuditLog::FlushLoop() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!closing_) {
    if (pending_.empty()) {
      if (run_more_ > 0) {
        wake_.wait_until(lock, run_counted_ + std::chrono::milliseconds(kAuditRunMs),
                         [this] { return closing_ || !pending_.empty(); });
      } else {
        wake_.wait(lock, [this] { return closing_ || !pending_.empty() || run_more_ > 0; });
      }
    }
    if (closing_) break;
    if (run_more_ > 0 &&
        std::chrono::steady_clock::now() >= run_counted_ + std::chrono::milliseconds(kAuditRunMs))
      EndRunLocked(true);
    if (pending_.empty()) continue;
    wake_.wait_for(lock, std::chrono::milliseconds(kAuditFlushMs), [this] { return closing_; });
    std::string lines;
    lines.swap(pending_);
    lock.unlock();
    if (!lines.empty()) WriteOut(lines);
    lock.lock();
  }
}

}  // namespace orba_host
