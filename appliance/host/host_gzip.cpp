/*
 * Decides whether a client takes gzip and compresses the answer's body for it. CompressForClient
 * checks the size, asks AcceptsGzip about the request's header, then has GzipText fill a separate
 * buffer. That buffer replaces the body only on success, so a failure leaves the plain answer
 * intact.
 */
#include "appliance/host/host_gzip.h"

#include <strings.h>
#include <zlib.h>

#include <cstdlib>

namespace orba_host {
namespace {

constexpr size_t kLeastCompressed = 1024;

std::string Trimmed(const std::string& text, size_t begin, size_t end) {
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// The q value of one coding's parameters ("q=0.5"); 1 when none is given.
double Quality(const std::string& parameters) {
  size_t at = 0;
  while (at < parameters.size()) {
    size_t end = parameters.find(';', at);
    if (end == std::string::npos) end = parameters.size();
    std::string parameter = Trimmed(parameters, at, end);
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
        parameter[1] == '=')
      return std::strtod(parameter.c_str() + 2, nullptr);
    at = end + 1;
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(const std::string& accept_encoding) {
  double gzip = -1, any = -1;  // -1: not listed
  size_t at = 0;
  while (at < accept_encoding.size()) {
    size_t end = accept_encoding.find(',', at);
    if (end == std::string::npos) end = accept_encoding.size();
    std::string item = Trimmed(accept_encoding, at, end);
    size_t semicolon = item.find(';');
    std::string coding = Trimmed(item, 0, semicolon == std::string::npos ? item.size() : semicolon);
    double q = semicolon == std::string::npos ? 1 : Quality(item.substr(semicolon + 1));
    if (strcasecmp(coding.c_str(), "gzip") == 0 || strcasecmp(coding.c_str(), "x-gzip") == 0)
      gzip = q;
    else if (coding == "*")
      any = q;
    at = end + 1;
  }
  // An explicit gzip entry outranks "*": "gzip;q=0, *" gives gzip 0 and any 1, so false; "*;q=0.5"
  // leaves gzip at -1 and gives true. An empty header leaves both at -1, so false.
  return gzip >= 0 ? gzip > 0 : any > 0;
}

bool GzipText(const std::string& text, std::string* out) {
  z_stream stream{};
  // 15 window bits plus 16: the gzip wrapper.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // Room for the worst case, so that the single deflate call with Z_FINISH can complete.
  out->resize(deflateBound(&stream, static_cast<uLong>(text.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  stream.avail_out = static_cast<uInt>(out->size());
  const int result = deflate(&stream, Z_FINISH);
  const size_t written = out->size() - stream.avail_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return false;
  out->resize(written);
  return true;
}

void CompressForClient(const HttpRequest& request, HttpAnswer* answer) {
  // Added before the early returns, so a cache learns that the answer depends on Accept-Encoding
  // even when this one goes out plain.
  answer->headers.emplace_back("Vary", "Accept-Encoding");
  // The upper bound keeps the sizes within the 32-bit counters GzipText casts them to.
  if (answer->body.size() < kLeastCompressed || answer->body.size() > 0x7fffffffu ||
      !AcceptsGzip(request.Header("Accept-Encoding")))
    return;
  std::string compressed;
  if (!GzipText(answer->body, &compressed)) return;
  answer->body.swap(compressed);
  answer->headers.emplace_back("Content-Encoding", "gzip");
}

}  // namespace orba_host
