// The page's files as the host serves them, and the host's own calls,
// without a transport.
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "appliance/host/host_appliance_api.h"
#include "appliance/host/host_options.h"
#include "appliance/host/host_static.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_host::PlainAnswer;
using orba_test::MakeDirs;
using orba_test::WriteFile;

// Sends paths and hand-built requests straight to the host's functions inside a sandbox tree. The
// fixture plants a web folder with files that may be served, files that may not, and links that
// stay in it or lead out. ServeStatic is asked for these directly, AnswerPageFile adds a check of
// the Host name, and AnswerApplianceCall answers from account and port files. Header gives the
// first header with exactly that name, or an empty text.
std::string Header(const PlainAnswer& answer, const std::string& name) {
  for (const auto& header : answer.headers) {
    if (header.first == name) return header.second;
  }
  return "";
}

class HostStaticTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("web/index.html", "<!doctype html>index");
    WriteFile("web/js/app.js", "export {};");
    WriteFile("web/css/app.css", "body{}");
    WriteFile("web/.hidden.js", "hidden");
    WriteFile("web/notes.md", "not a page type");
    WriteFile("secret.txt", "outside");
    MakeDirs("web/empty");
    // A link's target is resolved from the folder that holds the link, so this one leads from web/
    // to secret.txt beside it, while alias.js below stays inside web/ and must be served.
    ASSERT_EQ(symlink("../secret.txt", "web/out.txt"), 0);
    ASSERT_EQ(symlink("../..", "web/up"), 0);
    ASSERT_EQ(symlink("js/app.js", "web/alias.js"), 0);
    web_ = root() + "/web";
  }
  std::string web_;
};

TEST_F(HostStaticTest, ServesThePageFilesWithTypeAndPolicy) {
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html>index"},
      {"/index.html", "text/html; charset=utf-8", "<!doctype html>index"},
      {"/js/app.js", "text/javascript; charset=utf-8", "export {};"},
      {"/css/app.css", "text/css; charset=utf-8", "body{}"},
      {"/alias.js", "text/javascript; charset=utf-8", "export {};"},  // a link inside
  };
  for (const Case& c : cases) {
    PlainAnswer answer = orba_host::ServeStatic(web_, c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.content_type, c.type) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
    // This also shows that the header is there: the next check alone would pass on a missing
    // header, since Header then returns an empty text.
    EXPECT_NE(Header(answer, "Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(Header(answer, "Content-Security-Policy").find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(Header(answer, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(answer, "Referrer-Policy"), "no-referrer");
  }
}

TEST_F(HostStaticTest, RefusesFoldersHiddenFilesUnknownTypesAndWaysOut) {
  // Paths such as /./index.html and //index.html would name a real file once tidied up, yet they
  // are refused and not normalised. /js/../../secret.txt climbs from js to web and then above it,
  // where secret.txt does exist.
  const char* refused[] = {
      "", "index.html", "/js", "/js/", "/empty", "/empty/", "//index.html", "/./index.html",
      "/../secret.txt", "/js/../../secret.txt", "/up/secret.txt", "/out.txt", "/.hidden.js",
      "/notes.md", "/missing.js", "/index.html/", "/js\\app.js", "/a b.js",
  };
  for (const char* path : refused) {
    PlainAnswer answer = orba_host::ServeStatic(web_, path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body.find("outside"), std::string::npos) << path;
    EXPECT_EQ(Header(answer, "X-Content-Type-Options"), "nosniff") << path;
  }
  // The length is given because a text built from the bare literal would end at the NUL: 11
  // characters, the NUL and 3 more make 15. Cut there, the path would name the index page, which
  // is served.
  std::string with_nul("/index.html\0.js", 15);
  EXPECT_EQ(orba_host::ServeStatic(web_, with_nul).status, 404);
  EXPECT_EQ(orba_host::ServeStatic(root() + "/missing-root", "/").status, 404);
}

// A reload asks with the validator it kept: an unchanged file is answered
// 304 without its body, a changed one in full with its new validator.
TEST_F(HostStaticTest, AFileKeptByTheBrowserIsAnswered304UntilItChanges) {
  PlainAnswer first = orba_host::ServeStatic(web_, "/js/app.js");
  const std::string tag = Header(first, "ETag");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(tag.size() > 2 && tag.front() == '"' && tag.back() == '"', true) << tag;
  EXPECT_NE(Header(orba_host::ServeStatic(web_, "/css/app.css"), "ETag"), tag);

  // The comparison is the weak one: a W/ prefix is ignored, a list matches if one of its tags
  // does, and blanks around a tag do not count. A tag without its closing quote, a bare W/ and a
  // lone comma match nothing, so the file comes in full.
  struct Case {
    std::string if_none_match;
    int status;
  } cases[] = {
      {tag, 304}, {"W/" + tag, 304}, {"\"other\", " + tag, 304}, {" " + tag + " ", 304},
      {"*", 304}, {"\"other\"", 200}, {tag.substr(0, tag.size() - 1), 200}, {"W/", 200},
      {",", 200},
  };
  for (const Case& c : cases) {
    PlainAnswer answer = orba_host::ServeStatic(web_, "/js/app.js", c.if_none_match);
    EXPECT_EQ(answer.status, c.status) << c.if_none_match;
    EXPECT_EQ(answer.body, c.status == 304 ? "" : "export {};") << c.if_none_match;
    EXPECT_EQ(Header(answer, "ETag"), tag) << c.if_none_match;
    EXPECT_EQ(Header(answer, "Cache-Control"), "no-cache") << c.if_none_match;
    EXPECT_EQ(Header(answer, "X-Content-Type-Options"), "nosniff") << c.if_none_match;
  }

  // A new file renamed over it, as an update installs one, of the same size.
  WriteFile("web/js/new.js", "export {}/");
  // Both texts are 10 bytes long, so a validator made from the size alone would not change, and
  // the request below with the old tag would get 304 and leave the browser with the old script.
  ASSERT_EQ(rename("web/js/new.js", "web/js/app.js"), 0);
  PlainAnswer changed = orba_host::ServeStatic(web_, "/js/app.js", tag);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "export {}/");
  EXPECT_NE(Header(changed, "ETag"), tag);
  // Nothing is 304 that is not served.
  EXPECT_EQ(orba_host::ServeStatic(web_, "/missing.js", "*").status, 404);
  // The * would match the index page, so 403 shows that the Host check wins over the validator.
  EXPECT_EQ(orba_host::AnswerPageFile(web_, "/", "rebound.example", "*").status, 403);
}

TEST(HostOptionsTest, WebRootIsAnOptionWithAValue) {
  orba_host::HostOptions options;
  EXPECT_EQ(orba_host::ParseHostOptions({"--web-root", "/srv/page"}, "m.so", "/d", &options), -1);
  EXPECT_EQ(options.web_root, "/srv/page");
  orba_host::HostOptions missing;
  EXPECT_EQ(orba_host::ParseHostOptions({"--web-root"}, "m.so", "/d", &missing), 2);
}

// The port in Host may be there or not. A browser sends the name from the page's address, so a
// foreign name that resolves to loopback still shows itself here and gets 403.
TEST_F(HostStaticTest, OnlyLoopbackHostsGetThePage) {
  EXPECT_EQ(orba_host::AnswerPageFile(web_, "/", "127.0.0.1:5000").status, 200);
  EXPECT_EQ(orba_host::AnswerPageFile(web_, "/", "localhost").status, 200);
  EXPECT_EQ(orba_host::AnswerPageFile(web_, "/", "rebound.example:5000").status, 403);
}

TEST_F(HostStaticTest, ApplianceCallsNeedTheTokenAndReadTheTree) {
  const std::string token(64, 'a');
  const std::string bearer = "Bearer " + token;
  WriteFile("etc/orba/users", "# users\nalice:1001:local:Alice: the first\nbob:1002:ldap:\n");
  WriteFile("etc/orba/ports.conf", "ssh=22\nrsyncd=9873\n");

  orba_host::WriterFirstLock lock;
  auto answer = [&](const std::string& path, const std::string& host, const std::string& auth) {
    orba_host::HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.headers = {{"Host", host}, {"Authorization", auth}};
    return orba_host::AnswerApplianceCall(request, token, &lock);
  };
  // Asks with a loopback Host and parses the body, so the refusals and the failure fetched through
  // it must be JSON as well.
  auto call = [&](const std::string& path, const std::string& auth) {
    orba_host::ApplianceAnswer out = answer(path, "127.0.0.1", auth);
    Json::Value body;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(out.answer.body.data(), out.answer.body.data() + out.answer.body.size(),
                              &body, &errors));
    return std::make_pair(out, body);
  };

  auto users = call("/appliance/v1/users", bearer);
  EXPECT_EQ(users.first.answer.status, 200);
  EXPECT_EQ(users.first.method, "users");
  const Json::Value& list = users.second["data"]["users"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"].asString(), "alice");
  EXPECT_EQ(list[0]["uid"].asUInt(), 1001u);
  // The description is the rest of the line after the third colon, so the colon inside it is kept;
  // the # line above gives no user.
  EXPECT_EQ(list[0]["description"].asString(), "Alice: the first");
  EXPECT_EQ(list[1]["kind"].asString(), "ldap");

  auto info = call("/appliance/v1/info", bearer);
  EXPECT_EQ(info.second["data"]["rsync_daemon"]["port"].asInt(), 9873);
  EXPECT_EQ(info.second["data"]["rsync_daemon"]["host"].asString(), "127.0.0.1");
  EXPECT_EQ(info.second["data"]["rsync_ssh"]["port"].asInt(), 22) << "none stored: the default";
  // Written after an answer was already given: the next call must read the stored port anew, not
  // repeat 22.
  WriteFile("etc/orbainfo.conf", "rsync_sshd_port=40022\n");
  EXPECT_EQ(call("/appliance/v1/info", bearer).second["data"]["rsync_ssh"]["port"].asInt(), 40022);

  auto refused = call("/appliance/v1/users", "Bearer " + std::string(64, 'b'));
  EXPECT_EQ(refused.first.answer.status, 401);
  EXPECT_EQ(refused.first.code, 105);
  EXPECT_FALSE(refused.second.isMember("data"));
  EXPECT_EQ(call("/appliance/v1/other", bearer).first.code, 102);
  EXPECT_EQ(answer("/appliance/v1/users", "evil.example", bearer).code, 107);

  // One line that cannot be read fails the whole call with 500 and a reason, so a damaged file is
  // not taken for an empty list of users.
  WriteFile("etc/orba/users", "broken line\n");
  auto broken = call("/appliance/v1/users", bearer);
  EXPECT_EQ(broken.first.answer.status, 500);
  EXPECT_EQ(broken.second["error"]["code"].asInt(), 100);
  EXPECT_FALSE(broken.second["error"]["reason"].asString().empty());
}

}  // namespace
