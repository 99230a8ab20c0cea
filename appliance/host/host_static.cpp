#include "appliance/host/host_static.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool ReadRegularFile(const std::string& path, std::string* content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes;
  if (ok) {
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

PlainAnswer ServeStatic(const std::string& web_root, const std::string& request_path) {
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
  if (!ReadRegularFile(file, &answer.body)) return NotFound();
  answer.content_type = type;
  answer.headers = PageSecurityHeaders();
  return answer;
}

PlainAnswer AnswerPageFile(const std::string& web_root, const std::string& request_path,
                           const std::string& host_header) {
  if (IsLoopbackHostHeader(host_header)) return ServeStatic(web_root, request_path);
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
