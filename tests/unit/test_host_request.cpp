// Parsing calls and the command line of the host.
#include <gtest/gtest.h>

#include "appliance/host/host_options.h"
#include "appliance/host/host_request.h"

namespace {

using orba_host::ApiCall;
using orba_host::FieldMap;

FieldMap WithCall(const std::string& version, FieldMap params = {}) {
  params.emplace("api", "A");
  params.emplace("method", "m");
  params.emplace("version", version);
  return params;
}

TEST(ParseFieldCallTest, VersionForms) {
  struct Case {
    const char* name;
    const char* version;
    int expected;  // 0: refused
  } cases[] = {
      {"number", "1", 1},          {"JSON string", "\"2\"", 2},
      {"zero", "0", 0},            {"negative", "-1", 0},
      {"fraction", "1.5", 0},      {"word", "one", 0},
      {"too large", "99999999999", 0}, {"empty", "", 0},
      {"JSON true", "true", 0},
  };
  for (const auto& c : cases) {
    ApiCall call;
    std::string reason;
    bool ok = orba_host::ParseFieldCall(WithCall(c.version), &call, &reason);
    EXPECT_EQ(ok, c.expected != 0) << c.name;
    if (ok) {
      EXPECT_EQ(call.version, c.expected) << c.name;
    }
  }
}

TEST(ParseFieldCallTest, ParametersAreJsonAndReasonsNeverRepeatValues) {
  ApiCall call;
  std::string reason;
  ASSERT_TRUE(orba_host::ParseFieldCall(
      WithCall("1", {{"name", "\"alice\""}, {"n", "3"}, {"off", "null"}}), &call, &reason));
  EXPECT_EQ(call.api, "A");
  EXPECT_EQ(call.params["name"].asString(), "alice");
  EXPECT_EQ(call.params["n"].asInt(), 3);
  EXPECT_TRUE(call.params.isMember("off"));
  EXPECT_FALSE(call.params.isMember("api"));

  FieldMap quoted = {{"api", "\"A\""}, {"method", "\"m\""}, {"version", "1"}};
  ASSERT_TRUE(orba_host::ParseFieldCall(quoted, &call, &reason));
  EXPECT_EQ(call.api, "A");
  EXPECT_EQ(call.method, "m");

  const std::string secret = "hunter2-not-json";
  EXPECT_FALSE(orba_host::ParseFieldCall(WithCall("1", {{"password", secret}}), &call, &reason));
  EXPECT_NE(reason.find("password"), std::string::npos);
  EXPECT_EQ(reason.find(secret), std::string::npos);
  EXPECT_FALSE(orba_host::ParseFieldCall(WithCall("1", {{"x", "[1,"}}), &call, &reason));
  EXPECT_FALSE(orba_host::ParseFieldCall(WithCall("1", {{"x", "1 2"}}), &call, &reason));
}

TEST(ParseJsonCallTest, Cases) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
  } cases[] = {
      {"full", R"({"api":"A","version":1,"method":"m","params":{"x":1}})", true},
      {"no params", R"({"api":"A","version":"1","method":"m"})", true},
      {"null params", R"({"api":"A","version":1,"method":"m","params":null})", true},
      {"params array", R"({"api":"A","version":1,"method":"m","params":[]})", false},
      {"api not a string", R"({"api":1,"version":1,"method":"m"})", false},
      {"empty method", R"({"api":"A","version":1,"method":""})", false},
      {"no version", R"({"api":"A","method":"m"})", false},
      {"not an object", R"(["A",1,"m"])", false},
      {"trailing text", R"({"api":"A","version":1,"method":"m"} x)", false},
      {"duplicate key", R"({"api":"A","api":"B","version":1,"method":"m"})", false},
  };
  for (const auto& c : cases) {
    ApiCall call;
    std::string reason;
    EXPECT_EQ(orba_host::ParseJsonCall(c.body, &call, &reason), c.ok) << c.name << ": " << reason;
  }
  ApiCall call;
  std::string reason;
  ASSERT_TRUE(orba_host::ParseJsonCall(R"({"api":"A","version":1,"method":"m"})", &call, &reason));
  EXPECT_TRUE(call.params.isObject());
}

TEST(ParseJsonCallTest, DeepNestingIsRefusedNotACrash) {
  std::string deep = R"({"api":"A","version":1,"method":"m","params":{"x":)" +
                     std::string(100000, '[') + std::string(100000, ']') + "}}";
  ApiCall call;
  std::string reason;
  EXPECT_FALSE(orba_host::ParseJsonCall(deep, &call, &reason));
}

TEST(HostOptionsTest, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:5000", true, "127.0.0.1", 5000},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:8080", true, "::1", 8080},
      {"::1:8080", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":5000", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:5x", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = -1;
    EXPECT_EQ(orba_host::ParseListenAddress(c.text, &host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(HostOptionsTest, Arguments) {
  orba_host::HostOptions options;
  ASSERT_EQ(orba_host::ParseHostOptions(
                {"--listen", "[::1]:0", "--module", "m.so", "--root", "/srv/tree"}, "d.so", "w", &options),
            -1);
  EXPECT_EQ(options.root, "/srv/tree");
  EXPECT_EQ(options.listen_host, "::1");
  EXPECT_EQ(options.listen_port, 0);
  EXPECT_EQ(options.module_path, "m.so");

  orba_host::HostOptions defaults;
  ASSERT_EQ(orba_host::ParseHostOptions({}, "d.so", "w", &defaults), -1);
  EXPECT_EQ(defaults.listen_host, "127.0.0.1");
  EXPECT_EQ(defaults.listen_port, 5000);
  EXPECT_EQ(defaults.root, ".");
  EXPECT_EQ(defaults.module_path, "");

  // Each is refused with the usage status (its line goes to stderr).
  for (auto bad : std::vector<std::vector<std::string>>{
           {"--root"}, {"--port", "1"}, {"x"}, {"--listen", "127.0.0.1:5000x"},
           {"--listen", "127.0.0.1:+80"}, {"--module", ""}, {"--web-root"}, {"--web-root", ""}}) {
    orba_host::HostOptions ignored;
    EXPECT_EQ(orba_host::ParseHostOptions(bad, "d.so", "w", &ignored), 2) << bad[0];
  }
}

}  // namespace
