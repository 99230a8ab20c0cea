#include "appliance/activity/session_lines.h"

#include <cstdlib>

namespace orba_activity {

const char kDaemonFileLineFormat[] = "orba-file %o %l";

namespace {

bool StartsWith(const std::string& text, const char* prefix, size_t* rest) {
  const std::string head = prefix;
  if (text.compare(0, head.size(), head) != 0) return false;
  *rest = head.size();
  return true;
}

// The word of text from at up to the next blank.
std::string WordAt(const std::string& text, size_t at) {
  const size_t end = text.find(' ', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The number after marker in text; -1 when there is none.
int64_t NumberAfter(const std::string& text, const char* marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + std::string(marker).size(), nullptr, 10);
}

}  // namespace

bool SessionLines::DaemonLine(const std::string& line) {
  // rsync puts its time and "[pid] " before each line of its log file.
  const size_t close = line.find("] ");
  const std::string text =
      line.size() > 20 && line[20] == '[' && close != std::string::npos ? line.substr(close + 2)
                                                                         : line;
  size_t rest = 0;
  if (StartsWith(text, "orba-file ", &rest)) {
    const std::string op = WordAt(text, rest);
    if ((op == "recv" && direction == "backup") || (op == "send" && direction == "restore"))
      ++files;
    return false;
  }
  // "rsync to NetBackup/ from alice@host (addr)": the client sends, a backup;
  // "rsync on ...": the daemon sends, a restore.
  if (StartsWith(text, "rsync to ", &rest) || StartsWith(text, "rsync on ", &rest)) {
    direction = text.compare(6, 2, "to") == 0 ? "backup" : "restore";
    logged_in = true;
    const size_t from = text.find(" from ", rest);
    const size_t at = from == std::string::npos ? std::string::npos : text.find('@', from + 6);
    if (at != std::string::npos) account = text.substr(from + 6, at - from - 6);
    return true;
  }
  // "auth failed on module NetBackup from host (addr) for alice: password mismatch"
  if (StartsWith(text, "auth failed on module ", &rest)) {
    login_failed = true;
    const size_t user = text.find(" for ", rest);
    const size_t colon = text.rfind(": ");
    if (user != std::string::npos && colon != std::string::npos && colon > user + 5)
      account = text.substr(user + 5, colon - user - 5);
    failure = colon != std::string::npos ? text.substr(colon + 2) : "login refused";
    return true;
  }
  if (StartsWith(text, "sent ", &rest)) {
    const int64_t sent = NumberAfter(text, "sent ");
    const int64_t received = NumberAfter(text, "received ");
    if (sent >= 0 && received >= 0) bytes = direction == "restore" ? sent : received;
    return true;
  }
  if (StartsWith(text, "rsync error: ", &rest) || StartsWith(text, "@ERROR: ", &rest) ||
      StartsWith(text, "rsync: ", &rest)) {
    if (failure.empty() || text.compare(0, 13, "rsync error: ") == 0) failure = text.substr(rest);
    return true;
  }
  return true;
}

bool SessionLines::SshLine(const std::string& text) {
  size_t rest = 0;
  // "Accepted publickey for alice from 127.0.0.1 port 4711 ssh2: ..."
  if (StartsWith(text, "Accepted ", &rest)) {
    const size_t user = text.find(" for ", rest);
    const size_t from = text.find(" from ", rest);
    if (user != std::string::npos && from != std::string::npos && from > user)
      account = text.substr(user + 5, from - user - 5);
    logged_in = true;
    login_failed = false;
    failure.clear();
    return true;
  }
  if (logged_in) return true;
  // "Invalid user bob from 127.0.0.1 port 4711"
  if (StartsWith(text, "Invalid user ", &rest)) {
    account = WordAt(text, rest);
    login_failed = true;
    failure = "unknown user";
    return true;
  }
  // "Connection closed by authenticating user alice 127.0.0.1 port 4711 [preauth]"
  // "Disconnected from authenticating user alice ...", "Failed publickey for alice from ..."
  for (const char* marker : {"authenticating user ", "Failed publickey for ",
                             "maximum authentication attempts exceeded for "}) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) continue;
    const std::string name = WordAt(text, at + std::string(marker).size());
    if (account.empty() && name != "invalid") account = name;
    login_failed = true;
    if (failure.empty()) failure = "no key of the user was accepted";
    return true;
  }
  return true;
}

}  // namespace orba_activity
