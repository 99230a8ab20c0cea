/*
 * Sends a log line to as many as three places: standard error, an appended file that rotates by
 * size, and the system logger's socket. Log formats through WriteFormat into Write, which either
 * parks the line in a per-thread buffer or passes it to WriteLine; WriteAs goes to WriteLine
 * directly. WriteLine takes the mutex of the one process-wide sink and does the opening, rotating
 * and sending under it, so helpers ending in Locked must not lock again. Open sets the sink up
 * afresh, while Reopen keeps its options and looks the file up by name again.
 */
#include "appliance/log/orba_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "appliance/system/file_util.h"

namespace orba_log {
namespace {

const char kSystemLogger[] = "/dev/log";
// Size of WriteFormat's buffer, terminator included, so formatted text is cut to 8191 bytes; text
// given to Write or WriteAs directly is not cut.
const size_t kMaxLine = 8192;

struct Sink {
  std::mutex mutex;
  Options options;
  int fd = -1;
  // Taken from the file's size at open, then raised by each entry, so the rotation check needs no
  // system call per line.
  size_t file_bytes = 0;
  bool file_failed = false;     // the last open failed: retried only on Reopen
  bool stderr_is_file = false;  // standard error is the log file: written once
  bool stderr_is_journal = false;
  std::string logger_path = kSystemLogger;
  int logger = -1;
};

// The default program name is set here so that lines logged before Open already carry one.
Sink& TheSink() {
  static Sink* sink = [] {
    auto* made = new Sink;  // never destroyed: lines may come during exit
    made->options.program = "orba";
    return made;
  }();
  return *sink;
}

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// JOURNAL_STREAM is "<device>:<inode>" of the stream the journal gave
// standard error; when it still is that stream, the journal has every line.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A write may take just part of the text, so the loop goes on from where it stopped. An
// interrupted call is repeated; on other errors the rest of the text is dropped.
void WriteWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Creates the file's folder (0700) when missing; the folders above must exist
// or are made 0755.
void MakeFolderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = file.substr(0, slash);
  // For "/var/log/orba/a.log" the loop tries "/var" and "/var/log", and the call after it makes
  // "/var/log/orba". Results are ignored because folders that exist fail too; a folder really
  // lacking shows up when the file is opened.
  for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
    (void)::mkdir(folder.substr(0, at).c_str(), 0755);
  (void)::mkdir(folder.c_str(), 0700);
}

// Opens the file by its name in place of the one open (the descriptor
// number stays, so a writer never sees it closed): never through a link,
// and only this user's own regular file. Caller holds the mutex.
bool OpenFileLocked(Sink* sink, std::string* error) {
  const std::string& path = sink->options.file;
  MakeFolderOf(path);
  int fd = klibc_internal::OpenAppendFile(path.c_str(), 0600);
  // A descriptor already open is left alone here, so after a failed reopen or rotation the lines
  // go on into the old file.
  if (fd < 0) {
    if (error != nullptr)
      *error = "cannot open the log file " + path + ": " + klibc_internal::FileRefusal(errno);
    sink->file_failed = true;
    return false;
  }
  struct stat st;
  sink->file_bytes = fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  if (sink->fd >= 0) {
    // Standard error that was the old file follows to the new one, so the
    // lines of child processes that inherit it move along too.
    if (sink->stderr_is_file) (void)::dup2(fd, STDERR_FILENO);
    // With equal numbers dup3 would refuse, and the close would shut the log just opened.
    if (fd != sink->fd) {  // equal only when someone closed the old one
      (void)::dup3(fd, sink->fd, O_CLOEXEC);
      ::close(fd);
    }
  } else {
    sink->fd = fd;
    sink->stderr_is_file = SameFile(fd, STDERR_FILENO);
  }
  sink->file_failed = false;
  return true;
}

// Keeps one old generation: the rename replaces an earlier ".1". It must come before the open,
// which then finds the name free and creates a new file.
void RotateLocked(Sink* sink) {
  const std::string& path = sink->options.file;
  (void)::rename(path.c_str(), (path + ".1").c_str());
  OpenFileLocked(sink, nullptr);
}

// Failure leaves the descriptor at -1, so the next line tries to connect again.
void ConnectLoggerLocked(Sink* sink) {
  if (sink->logger >= 0 || sink->stderr_is_journal) return;
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the memset above has supplied.
  if (sink->logger_path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, sink->logger_path.c_str(), sink->logger_path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  sink->logger = fd;
}

// The system logger's local form: "<PRI>Mmm dd hh:mm:ss program[pid]: text".
void SendToLoggerLocked(Sink* sink, int priority, const std::string& program, long pid,
                        const std::string& line) {
  if (sink->stderr_is_journal) return;
  ConnectLoggerLocked(sink);
  if (sink->logger < 0) return;
  // A facility in the priority wins, then the one from the options, then LOG_DAEMON. Example:
  // plain LOG_ERR (3) with no facility set gives 24 | 3, sent as "<27>".
  int facility = (priority & LOG_FACMASK) != 0 ? (priority & LOG_FACMASK)
                 : sink->options.facility != 0 ? sink->options.facility
                                               : LOG_DAEMON;
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm parts;
  localtime_r(&now, &parts);
  std::strftime(when, sizeof when, "%b %e %H:%M:%S", &parts);
  const std::string datagram = "<" + std::to_string(facility | LOG_PRI(priority)) + ">" + when +
                               " " + program + "[" + std::to_string(pid) + "]: " + line;
  // The send does not wait, since the sink's mutex is held and a full logger would stall the other
  // logging threads. The second attempt serves a line whose first send met a closed logger.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::send(sink->logger, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
      return;
    if (errno != ECONNREFUSED && errno != ENOTCONN) return;  // full or gone: drop it
    ::close(sink->logger);  // the logger restarted: connect anew, once
    sink->logger = -1;
    ConnectLoggerLocked(sink);
    if (sink->logger < 0) return;
  }
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm parts;
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

const char* PriorityName(int priority) {
  switch (LOG_PRI(priority)) {
    case LOG_EMERG: return "emergency";
    case LOG_ALERT: return "alert";
    case LOG_CRIT: return "critical";
    case LOG_ERR: return "error";
    case LOG_WARNING: return "warning";
    case LOG_NOTICE: return "notice";
    case LOG_INFO: return "info";
    default: return "debug";
  }
}

// Control bytes become visible escapes, a newline the four characters \x0a, so one message stays
// one line. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole; the unsigned loop
// variable matters, as signed ones would compare below 0x20.
std::string OneLine(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      line += escaped;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

// Returns false just when the file cannot be opened; the sink still works for the other places.
// With a lazy file it returns true at once, and the first line written opens it.
bool Open(const Options& options, std::string* error) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.options = options;
  if (sink.options.program.empty()) sink.options.program = "orba";
  const char* logger = std::getenv("ORBA_SYSLOG_SOCKET");
  sink.logger_path = logger != nullptr && *logger != '\0' ? logger : kSystemLogger;
  sink.stderr_is_journal = StderrIsJournal();
  if (sink.logger >= 0) ::close(sink.logger);
  sink.logger = -1;
  // Closed and reset before the open, so that OpenFileLocked compares the new file with standard
  // error anew.
  if (sink.fd >= 0) ::close(sink.fd);
  sink.fd = -1;
  sink.stderr_is_file = false;
  sink.file_failed = false;
  if (options.file.empty() || options.lazy) return true;
  return OpenFileLocked(&sink, error);
}

void Reopen() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  if (sink.logger >= 0) ::close(sink.logger);
  sink.logger = -1;
  // A lazy file not yet opened is left to the first line, but one whose open failed is tried again
  // here.
  if (sink.options.file.empty() || (sink.fd < 0 && sink.options.lazy && !sink.file_failed)) return;
  std::string error;
  // Written directly because WriteLine would lock the mutex this function already holds.
  if (!OpenFileLocked(&sink, &error)) WriteWhole(STDERR_FILENO, sink.options.program + ": " + error + "\n");
}

namespace {

// One line under program[pid] to every place. Caller holds no lock.
void WriteLine(int priority, const std::string& program_or_empty, long pid,
               const std::string& text) {
  // The calls below change errno; restoring it lets callers log first and examine their error
  // afterwards.
  const int saved_errno = errno;
  const std::string line = OneLine(text);
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  const std::string& program = program_or_empty.empty() ? sink.options.program : program_or_empty;
  // Checking file_failed means a file that cannot be opened is reported once, not with each line.
  if (!sink.options.file.empty() && sink.fd < 0 && !sink.file_failed) {
    std::string error;
    if (!OpenFileLocked(&sink, &error))
      WriteWhole(STDERR_FILENO, sink.options.program + ": " + error + "\n");
  }
  if (!sink.stderr_is_file && sink.options.to_stderr)
    WriteWhole(STDERR_FILENO, program + ": " + PriorityName(priority) + ": " + line + "\n");
  if (sink.fd >= 0) {
    const std::string entry = UtcNow() + " " + program + "[" + std::to_string(pid) + "]: " +
                              PriorityName(priority) + ": " + line + "\n";
    // With a limit of 1000, a file of 950 bytes and an entry of 80, the sum 1030 rotates first and
    // the entry starts the new file. An empty file is not rotated, so an entry longer than the
    // limit is still written whole.
    if (sink.file_bytes > 0 && sink.file_bytes + entry.size() > sink.options.max_file_bytes)
      RotateLocked(&sink);
    WriteWhole(sink.fd, entry);
    sink.file_bytes += entry.size();
  }
  SendToLoggerLocked(&sink, priority, program, pid, line);
  errno = saved_errno;
}

struct Held {
  bool holding = false;
  std::vector<std::pair<int, std::string>> lines;
};

// Per thread, so it needs no lock, and holding on one thread leaves the others' lines flowing.
// HoldLines and ReleaseHeld must therefore run on the same thread.
Held& ThreadHeld() {
  static thread_local Held held;
  return held;
}

// Once 256 lines are held, further ones are written at once and so appear ahead of the held ones.
const size_t kMaxHeld = 256;

}  // namespace

void HoldLines() { ThreadHeld().holding = true; }

// Writes the held lines in order, each with its own priority when as is negative, otherwise all
// with as. Their time stamps are those of the release, not of the Write call.
void ReleaseHeld(int as) {
  Held& held = ThreadHeld();
  held.holding = false;
  std::vector<std::pair<int, std::string>> lines;
  lines.swap(held.lines);
  for (const auto& line : lines)
    WriteLine(as >= 0 ? as : line.first, "", static_cast<long>(::getpid()), line.second);
}

void Write(int priority, const char* text) {
  Held& held = ThreadHeld();
  if (held.holding && held.lines.size() < kMaxHeld) {
    held.lines.emplace_back(priority, text != nullptr ? text : "");
    return;
  }
  WriteLine(priority, "", static_cast<long>(::getpid()), text != nullptr ? text : "");
}

// Not subject to HoldLines: the line goes out at once even while this thread is holding. An empty
// program falls back to the one in the options.
void WriteAs(int priority, const std::string& program, long pid, const std::string& text) {
  WriteLine(priority, program, pid, text);
}

void WriteFormat(int priority, const char* format, va_list args) {
  char text[kMaxLine];
  // First, while errno is still the caller's: glibc expands %m from it.
  std::vsnprintf(text, sizeof text, format != nullptr ? format : "", args);
  Write(priority, text);
}

void Log(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormat(priority, format, args);
  va_end(args);
}

}  // namespace orba_log
