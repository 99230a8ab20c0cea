// Answers compressed for clients that take gzip (the page's list of many
// accounts is about a tenth of its size so).
#ifndef ORBA_APPLIANCE_HOST_HOST_GZIP_H_
#define ORBA_APPLIANCE_HOST_HOST_GZIP_H_

#include <string>

#include "appliance/host/host_http.h"

namespace orba_host {

// True when an Accept-Encoding value accepts gzip: "gzip", "x-gzip" or "*"
// listed without q=0 (and gzip itself not refused with q=0).
bool AcceptsGzip(const std::string& accept_encoding);

// text in the gzip format (RFC 1952), at zlib's fastest level; false when
// zlib fails (then *out is unspecified).
bool GzipText(const std::string& text, std::string* out);

// Compresses answer->body when the request accepts gzip and the body is big
// enough to gain (1 KiB and more): adds "Content-Encoding: gzip". Every
// answer that could be compressed says "Vary: Accept-Encoding". An answer
// that zlib fails to compress goes as it is.
void CompressForClient(const HttpRequest& request, HttpAnswer* answer);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_GZIP_H_
