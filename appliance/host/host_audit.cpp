#include "appliance/host/host_audit.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "appliance/host/host_files.h"

namespace orba_host {

const char kAuditPath[] = ORBA_ROOT "/var/log/orba-host/audit.log";

namespace {

const size_t kMaxAuditField = 128;

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm parts;
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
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
  if (fd_ >= 0) close(fd_);
}

bool AuditLog::Open(const std::string& path, std::string* error) {
  if (!MakeParentDirs(path, 0700, error)) return false;
  path_ = path;
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool AuditLog::Reopen(std::string* error) {
  if (fd_ < 0 || !MakeParentDirs(path_, 0700, error)) return false;
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path_ + ": " + std::strerror(errno);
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
  // O_APPEND makes each write() land whole at the end of the file.
  if (!WriteAll(fd_, line) && !reported_failure_.exchange(true)) {
    syslog(LOG_ERR, "cannot write the audit log: %s", std::strerror(errno));
  }
}

}  // namespace orba_host
