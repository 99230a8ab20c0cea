// The host program through real HTTP on loopback: it is started as its own
// process in a fresh sandbox tree with the test module, and stopped by pid.
#include <httplib.h>
#include <json/json.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.h"
#include "support/loopback.h"

namespace {

using orba_test::Answer;
using orba_test::HostProcess;
using orba_test::SpawnHost;
using orba_test::FileExists;
using orba_test::FileMode;
using orba_test::ReadFile;
using orba_test::StopHost;
using orba_test::ToAnswer;

// A zlib stream (RFC 1950/1951, one fixed-Huffman block) that inflates to
// prefix, then run_length copies of 'x', then suffix: a few kilobytes that
// unpack to megabytes. All text bytes must be below 144.
std::string DeflatedRun(const std::string& prefix, size_t run_length, const std::string& suffix) {
  std::string out = "\x78\x01";
  uint32_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int n) {  // n bits, least significant first
    bits |= value << count;
    for (count += n; count >= 8; count -= 8, bits >>= 8) out.push_back(static_cast<char>(bits));
  };
  auto put_code = [&](uint32_t code, int n) {  // a Huffman code, most significant first
    for (int i = n - 1; i >= 0; --i) put((code >> i) & 1, 1);
  };
  auto literal = [&](unsigned char c) { put_code(0x30 + c, 8); };
  put(1, 1);  // the last block
  put(1, 2);  // fixed Huffman codes
  for (char c : prefix) literal(static_cast<unsigned char>(c));
  literal('x');
  size_t left = run_length - 1;
  for (; left >= 258; left -= 258) {
    put_code(0xC5, 8);  // length 258
    put_code(0, 5);     // distance 1
  }
  for (; left > 0; --left) literal('x');
  for (char c : suffix) literal(static_cast<unsigned char>(c));
  put_code(0, 7);  // end of block
  if (count > 0) put(0, 8 - count);
  uint32_t a = 1, b = 0;
  std::string plain = prefix + std::string(run_length, 'x') + suffix;
  for (unsigned char c : plain) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  uint32_t adler = (b << 16) | a;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(adler >> shift));
  return out;
}

// True when the peer has closed fd (or reset it) within `seconds`.
bool ClosedWithin(int fd, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) {
      char byte;
      ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
  }
  return false;
}

// Sends request (from another thread, so a host that stops reading cannot
// stall the test) and returns the HTTP status of the first answer, or -1.
int RawStatus(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::thread writer([fd, &request] {
    for (size_t done = 0; done < request.size();) {
      ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  char head[16] = {0};
  ssize_t got = recv(fd, head, sizeof head - 1, MSG_WAITALL);
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  int status = -1;
  return got > 12 && std::sscanf(head, "HTTP/1.1 %d", &status) == 1 ? status : -1;
}

// What the host sends back for request, sent whole (from another thread),
// up to its closing the connection or `seconds` without it; `closed` tells
// which.
struct RawReply {
  std::string text;
  bool closed = false;
  size_t Answers() const {
    size_t count = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1))
      ++count;
    return count;
  }
  int Status() const {
    int status = -1;
    return std::sscanf(text.c_str(), "HTTP/1.1 %d", &status) == 1 ? status : -1;
  }
};

RawReply RawExchange(int port, const std::string& request, int seconds = 5) {
  RawReply reply;
  int fd = orba_test::ConnectLoopback(port);
  if (fd < 0) return reply;
  std::thread writer([fd, &request] {
    for (size_t done = 0; done < request.size();) {
      ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      reply.text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      reply.closed = true;
      break;
    }
  }
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  return reply;
}

// The audit log once it holds at least `lines` lines (the host writes its
// lines a few milliseconds after the calls), or as it is after 10 s.
std::string AuditWithLines(size_t lines) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string audit;
  for (;;) {
    audit = FileExists("var/log/orba-host/audit.log") ? ReadFile("var/log/orba-host/audit.log")
                                                       : "";
    if (static_cast<size_t>(std::count(audit.begin(), audit.end(), '\n')) >= lines ||
        std::chrono::steady_clock::now() > deadline)
      return audit;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The host serving the test module, whose handlers echo, throw or break
// their contract.
class HostTest : public orba_test::HostTest {
 protected:
  std::string ModuleToServe() const override { return ORBA_TEST_MODULE; }
};

TEST_F(HostTest, RefusesCallsWithoutTheToken) {
  struct Case {
    const char* name;
    httplib::Headers headers;
  } cases[] = {
      {"no header", {}},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}},
      {"token with a tail", {{"Authorization", "Bearer " + token_ + "0"}}},
      {"token without Bearer", {{"Authorization", token_}}},
      {"other scheme", {{"Authorization", "Basic " + token_}}},
  };
  for (const auto& c : cases) {
    Answer answer = PostForm(Call("Test.Echo", "1", "echo"), c.headers);
    EXPECT_EQ(answer.status, 401) << c.name;
    EXPECT_EQ(answer.Code(), 105) << c.name;
    EXPECT_EQ(answer.headers.count("WWW-Authenticate"), 1u) << c.name;
    EXPECT_EQ(answer.Header("WWW-Authenticate"), "Bearer") << c.name;
    EXPECT_FALSE(answer.body["success"].asBool()) << c.name;
  }
}

TEST_F(HostTest, AnswersEachFormOfACall) {
  const std::string query =
      "/webapi?api=Test.Echo&version=1&method=echo&name=%22alice%22"
      "&name_list=%5B%22a%22%2C%22b%22%5D&enable=true";
  Answer by_query = ToAnswer(Client().Get(query.c_str(), Auth()));

  Answer by_form = PostForm(Call("Test.Echo", "\"1\"", "echo",
                                 {{"name", "\"alice\""}, {"name_list", "[\"a\",\"b\"]"},
                                  {"enable", "true"}}));

  httplib::MultipartFormDataItems parts = {
      {"api", "Test.Echo", "", ""},        {"version", "1", "", ""},
      {"method", "echo", "", ""},          {"name", "\"alice\"", "", ""},
      {"name_list", "[\"a\",\"b\"]", "", ""}, {"enable", "true", "", ""}};
  Answer by_multipart = ToAnswer(Client().Post("/webapi", Auth(), parts));

  Answer by_json = PostJson(
      R"({"api":"Test.Echo","version":1,"method":"echo",)"
      R"("params":{"name":"alice","name_list":["a","b"],"enable":true}})");

  struct Case {
    const char* name;
    const Answer& answer;
  } cases[] = {{"query", by_query}, {"form", by_form}, {"multipart", by_multipart},
               {"json", by_json}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.answer.Ok()) << c.name << ": " << c.answer.body;
    const Json::Value& data = c.answer.body["data"];
    EXPECT_EQ(data["name"].asString(), "alice") << c.name;
    ASSERT_EQ(data["name_list"].size(), 2u) << c.name;
    EXPECT_EQ(data["name_list"][1].asString(), "b") << c.name;
    EXPECT_TRUE(data["enable"].asBool()) << c.name;
    EXPECT_FALSE(data.isMember("count")) << c.name;
  }
}

TEST_F(HostTest, RoutesByApiMethodAndVersion) {
  struct Case {
    const char* name;
    httplib::Params call;
    int status;
    int code;  // 0: success
  } cases[] = {
      {"version 2 row", Call("Test.Echo", "2", "echo"), 200, 0},
      {"unknown api", Call("Test.Nope", "1", "echo"), 404, 102},
      {"unknown method", Call("Test.Echo", "1", "nope"), 404, 103},
      {"unknown version", Call("Test.Echo", "3", "echo"), 404, 104},
      {"module error", Call("Test.Refuse", "1", "set"), 200, 6701},
  };
  for (const auto& c : cases) {
    Answer answer = PostForm(c.call);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.code == 0) {
      EXPECT_TRUE(answer.Ok()) << c.name;
    } else {
      EXPECT_FALSE(answer.body["success"].asBool()) << c.name;
      EXPECT_EQ(answer.Code(), c.code) << c.name;
    }
    // The host's misses say what exists, never what was asked for.
    const std::string reason = answer.body["error"]["reason"].asString();
    EXPECT_EQ(!reason.empty(), c.status == 404) << c.name;
    EXPECT_EQ(reason.find("Nope"), std::string::npos) << c.name;
    EXPECT_EQ(reason.find("nope"), std::string::npos) << c.name;
  }
  EXPECT_EQ(PostForm(Call("Test.Echo", "2", "echo")).body["data"]["version"].asInt(), 2);
}

TEST_F(HostTest, RefusesMalformedCalls) {
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"parameter not JSON", PostForm(Call("Test.Echo", "1", "echo", {{"name", "alice"}}))},
      {"missing method", PostForm({{"api", "Test.Echo"}, {"version", "1"}})},
      {"missing version", PostForm({{"api", "Test.Echo"}, {"method", "echo"}})},
      {"version not a number", PostForm(Call("Test.Echo", "one", "echo"))},
      {"parameter twice",
       PostForm(Call("Test.Echo", "1", "echo", {{"name", "\"a\""}, {"name", "\"b\""}}))},
      {"parameter twice, identical",
       PostForm(Call("Test.Echo", "1", "echo", {{"name", "\"a\""}, {"name", "\"a\""}}))},
      {"value with a second =",
       ToAnswer(Client().Post("/webapi", Auth(),
                              "api=Test.Echo&version=1&method=echo&enable=false=true",
                              "application/x-www-form-urlencoded"))},
      {"query field repeated in the body",
       ToAnswer(Client().Post("/webapi?enable=true", Auth(),
                              "api=Test.Echo&version=1&method=echo&enable=true",
                              "application/x-www-form-urlencoded"))},
      {"JSON body broken", PostJson(R"({"api":"Test.Echo","version":1,)")},
      {"JSON params not an object",
       PostJson(R"({"api":"Test.Echo","version":1,"method":"echo","params":[1]})")},
      {"JSON version zero", PostJson(R"({"api":"Test.Echo","version":0,"method":"echo"})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 400) << c.name;
    EXPECT_EQ(c.answer.Code(), 101) << c.name;
  }
}

// Another HTTP method on a served path is told which methods it takes; the
// connection stays usable for the next call.
TEST_F(HostTest, OtherHttpMethodsAnswer405WithAllow) {
  httplib::Client client = Client();
  struct Case {
    const char* name;
    httplib::Result result;
    const char* allow;
  } cases[] = {
      {"PUT /webapi", client.Put("/webapi", Auth(), "x", "text/plain"), "GET, POST"},
      {"DELETE /webapi", client.Delete("/webapi", Auth()), "GET, POST"},
      {"PATCH /webapi", client.Patch("/webapi", Auth(), "{}", "application/json"), "GET, POST"},
      {"POST /openapi.json", client.Post("/openapi.json", Auth(), "", "text/plain"), "GET"},
  };
  for (auto& c : cases) {
    Answer answer = ToAnswer(c.result);
    EXPECT_EQ(answer.status, 405) << c.name;
    EXPECT_EQ(answer.Code(), 101) << c.name;
    EXPECT_EQ(answer.Header("Allow"), c.allow) << c.name;
  }
  EXPECT_TRUE(PostForm(Call("Test.Echo", "1", "echo")).Ok());
}

TEST_F(HostTest, ServesOnlyLoopbackHostNames) {
  struct Case {
    const char* host;
    bool served;
  } cases[] = {
      {"localhost", true},          {"LOCALHOST:8080", true},
      {"127.0.0.1:1", true},        {"[::1]:5000", true},
      {"evil.example", false},      {"localhost.evil.example", false},
      {"127.0.0.1.nip.example", false}, {"[::1].evil", false},
  };
  for (const auto& c : cases) {
    httplib::Headers headers = Auth();
    headers.emplace("Host", c.host);
    Answer answer = PostForm(Call("Test.Echo", "1", "echo"), headers);
    if (c.served) {
      EXPECT_TRUE(answer.Ok()) << c.host;
    } else {
      EXPECT_EQ(answer.status, 403) << c.host;
      EXPECT_EQ(answer.Code(), 107) << c.host;
    }
  }
}

TEST_F(HostTest, RefusesATooLargeBody) {
  std::string body = R"({"api":"Test.Echo","version":1,"method":"echo","params":{"name":")" +
                     std::string(2 << 20, 'x') + "\"}}";
  Answer answer = PostJson(body);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.Code(), 106);
  EXPECT_TRUE(PostForm(Call("Test.Echo", "1", "echo")).Ok());
}

// A chunked or a compressed body escapes the stated-length limit, so both
// are refused before their body is read, whatever it would unpack to.
TEST_F(HostTest, RefusesBodiesWhoseSizeIsNotStated) {
  const std::string prefix = R"({"api":"Test.Echo","version":1,"method":"echo","params":{"name":")";
  const std::string call = prefix + std::string(2 << 20, 'x') + "\"}}";
  std::string chunked;
  for (size_t at = 0; at < call.size(); at += 65536) {
    std::string piece = call.substr(at, 65536);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string deflated = DeflatedRun(prefix, 2 << 20, "\"}}");
  ASSERT_LT(deflated.size(), 64u << 10);
  const std::string head = "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\n"
                           "Authorization: Bearer " + token_ + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 411},
      {"deflated", head + "Content-Encoding: deflate\r\nContent-Length: " +
                       std::to_string(deflated.size()) + "\r\n\r\n" + deflated, 415},
      {"gzip named, small", head + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
       415},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawStatus(host_.port, c.request), c.status) << c.name;
    EXPECT_TRUE(PostForm(Call("Test.Echo", "1", "echo")).Ok()) << "after " << c.name;
  }
  const std::string audit = AuditWithLines(6);  // 3 refusals, 3 calls after them
  size_t refusals = 0;
  for (size_t at = audit.find(" 127.0.0.1 - - 101\n"); at != std::string::npos;
       at = audit.find(" 127.0.0.1 - - 101\n", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 3u) << audit;
}

// A head that two parsers could frame differently is one 400 and a closed
// connection: the bytes after it are never taken for a second request. Each
// case carries the token and a loopback Host, and a pipelined call after a
// body that one reading of the head would end early.
TEST_F(HostTest, AmbiguousFramingIsOne400AndAClosedConnection) {
  const std::string line = "POST /webapi HTTP/1.1\r\n";
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string call = "api=Test.Echo&version=1&method=echo";
  const std::string smuggled = "GET /webapi?api=Test.Echo&version=1&method=echo HTTP/1.1\r\n" +
                               host + auth + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;  // the fields between the request line and the blank line
    std::string body;
  } cases[] = {
      {"two different Content-Length", length + "Content-Length: 1\r\n", call},
      {"two equal Content-Length", length + length, call},
      {"a blank before the colon", "Content-Length : 35\r\n", call},
      {"a tab before the colon", "Content-Length\t: 35\r\n", call},
      {"a blank before another name's colon", "X-Note : 1\r\n" + length, call},
      {"Content-Length with Transfer-Encoding",
       length + "Transfer-Encoding: chunked\r\n", "23\r\n" + call + "\r\n0\r\n\r\n"},
      {"two Host fields", "Host: evil.example\r\n" + length, call},
      {"a folded field", "X-Note: one\r\n two\r\n" + length, call},
      {"a field folded with a tab", "X-Note: one\r\n\ttwo\r\n" + length, call},
      {"Content-Length folded onto a field", "X-Note: one\r\n Content-Length: 35\r\n", call},
      {"an empty field folded", "X-Note:\r\n two\r\n" + length, call},
  };
  for (const auto& c : cases) {
    RawReply reply = RawExchange(host_.port, line + host + auth + form + c.head + "\r\n" + c.body +
                                                 smuggled);
    EXPECT_EQ(reply.Status(), 400) << c.name << ": " << reply.text;
    EXPECT_EQ(reply.Answers(), 1u) << c.name << ": " << reply.text;
    EXPECT_TRUE(reply.closed) << c.name;
    EXPECT_NE(reply.text.find("\"code\":101"), std::string::npos) << c.name << ": " << reply.text;
  }
  // The same call, framed one way only, is answered, and so is the next.
  RawReply plain = RawExchange(host_.port, line + host + auth + form + length + "\r\n" + call +
                                               smuggled, 1);
  EXPECT_EQ(plain.Status(), 200) << plain.text;
  EXPECT_EQ(plain.Answers(), 2u) << plain.text;
}

// Nothing of a body is waited for, read or kept before its head has passed:
// a call without the token or from a foreign name, and a body sent to
// anything but a call, are answered as soon as the head is in (here, no
// byte of the stated 1 MiB body is ever sent) and the connection closes.
TEST_F(HostTest, RefusedHeadsAreAnsweredBeforeTheirBody) {
  const std::string body_head = "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(1 << 20) + "\r\n\r\n";
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
    int code;
  } cases[] = {
      {"no token", "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body_head, 401, 105},
      {"wrong token",
       "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           std::string(64, '0') + "\r\n" + body_head,
       401, 105},
      {"foreign Host", "POST /webapi HTTP/1.1\r\nHost: evil.example\r\n" + auth + body_head,
       403, 107},
      {"a body to a page file", "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body_head,
       400, 101},
      {"a body to the host's own call",
       "GET /appliance/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + body_head, 400, 101},
  };
  for (const auto& c : cases) {
    RawReply reply = RawExchange(host_.port, c.head);
    EXPECT_EQ(reply.Status(), c.status) << c.name << ": " << reply.text;
    EXPECT_NE(reply.text.find("\"code\":" + std::to_string(c.code)), std::string::npos)
        << c.name << ": " << reply.text;
    EXPECT_TRUE(reply.closed) << c.name;
  }
  // The head itself is bounded: past the connection's 32 KiB it is refused.
  RawReply long_head = RawExchange(host_.port, "GET /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "X-Filler: " + std::string(40 << 10, 'x') +
                                                   "\r\n\r\n");
  EXPECT_EQ(long_head.Status(), 431) << long_head.text;
  EXPECT_TRUE(long_head.closed);
  EXPECT_TRUE(PostForm(Call("Test.Echo", "1", "echo")).Ok());
}

TEST_F(HostTest, HandlerFaultsAnswer100AndTheHostKeepsServing) {
  struct Case {
    const char* api;
    const char* method;
  } cases[] = {{"Test.Throw", "boom"}, {"Test.Silent", "none"}, {"Test.Twice", "twice"}};
  for (const auto& c : cases) {
    Answer answer = PostForm(Call(c.api, "1", c.method));
    EXPECT_EQ(answer.status, 500) << c.api;
    EXPECT_EQ(answer.Code(), 100) << c.api;
    EXPECT_TRUE(PostForm(Call("Test.Echo", "1", "echo")).Ok()) << "after " << c.api;
  }
}

TEST_F(HostTest, SerialisesCallsThatChangeState) {
  const int kCalls = 12;
  std::vector<std::thread> callers;
  std::vector<int> statuses(kCalls, 0);
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([this, i, &statuses] {
      auto result = Client().Post("/webapi", Auth(), Call("Test.Counter", "1", "set"));
      statuses[i] = result ? result->status : -1;
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(statuses[i], 200) << "call " << i;
  Answer after = PostForm(Call("Test.Counter", "1", "get"));
  EXPECT_EQ(after.body["data"]["value"].asInt(), kCalls);
}

// Connections that send nothing, and connections that trickle a request a
// byte at a time, outnumber any pool of threads; other callers are served
// all the same.
TEST_F(HostTest, SlowAndIdleConnectionsDoNotHoldOffOtherCalls) {
  std::vector<int> idle, trickling;
  for (int i = 0; i < 300; ++i) idle.push_back(orba_test::ConnectLoopback(host_.port));
  for (int i = 0; i < 64; ++i) {
    int fd = orba_test::ConnectLoopback(host_.port);
    const std::string start = "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    if (fd >= 0) send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    trickling.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop) {
      for (int fd : trickling) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  httplib::Client client = Client();
  client.set_read_timeout(8, 0);
  client.set_connection_timeout(8, 0);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    answered += ToAnswer(client.Post("/webapi", Auth(), Call("Test.Echo", "1", "echo"))).Ok();
  }
  stop = true;
  trickler.join();
  for (int fd : idle) close(fd);
  for (int fd : trickling) close(fd);
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
}

// A request must arrive whole within a deadline: trickling never resets it.
TEST_F(HostTest, ARequestThatNeverEndsIsCutOff) {
  int fd = orba_test::ConnectLoopback(host_.port);
  ASSERT_GE(fd, 0);
  const std::string start = "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop && send(fd, "x", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  // The deadline is 10 s; far more than that is given here.
  EXPECT_TRUE(ClosedWithin(fd, 60));
  stop = true;
  trickler.join();
  close(fd);
  EXPECT_TRUE(PostForm(Call("Test.Echo", "1", "echo")).Ok());
}

// No port sharing: a second host on a port in use says so and ends, and the
// first goes on serving.
TEST_F(HostTest, ASecondHostOnATakenPortFails) {
  HostProcess second = SpawnHost({"--root", root(), "--listen",
                                  "127.0.0.1:" + std::to_string(host_.port), "--module",
                                  ORBA_TEST_MODULE},
                                 root() + "/second.err");
  ASSERT_GT(second.pid, 0);
  int status = orba_test::AwaitEnd(&second);
  ASSERT_NE(status, -1) << "the second host kept running";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string errors = ReadFile(root() + "/second.err");
  EXPECT_NE(errors.find("cannot listen on 127.0.0.1:" + std::to_string(host_.port) +
                        ": Address already in use"),
            std::string::npos)
      << errors;
  EXPECT_EQ(second.output.find("listening on"), std::string::npos) << second.output;
  EXPECT_TRUE(PostForm(Call("Test.Echo", "1", "echo")).Ok());
}

TEST_F(HostTest, TokenFileIsPrivateAndKeptAcrossRestarts) {
  EXPECT_EQ(FileMode("etc/orba/host.token"), 0600u);
  ASSERT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(host_.output.find(token_), std::string::npos) << "the token was printed";
  EXPECT_NE(host_.output.find(root() + "/etc/orba/host.token"), std::string::npos);

  const std::string first = token_;
  ASSERT_EQ(StopHost(&host_), 0);
  StartHost();
  EXPECT_EQ(token_, first);
  EXPECT_TRUE(PostForm(Call("Test.Echo", "1", "echo")).Ok());
}

TEST_F(HostTest, AuditRecordsCallsWithoutParameterValues) {
  const std::string secret = "Sup3r-Secret-Value";
  ASSERT_TRUE(PostForm(Call("Test.Echo", "1", "echo", {{"password", "\"" + secret + "\""}})).Ok());
  PostForm(Call("Test.Echo", "1", "echo", {{"password", "\"" + secret + "\""}}), {});
  PostJson(R"({"api":"Test.Echo","version":1,"method":"echo","params":{"password":")" + secret +
           "\"}}");
  PostForm(Call("Test.Echo\nforged line", "1", "echo"));

  const std::string audit = AuditWithLines(4);
  EXPECT_EQ(FileMode("var/log/orba-host/audit.log"), 0600u);
  EXPECT_EQ(audit.find(secret), std::string::npos) << audit;
  EXPECT_NE(audit.find(" 127.0.0.1 Test.Echo echo ok\n"), std::string::npos) << audit;
  // Refused before its body is read: the call's names are not known.
  EXPECT_NE(audit.find(" 127.0.0.1 - - 105\n"), std::string::npos) << audit;
  EXPECT_NE(audit.find(" Test.Echo?forged?line echo 102\n"), std::string::npos) << audit;
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 4) << audit;
}

// A flood of requests refused before they are read (here without the
// token, with the longest names a line keeps) is counted, not written line
// by line: 45,000 of them leave a few lines whose counts add up to 45,000.
TEST_F(HostTest, AFloodOfRefusalsIsCountedInAFewAuditLines) {
  const int kRequests = 45000;
  const std::string request = "GET /webapi?api=" + std::string(200, 'A') + "&version=1&method=" +
                              std::string(200, 'm') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<int> next{0}, answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < kRequests) {
        int fd = orba_test::ConnectLoopback(host_.port);
        if (fd < 0) continue;
        (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char head[16] = {0};
        if (recv(fd, head, 12, MSG_WAITALL) == 12 && std::strncmp(head, "HTTP/1.1 401", 12) == 0)
          ++answered;
        linger reset{1, 0};  // no TIME_WAIT on this side: 45,000 ports stay free
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(answered.load(), kRequests);
  ASSERT_EQ(StopHost(&host_), 0);  // writes the count of the run going on

  const std::string audit = ReadFile("var/log/orba-host/audit.log");
  EXPECT_LT(audit.size(), 64u << 10);
  long counted = 0;
  size_t lines = 0;
  std::istringstream in(audit);
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_NE(line.find(" 127.0.0.1 - - 105"), std::string::npos) << line;
    size_t more = line.find(" and ");
    counted += more == std::string::npos ? 1 : std::atol(line.c_str() + more + 5);
    if (more != std::string::npos) {
      EXPECT_NE(line.find(" more like it since 20"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(counted, kRequests) << audit;
  EXPECT_LT(lines, 200u) << audit;
}

TEST_F(HostTest, SigtermStopsTheHostWithStatus0) {
  httplib::Client client = Client();
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Post("/webapi", Auth(), Call("Test.Echo", "1", "echo")));
  int status = StopHost(&host_);  // SIGKILL and -1 if it hangs
  ASSERT_NE(status, -1) << "the host did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The audit line of the call just made is written by the stop at the latest.
  const std::string audit = ReadFile("var/log/orba-host/audit.log");
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1) << audit;
}

// A burst of new connections must not overflow the listen queue: it is as
// long as the system allows (ss shows a listener's queue length as Send-Q).
TEST_F(HostTest, ListensWithTheSystemsLongestQueue) {
  int somaxconn = 0;
  std::sscanf(ReadFile("/proc/sys/net/core/somaxconn").c_str(), "%d", &somaxconn);
  ASSERT_GT(somaxconn, 0);
  const std::string command =
      "ss -Hltn 'sport = :" + std::to_string(host_.port) + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = "";
  bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!got) GTEST_SKIP() << "ss is not available";
  char state[32];
  int queued = -1, backlog = -1;
  ASSERT_EQ(std::sscanf(line, "%31s %d %d", state, &queued, &backlog), 3) << line;
  EXPECT_EQ(backlog, somaxconn) << line;
}

// Starts without the fixture's host: the command line and start-up errors.
class HostStartTest : public orba_test::SandboxTest {};

TEST_F(HostStartTest, CommandLineAndStartErrors) {
  orba_test::WriteFile("not_a_dir", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  } cases[] = {
      {"help", {"--help"}, 0, "--listen ADDR:PORT"},
      {"unknown option", {"--bogus"}, 2, ""},
      {"bad listen", {"--listen", "127.0.0.1"}, 2, ""},
      {"missing module", {"--root", root(), "--listen", "127.0.0.1:0", "--module",
                          root() + "/none.so"}, 1, ""},
      {"root not a folder", {"--root", root() + "/not_a_dir", "--listen", "127.0.0.1:0",
                             "--module", ORBA_TEST_MODULE}, 1, ""},
  };
  for (const auto& c : cases) {
    HostProcess host = SpawnHost(c.args);
    ASSERT_GT(host.pid, 0) << c.name;
    int status = orba_test::AwaitEnd(&host);
    ASSERT_NE(status, -1) << c.name << " did not end";
    EXPECT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.name;
    EXPECT_NE(host.output.find(c.says), std::string::npos) << c.name << ": " << host.output;
    EXPECT_EQ(host.output.find("listening"), std::string::npos) << c.name;
  }
}

}  // namespace
