#include "appliance/host/host_static.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "appliance/host/host_server.h"

namespace orba_host {
namespace {

const char kIndexFile[] = "index.html";
const size_t kMaxSegments = 8;
const size_t kMaxSegmentLength = 64;
// The page's files are small; a larger file is not one of them.
const off_t kMaxFileBytes = 4 << 20;

struct TypeRow {
  const char* extension;
  const char* type;
};

const TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".woff2", "font/woff2"},
};

bool IsSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// The path relative to the web root, or "" when the request path is not one
// that may name a file of the page.
std::string RelativeFilePath(const std::string& request_path) {
  if (request_path == "/") return kIndexFile;
  if (request_path.size() < 2 || request_path[0] != '/') return "";
  std::string relative = request_path.substr(1);
  size_t segments = 0;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const size_t length = end - start;
    // Empty (a trailing or doubled slash), hidden, "." and ".." segments.
    if (length == 0 || length > kMaxSegmentLength || relative[start] == '.') return "";
    for (size_t i = start; i < end; ++i) {
      if (!IsSegmentChar(relative[i])) return "";
    }
    if (++segments > kMaxSegments) return "";
    start = end + 1;
  }
  return relative;
}

PlainAnswer NotFound() {
  PlainAnswer answer;
  answer.status = 404;
  answer.content_type = "text/plain; charset=utf-8";
  answer.headers = PageSecurityHeaders();
  answer.body = "Not found\n";
  return answer;
}

bool IsInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// A file's validator: its inode, size and modification time, which every
// change of the file (a rewrite in place or a new file renamed over it)
// moves.
std::string EntityTag(const struct stat& st) {
  char tag[96];
  snprintf(tag, sizeof tag, "\"%llx-%llx-%llx.%lx\"",
           static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned long long>(st.st_size),
           static_cast<unsigned long long>(st.st_mtim.tv_sec),
           static_cast<long>(st.st_mtim.tv_nsec));
  return tag;
}

// Whether an If-None-Match header names tag: "*", or tag among its
// comma-separated entries, weak ("W/") or not, as a GET compares them.
bool NamesTag(const std::string& if_none_match, const std::string& tag) {
  size_t start = 0;
  while (start < if_none_match.size()) {
    size_t end = if_none_match.find(',', start);
    if (end == std::string::npos) end = if_none_match.size();
    size_t first = if_none_match.find_first_not_of(" \t", start);
    size_t last = if_none_match.find_last_not_of(" \t", end - 1);
    if (first != std::string::npos && first < end && last != std::string::npos && last >= first) {
      std::string entry = if_none_match.substr(first, last - first + 1);
      if (entry.compare(0, 2, "W/") == 0) entry.erase(0, 2);
      if (entry == "*" || entry == tag) return true;
    }
    start = end + 1;
  }
  return false;
}

// Reads the regular file at path into *content and gives its validator;
// when if_none_match names it already, *unchanged is set and nothing is read.
bool ReadRegularFile(const std::string& path, const std::string& if_none_match,
                     std::string* content, std::string* tag, bool* unchanged) {
  *unchanged = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes;
  if (ok) {
    *tag = EntityTag(st);
    *unchanged = !if_none_match.empty() && NamesTag(if_none_match, *tag);
  }
  if (ok && !*unchanged) {
    content->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < content->size()) {
      ssize_t n = read(fd, &(*content)[done], content->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

// The one inline script of index.html (the first list call, sent before the
// page's own files are fetched) is allowed by the SHA-256 of its exact text;
// every other script must come from the host.
const char kFirstListScriptHash[] = "'sha256-uT/M80E/5KaW6Jy72FQyQkeLpxGh79NKkFCe8sG9fLc='";

}  // namespace

HeaderList PageSecurityHeaders() {
  return {
      {"Content-Security-Policy",
       std::string("default-src 'none'; script-src 'self' ") + kFirstListScriptHash +
           "; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cache-Control", "no-cache"},
  };
}

std::string ContentTypeFor(const std::string& file_name) {
  for (const TypeRow& row : kTypes) {
    const size_t length = std::strlen(row.extension);
    if (file_name.size() > length &&
        file_name.compare(file_name.size() - length, length, row.extension) == 0) {
      return row.type;
    }
  }
  return "";
}

PlainAnswer ServeStatic(const std::string& web_root, const std::string& request_path,
                        const std::string& if_none_match) {
  const std::string relative = RelativeFilePath(request_path);
  if (relative.empty()) return NotFound();
  const std::string type = ContentTypeFor(relative);
  if (type.empty()) return NotFound();
  // The segment rules keep ".." out; resolving the path as well keeps a
  // symbolic link inside the folder from leading out of it.
  const std::string root = RealPath(web_root);
  const std::string file = RealPath(web_root + "/" + relative);
  if (root.empty() || file.empty() || !IsInside(file, root)) return NotFound();
  PlainAnswer answer;
  std::string tag;
  bool unchanged = false;
  if (!ReadRegularFile(file, if_none_match, &answer.body, &tag, &unchanged)) return NotFound();
  // "no-cache" lets the browser keep a file but makes it ask before each
  // use: the validator turns that question into a bodiless 304 while the
  // file is unchanged, so a reload fetches only what changed.
  if (unchanged) answer.status = 304;
  answer.content_type = type;
  answer.headers = PageSecurityHeaders();
  answer.headers.emplace_back("ETag", tag);
  return answer;
}

PlainAnswer AnswerPageFile(const std::string& web_root, const std::string& request_path,
                           const std::string& host_header, const std::string& if_none_match) {
  if (IsLoopbackHostHeader(host_header)) return ServeStatic(web_root, request_path, if_none_match);
  PlainAnswer answer = NotFound();
  answer.status = 403;
  answer.body = "Forbidden: the Host header does not name this machine\n";
  return answer;
}

std::string DefaultWebRoot(const std::string& built_in) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string exe(self, static_cast<size_t>(n));
    std::string installed = exe.substr(0, exe.rfind('/')) + "/../share/orba/web";
    std::string resolved = RealPath(installed);
    if (!resolved.empty() && access((resolved + "/" + kIndexFile).c_str(), R_OK) == 0) {
      return resolved;
    }
  }
  return built_in;
}

}  // namespace orba_host
