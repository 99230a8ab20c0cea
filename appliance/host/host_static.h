// The management page's files, served as they are from one folder (the web
// root), transport-neutral: a request path in, a complete answer out.
//
// What is served: regular files under the web root whose every path segment
// is made of letters, digits, '.', '_' and '-', does not start with '.', and
// whose extension has a known content type. "/" is index.html. Everything
// else (folders, hidden files, "..", symbolic links leading out of the root,
// unknown types) is answered 404, so there is no listing and no way out of
// the folder. Every answer, 404 included, carries the page's security
// headers (PageSecurityHeaders).
#ifndef ORBA_APPLIANCE_HOST_HOST_STATIC_H_
#define ORBA_APPLIANCE_HOST_HOST_STATIC_H_

#include <string>
#include <utility>
#include <vector>

namespace orba_host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer as any transport sends it.
struct PlainAnswer {
  int status = 200;
  std::string content_type;
  HeaderList headers;  // besides Content-Type
  std::string body;
};

// The headers sent with the page's files: a Content-Security-Policy that
// allows scripts, styles, images and calls from the host itself only (no
// inline style, no inline script but index.html's first one, named by its
// hash; no framing, no form posts elsewhere), nosniff, no referrer, and no
// caching without a check.
HeaderList PageSecurityHeaders();

// The content type for a file name by its extension, or "" when the
// extension is not one the page uses.
std::string ContentTypeFor(const std::string& file_name);

// The answer for GET (or HEAD) of request_path (already percent-decoded,
// without the query) from web_root, an absolute folder path. A file comes
// with its validator (ETag); when if_none_match (the request's
// If-None-Match) names it, the answer is 304 with the headers and no body.
PlainAnswer ServeStatic(const std::string& web_root, const std::string& request_path,
                        const std::string& if_none_match = "");

// ServeStatic for a request whose Host header is host_header: a Host that
// does not name loopback is answered 403, as for every call of the host.
PlainAnswer AnswerPageFile(const std::string& web_root, const std::string& request_path,
                           const std::string& host_header,
                           const std::string& if_none_match = "");

// The web root to use when none is given: the installed folder beside the
// executable (<exe dir>/../share/orba/web) when it holds index.html,
// else built_in (the source tree's web/ folder for a build tree). Absolute.
std::string DefaultWebRoot(const std::string& built_in);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_STATIC_H_
