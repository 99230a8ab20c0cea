// Compressed answers: which Accept-Encoding values take gzip, and that what
// is sent unpacks to the answer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "appliance/host/host_gzip.h"

namespace {

// Unpacks in a single inflate call into a 1 MiB buffer. An answer longer than that would not reach
// Z_STREAM_END and would fail the expectation, so a larger test body needs a larger buffer here.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is zlib's largest window, and adding 16 makes it take a gzip wrapper alone: a zlib or raw
  // deflate stream fails.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // avail_out is the part of the buffer left unused, so the difference is the unpacked length.
  out.resize(out.size() - stream.avail_out);
  inflateEnd(&stream);
  return out;
}

TEST(HostGzipTest, AcceptEncodingValues) {
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},  // a browser's
      {"deflate, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*, gzip;q=0", false},  // gzip itself refused
      {"*;q=0", false},
      {"gzipper", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orba_host::AcceptsGzip(c.header), c.gzip) << c.header;
}

// An empty accept adds no header at all, so "" stands for a client that sends no Accept-Encoding.
orba_host::HttpAnswer Answered(const std::string& body, const std::string& accept) {
  orba_host::HttpRequest request;
  if (!accept.empty()) request.headers.emplace_back("accept-encoding", accept);
  orba_host::HttpAnswer answer;
  answer.body = body;
  orba_host::CompressForClient(request, &answer);
  return answer;
}

std::string HeaderOf(const orba_host::HttpAnswer& answer, const std::string& name) {
  for (const auto& header : answer.headers)
    if (header.first == name) return header.second;
  return "<none>";
}

TEST(HostGzipTest, BigAnswersGoCompressedToClientsThatTakeIt) {
  std::string list = "{\"data\":{\"account_list\":[";
  for (int i = 0; i < 2000; ++i)
    list += (i ? "," : "") + std::string("{\"description\":\"User ") + std::to_string(i) +
            "\",\"name\":\"user" + std::to_string(i) + "\"}";
  list += "]},\"success\":true}";

  orba_host::HttpAnswer sent = Answered(list, "gzip, deflate");
  EXPECT_EQ(HeaderOf(sent, "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderOf(sent, "Vary"), "Accept-Encoding");
  EXPECT_LT(sent.body.size() * 5, list.size());
  EXPECT_EQ(Gunzip(sent.body), list);

  // Plain for two reasons: the client does not take gzip, or the body is too small. Vary is
  // expected even so, since a cache must know that the answer depends on Accept-Encoding.
  for (const auto& plain : {Answered(list, ""), Answered(list, "br"),
                            Answered("{\"data\":null,\"success\":true}", "gzip")}) {
    EXPECT_EQ(HeaderOf(plain, "Content-Encoding"), "<none>");
    EXPECT_EQ(HeaderOf(plain, "Vary"), "Accept-Encoding");
  }
  EXPECT_EQ(Answered(list, "identity").body, list);
}

}  // namespace
