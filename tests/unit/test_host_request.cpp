// Parsing calls and the command line of the host.
#include <gtest/gtest.h>

#include "appliance/host/host_options.h"
#include "appliance/host/host_request.h"

namespace {

using orba_host::ApiCall;
using orba_host::FieldMap;

// Adds the three call fields to a copy of the caller's map. A FieldMap keeps repeats, so params
// must not bring an api, method or version of its own, or the field would be there twice.
FieldMap WithCall(const std::string& version, FieldMap params = {}) {
  params.emplace("api", "A");
  params.emplace("method", "m");
  params.emplace("version", version);
  return params;
}

// A version comes as a bare number or as a JSON string that holds one. Zero is itself refused,
// which is why expected can use 0 to mean a refusal. 99999999999 does not fit a 32-bit int and
// must be refused, not wrapped round to some other version.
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
  // Each parameter's text is read as JSON: "alice" with its quotes is a string, 3 a number, null a
  // null.
  ASSERT_TRUE(orba_host::ParseFieldCall(
      WithCall("1", {{"name", "\"alice\""}, {"n", "3"}, {"off", "null"}}), &call, &reason));
  EXPECT_EQ(call.api, "A");
  EXPECT_EQ(call.params["name"].asString(), "alice");
  EXPECT_EQ(call.params["n"].asInt(), 3);
  // A parameter given as null stays a member, so a handler can tell it from one that was not sent.
  EXPECT_TRUE(call.params.isMember("off"));
  // The fields that name the call are not handed on among its parameters.
  EXPECT_FALSE(call.params.isMember("api"));

  // The name fields are taken with JSON quotes as well as bare: "A" in quotes and A both name the
  // API A.
  FieldMap quoted = {{"api", "\"A\""}, {"method", "\"m\""}, {"version", "1"}};
  ASSERT_TRUE(orba_host::ParseFieldCall(quoted, &call, &reason));
  EXPECT_EQ(call.api, "A");
  EXPECT_EQ(call.method, "m");

  // Without quotes this is no JSON text, so the parse fails. The reason has to name the field to
  // be of use, but must leave out the value, which may be a password.
  const std::string secret = "hunter2-not-json";
  EXPECT_FALSE(orba_host::ParseFieldCall(WithCall("1", {{"password", secret}}), &call, &reason));
  EXPECT_NE(reason.find("password"), std::string::npos);
  EXPECT_EQ(reason.find(secret), std::string::npos);
  // One value must fill the whole text: an array cut short and two values in a row are both
  // refused.
  EXPECT_FALSE(orba_host::ParseFieldCall(WithCall("1", {{"x", "[1,"}}), &call, &reason));
  EXPECT_FALSE(orba_host::ParseFieldCall(WithCall("1", {{"x", "1 2"}}), &call, &reason));
}

// The version may be a number or a string here too, and params may be missing or null but not an
// array. A key given twice is refused, where a lenient parser would quietly pick one of the
// copies.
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
  // With no params in the body the call still gets an object, so looking up a parameter by name
  // works as for other calls.
  EXPECT_TRUE(call.params.isObject());
}

TEST(ParseJsonCallTest, DeepNestingIsRefusedNotACrash) {
  // The brackets balance, so the text is well formed and its depth is the one ground for refusal.
  // A parser that recurses for each of the 100,000 levels without a limit would run out of stack,
  // and one that throws at its limit must have that turned into a false return.
  std::string deep = R"({"api":"A","version":1,"method":"m","params":{"x":)" +
                     std::string(100000, '[') + std::string(100000, ']') + "}}";
  ApiCall call;
  std::string reason;
  EXPECT_FALSE(orba_host::ParseJsonCall(deep, &call, &reason));
}

// Decoding stops at text: %22x%20y%22 becomes "x y" with its quotes, which are left for the JSON
// step. Repeats are kept at this stage so that DecodeCall can see and refuse them. A pair splits
// at its first "=", so enable=false=true is the field enable with the value false=true.
TEST(DecodeUrlEncodedTest, Cases) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    FieldMap fields;
  } cases[] = {
      {"plain", "a=1&b=%22x%20y%22", true, {{"a", "1"}, {"b", "\"x y\""}}},
      {"plus is a space", "a=x+y", true, {{"a", "x y"}}},
      {"second = stays in the value", "enable=false=true", true, {{"enable", "false=true"}}},
      {"no =", "flag", true, {{"flag", ""}}},
      {"empty pairs skipped", "&&a=1&", true, {{"a", "1"}}},
      {"repeats kept", "a=1&a=1", true, {{"a", "1"}, {"a", "1"}}},
      {"escaped name", "n%61me=1", true, {{"name", "1"}}},
      {"NUL byte kept", "a=%00", true, {{"a", std::string(1, '\0')}}},
      {"bad escape", "a=%zz", false, {}},
      {"cut escape", "a=%2", false, {}},
      {"empty", "", true, {}},
  };
  for (const auto& c : cases) {
    FieldMap fields;
    std::string reason;
    EXPECT_EQ(orba_host::DecodeUrlEncoded(c.text, &fields, &reason), c.ok) << c.name;
    // What a refused text leaves in fields is not checked, so callers should not count on it being
    // empty.
    if (c.ok) {
      EXPECT_EQ(fields, c.fields) << c.name;
    }
  }
}

// The line break before a delimiter belongs to the delimiter, not to the value:
// "1\r\n2\r\n--XyZ--" gives "1\r\n2", and an empty value is a blank line followed directly by that
// break. Text before the first delimiter is skipped, header names match in either case, and a part
// with a filename is a field like the others.
TEST(DecodeMultipartTest, Cases) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    bool ok;
    FieldMap fields;
  } cases[] = {
      {"two parts", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"api\"\r\n\r\nA\r\n"
       "--XyZ\r\ncontent-disposition: form-data; name=v\r\nContent-Type: text/plain\r\n\r\n"
       "1\r\n2\r\n--XyZ--\r\n",
       true, {{"api", "A"}, {"v", "1\r\n2"}}},
      {"quoted boundary, preamble, file part",
       "multipart/form-data; boundary=\"a b\"",
       "ignored\r\n--a b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n"
       "data\r\n--a b--",
       true, {{"f", "data"}}},
      {"empty value", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XyZ--", true,
       {{"e", ""}}},
      {"no boundary", "multipart/form-data", "--XyZ--", false, {}},
      {"boundary missing in body", type, "nothing here", false, {}},
      {"part without name", type,
       "--XyZ\r\nContent-Disposition: form-data\r\n\r\nA\r\n--XyZ--", false, {}},
      {"not form-data", type,
       "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nA\r\n--XyZ--", false, {}},
      {"unterminated part", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA", false, {}},
      {"headers never end", type, "--XyZ\r\nContent-Disposition: form-data; name=a", false, {}},
      {"unclosed quote", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nA\r\n--XyZ--", false, {}},
  };
  for (const auto& c : cases) {
    FieldMap fields;
    std::string reason;
    EXPECT_EQ(orba_host::DecodeMultipart(c.content_type, c.body, &fields, &reason), c.ok)
        << c.name << ": " << reason;
    if (c.ok) {
      EXPECT_EQ(fields, c.fields) << c.name;
    }
  }
}

// A field given twice is refused, whether the copies agree or not and
// wherever they come from; a value with a second "=" is one value, and not
// one JSON text.
TEST(DecodeCallTest, RepeatsAndValuesThatAreNotOneJsonText) {
  const std::string call = "api=A&version=1&method=m";
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string query;
    std::string content_type;
    std::string body;
    bool ok;
    // Rows that expect success have "" here, which find() meets at position 0 of whatever text it
    // searches, so they ask nothing of the reason.
    const char* reason_names;  // a field the reason names
  } cases[] = {
      {"query alone", call + "&enable=true", "", "", true, ""},
      {"form alone", "", form, call + "&enable=true", true, ""},
      {"form type with parameters", "", form + "; charset=UTF-8", call, true, ""},
      {"second =", call + "&enable=false=true", "", "", false, "enable"},
      {"second = in a form", "", form, call + "&enable=false=true", false, "enable"},
      {"identical repeat", call + "&enable=true&enable=true", "", "", false, "enable"},
      {"differing repeat", "", form, call + "&enable=true&enable=false", false, "enable"},
      {"in the query and the body", call + "&enable=true", form, "enable=true", false,
       "enable"},
      {"call field in both", call, form, "method=m", false, "method"},
      {"other body type ignored", call, "text/plain", "enable=oops", true, ""},
      {"JSON body", "", "Application/JSON; charset=utf-8",
       R"({"api":"A","version":1,"method":"m"})", true, ""},
  };
  for (const auto& c : cases) {
    ApiCall parsed;
    std::string reason;
    // Fields of the query and of a form body count as one set, so a field in both is a repeat even
    // when the values agree. With text/plain the body is not read: enable=oops is no JSON and
    // would have failed the call.
    EXPECT_EQ(orba_host::DecodeCall(c.query, c.content_type, c.body, &parsed, &reason), c.ok)
        << c.name << ": " << reason;
    EXPECT_NE(reason.find(c.reason_names), std::string::npos) << c.name << ": " << reason;
    if (!c.ok) {
      // The value with the second "=" is what made the call fail, and the reason must name its
      // field without quoting it.
      EXPECT_EQ(reason.find("false=true"), std::string::npos) << c.name;
    }
  }
}

// An IPv6 address needs its brackets, because ::1:8080 is an address in itself and would leave the
// port in doubt. The host comes back without them. Port 0 is taken, and 65536 is one past the
// largest port.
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
    // -1 is no port, so a parse that reports success without setting it fails the comparison
    // below.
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
  // -1 means the arguments were taken and the host may go on; another value is the status to exit
  // with, as the 2 further down.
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
  // Without --module the path stays empty: the "d.so" passed in does not show up here, so code
  // that reads module_path must expect "".
  EXPECT_EQ(defaults.module_path, "");

  // Each is refused with the usage status (its line goes to stderr).
  for (auto bad : std::vector<std::vector<std::string>>{
           {"--root"}, {"--port", "1"}, {"x"}, {"--listen", "127.0.0.1:5000x"},
           {"--listen", "127.0.0.1:+80"}, {"--module", ""}, {"--web-root"}, {"--web-root", ""}}) {
    // New options for each case, so nothing an earlier refusal may have set carries over. Ports
    // take digits alone, hence the refusal of +80, and an option without a value or with an empty
    // one is refused as well.
    orba_host::HostOptions ignored;
    EXPECT_EQ(orba_host::ParseHostOptions(bad, "d.so", "w", &ignored), 2) << bad[0];
  }
}

}  // namespace
