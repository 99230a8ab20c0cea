// The request/response library and the port-conflict check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "appliance/system/platform_seam.h"
#include "support/sandbox_fixture.h"
#include "webapi.h"

namespace {

// Presence is decided by the key, not the value. A caller can thus tell a parameter sent as null
// from one not sent, and the fallback serves only the second.
TEST(APIRequestTest, ParamsAreFoundByNameWhateverTheirValue) {
  Json::Value params(Json::objectValue);
  params["name"] = "alice";
  params["nothing"] = Json::Value();
  ORBA::APIRequest request(params);

  EXPECT_TRUE(request.HasParam("name"));
  EXPECT_TRUE(request.HasParam("nothing"));  // a JSON null is still carried
  EXPECT_FALSE(request.HasParam("password"));
  EXPECT_EQ(request.GetParam("name", "x").asString(), "alice");
  EXPECT_TRUE(request.GetParam("nothing", "x").isNull());
  EXPECT_EQ(request.GetParam("password", "fallback").asString(), "fallback");

  // The braces matter: with parentheses this line would declare a function. A null in place of an
  // object must act as an empty set of parameters.
  ORBA::APIRequest empty{Json::Value()};
  EXPECT_FALSE(empty.HasParam("name"));
  EXPECT_EQ(empty.GetParam("name", 7).asInt(), 7);
}

TEST(APIResponseTest, CountsOutcomesAndKeepsACopyOfTheLast) {
  ORBA::APIResponse response;
  EXPECT_EQ(response.OutcomeCount(), 0);
  {
    Json::Value data(Json::objectValue);
    data["enable"] = true;
    response.SetSuccess(data);
  }  // the handler's value is gone; the response kept its own
  EXPECT_EQ(response.OutcomeCount(), 1);
  EXPECT_TRUE(response.IsSuccess());
  EXPECT_TRUE(response.Data()["enable"].asBool());

  // A second outcome replaces the first, data included, but the count goes on to 2, so a handler
  // that answered twice can be noticed.
  response.SetError(6701, Json::Value());
  EXPECT_EQ(response.OutcomeCount(), 2);
  EXPECT_FALSE(response.IsSuccess());
  EXPECT_EQ(response.ErrorCode(), 6701);
  EXPECT_TRUE(response.Data().isNull());
}

// A TCP socket listening on an ephemeral loopback port, closed at the end.
class Listener {
 public:
  // sin_port stays 0, which lets the kernel choose a free port; getsockname then reads it back. If
  // a step fails, port_ stays 0, so tests must check port() before using it.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class PortConflictTest : public orba_test::SandboxTest {};

TEST_F(PortConflictTest, TableAndListeningSocketsDecide) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  const int busy = listener.port();
  // The "web" line has spaces around the equals sign and comma on purpose. "mine" is given the
  // listener's port, so the same socket can be tried as a service's own and as another's.
  orba_test::WriteFile("etc/orba/ports.conf",
                       "# service=port[,port...]\n"
                       "ssh=22,8022\n"
                       "web = 8080 , 8443\n"
                       "rsyncd=873\n"
                       "mine=" + std::to_string(busy) + "\n");
  // from and to are both inclusive. 8440 to 8450 conflicts for ssh because web's 8443 lies inside,
  // while 8021 alone is in no entry. Ports outside 1 to 65535, a reversed range and a missing
  // service name are reported as conflicts too.
  struct Case {
    const char* name;
    const char* service;
    int from, to;
    bool conflict;
  } cases[] = {
      {"own port in table", "ssh", 8022, 8022, false},
      {"other service's port", "ssh", 8443, 8443, true},
      {"other service, spaces in table", "rsyncd", 8080, 8080, true},
      {"range covering another's port", "ssh", 8440, 8450, true},
      {"free port", "ssh", 8021, 8021, false},
      {"listened on by a process", "ssh", busy, busy, true},
      {"listened on, but the service's own", "mine", busy, busy, false},
      {"port 0", "ssh", 0, 0, true},
      {"beyond 65535", "ssh", 65536, 65536, true},
      {"negative", "ssh", -22, -22, true},
      {"reversed range", "ssh", 8021, 8020, true},
      {"no service name", nullptr, 8022, 8022, true},
  };
  for (const auto& c : cases) {
    // Only zero against nonzero is compared, since any nonzero result means a conflict.
    EXPECT_EQ(WebUtils::IsPortConflict(c.service, c.from, c.to) != 0, c.conflict) << c.name;
  }
}

// No ports.conf is written here. A missing table must neither block every port nor hide the
// listening socket.
TEST_F(PortConflictTest, WithoutATableOnlySocketsCount) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  EXPECT_NE(WebUtils::IsPortConflict("ssh", listener.port(), listener.port()), 0);
  EXPECT_EQ(WebUtils::IsPortConflict("ssh", 8022, 8022), 0);
}

TEST_F(PortConflictTest, EntersThroughTheSeam) {
  orba_seam::RecordCalls(true);
  // The fault is used up by one call: the first returns the injected 7, the second reaches the
  // real check and returns 0. Both are recorded, by service name and without the ports.
  orba_seam::InjectFault("WebUtils::IsPortConflict", 7, 0, /* times= */ 1);
  EXPECT_EQ(WebUtils::IsPortConflict("ssh", 8022, 8022), 7);
  EXPECT_EQ(WebUtils::IsPortConflict("ssh", 8022, 8022), 0);
  std::vector<std::string> calls = orba_seam::Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "WebUtils::IsPortConflict(ssh)");
}

}  // namespace
