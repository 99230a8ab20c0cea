// The API reference (docs/openapi.json) against what runs: the built
// module's table, the host's codes, the host's own calls under /appliance/,
// and the answers a real host gives to each documented example.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "appliance/host/host_codes.h"
#include "klibc.h"
#include "support/rsync_client.h"
#include "support/host_process.h"
#include "webapi.h"

namespace {

using orba_test::Answer;
using orba_test::ParseJson;
using orba_test::ReadFile;

using MethodKey = std::tuple<std::string, int, std::string>;  // api, version, method

const std::string kDocumentPath = std::string(ORBA_SOURCE_DIR) + "/docs/openapi.json";

Json::Value Document() { return ParseJson(ReadFile(kDocumentPath)); }

// The schema a local "$ref" names.
const Json::Value& Resolve(const Json::Value& doc, const Json::Value& ref) {
  const std::string prefix = "#/components/schemas/";
  const std::string text = ref["$ref"].asString();
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  const Json::Value& schemas = doc["components"]["schemas"];
  EXPECT_TRUE(schemas.isMember(text.substr(prefix.size()))) << text;
  return schemas[text.substr(prefix.size())];
}

// The methods a request body's oneOf offers, read from their const fields.
std::set<MethodKey> MethodsOf(const Json::Value& doc, const std::string& media_type) {
  std::set<MethodKey> methods;
  const Json::Value& body = doc["paths"]["/webapi"]["post"]["requestBody"]["content"][media_type];
  for (const Json::Value& ref : body["schema"]["oneOf"]) {
    const Json::Value& props = Resolve(doc, ref)["properties"];
    const Json::Value& version = props["version"]["const"];
    methods.emplace(props["api"]["const"].asString(),
                    version.isString() ? std::stoi(version.asString()) : version.asInt(),
                    props["method"]["const"].asString());
  }
  return methods;
}

std::set<MethodKey> ModuleTable() {
  std::set<MethodKey> methods;
  void* module = dlopen(orba_test::kModulePath, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  if (module == nullptr) return methods;
  auto get_table = reinterpret_cast<GetAPITableFunc>(dlsym(module, ORBA_API_TABLE_SYMBOL));
  EXPECT_NE(get_table, nullptr);
  for (const APITableEntry* row = get_table != nullptr ? get_table() : nullptr;
       row != nullptr && row->api != nullptr; ++row)
    methods.emplace(row->api, row->version, row->method);
  dlclose(module);
  return methods;
}

std::set<int> CodesOf(const Json::Value& doc, const char* schema) {
  std::set<int> codes;
  for (const Json::Value& code : doc["components"]["schemas"][schema]["oneOf"]) {
    EXPECT_FALSE(code["description"].asString().empty()) << schema << " " << code["const"];
    codes.insert(code["const"].asInt());
  }
  return codes;
}

// One answer the document shows: the HTTP status it comes with, the JSON
// body, and the headers the response gives a fixed value.
struct ShownAnswer {
  std::string path;  // the path whose operation shows it; "" for a shared response
  std::string status;
  Json::Value body;
  std::map<std::string, std::string> headers;
};

void AddAnswers(const std::string& path, const std::string& status, const Json::Value& response,
                std::map<std::string, ShownAnswer>* answers) {
  std::map<std::string, std::string> headers;
  for (const std::string& name : response["headers"].getMemberNames()) {
    const Json::Value& value = response["headers"][name]["schema"]["const"];
    if (value.isString()) headers[name] = value.asString();
  }
  const Json::Value& examples = response["content"]["application/json"]["examples"];
  for (const std::string& name : examples.getMemberNames()) {
    EXPECT_EQ(answers->count(name), 0u) << name << " is shown twice";
    (*answers)[name] = ShownAnswer{path, status, examples[name]["value"], headers};
  }
}

// Every answer example by name: those of the shared responses (named Call<status>)
// and those of each path's own responses.
std::map<std::string, ShownAnswer> AnswersShown(const Json::Value& doc) {
  std::map<std::string, ShownAnswer> answers;
  const Json::Value& shared = doc["components"]["responses"];
  for (const std::string& name : shared.getMemberNames())
    AddAnswers("", name.substr(std::string("Call").size()), shared[name], &answers);
  for (const std::string& path : doc["paths"].getMemberNames()) {
    for (const std::string& verb : doc["paths"][path].getMemberNames()) {
      const Json::Value& responses = doc["paths"][path][verb]["responses"];
      for (const std::string& status : responses.getMemberNames()) {
        if (responses[status].isMember("$ref")) continue;
        AddAnswers(path, status, responses[status], &answers);
      }
    }
  }
  return answers;
}

// The paths under /appliance/ the document names; with verb, those it
// names for that HTTP method ("get", "post").
std::vector<std::string> AppliancePaths(const Json::Value& doc, const std::string& verb = "") {
  std::vector<std::string> paths;
  for (const std::string& path : doc["paths"].getMemberNames())
    if (path.rfind("/appliance/", 0) == 0 && (verb.empty() || doc["paths"][path].isMember(verb)))
      paths.push_back(path);
  return paths;
}

TEST(OpenApiDocumentTest, OffersExactlyTheMethodsOfTheModulesTable) {
  const Json::Value doc = Document();
  EXPECT_EQ(doc["openapi"].asString().rfind("3.1.", 0), 0u);
  const std::set<MethodKey> table = ModuleTable();
  ASSERT_EQ(table.size(), 8u);
  EXPECT_EQ(MethodsOf(doc, "application/x-www-form-urlencoded"), table);
  EXPECT_EQ(MethodsOf(doc, "multipart/form-data"), table);
  EXPECT_EQ(MethodsOf(doc, "application/json"), table);

  // Every method has its success answer among the answers of HTTP 200.
  std::set<std::string> answers;
  for (const Json::Value& ref :
       doc["components"]["responses"]["Call200"]["content"]["application/json"]["schema"]["anyOf"])
    answers.insert(ref["$ref"].asString());
  for (const MethodKey& m : table) {
    const std::string id = std::get<0>(m) + ".v" + std::to_string(std::get<1>(m)) + "." +
                           std::get<2>(m) + ".answer";
    EXPECT_EQ(answers.count("#/components/schemas/" + id), 1u) << id;
  }
}

TEST(OpenApiDocumentTest, NamesEveryHostCodeWithItsHttpStatus) {
  const Json::Value doc = Document();
  std::set<int> host_codes;
  for (int code = orba_host::kHostInternalError; code <= orba_host::kHostRefused; ++code) {
    host_codes.insert(code);
  }
  EXPECT_EQ(CodesOf(doc, "HostCode"), host_codes);
  for (const Json::Value& code : doc["components"]["schemas"]["HostCode"]["oneOf"]) {
    const int status = orba_host::HttpStatusFor(static_cast<orba_host::HostCode>(code["const"].asInt()));
    EXPECT_EQ(code["description"].asString().rfind("HTTP " + std::to_string(status) + ":", 0), 0u)
        << code["const"];
  }
  // Every code an example answers is documented; a host code with its status.
  const std::set<int> module_codes = CodesOf(doc, "ModuleCode");
  for (const auto& [name, shown] : AnswersShown(doc)) {
    const Json::Value& error = shown.body["error"];
    if (error.isNull()) continue;
    const int code = error["code"].asInt();
    EXPECT_TRUE(module_codes.count(code) + host_codes.count(code) == 1) << name << ": " << code;
    if (host_codes.count(code) == 1 && shown.status != "405") {
      EXPECT_EQ(std::to_string(orba_host::HttpStatusFor(static_cast<orba_host::HostCode>(code))),
                shown.status)
          << name;
    }
  }
}

// Runs the admin command on the test's tree; its exit status.
int Admin(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), {ORBA_SANDBOX_BINARY, "--root", root});
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

// A host serving the module from a tree as `orba-sandbox init` makes it, its
// rsync daemon on a free port.
class OpenApiExamplesTest : public orba_test::HostTest {
 protected:
  void SetUp() override {
    orba_test::SandboxTest::SetUp();
    ASSERT_EQ(Admin(root(), {"init", "--demo"}), 0);
    daemon_port_ = orba_test::FreeLoopbackPort();
    ASSERT_EQ(Admin(root(), {"daemon-port", std::to_string(daemon_port_)}), 0);
    char port[16] = {0};
    ASSERT_GT(KLIBCFileGetKeyValue("etc/orbainfo.conf", "rsync_sshd_port", port, sizeof port, 0), 0);
    stored_ssh_port_ = port;
    // "ssh-ed25519 AAAA..." without the key's comment.
    std::istringstream key(orba_test::ReadFile("etc/orba/ssh/ssh_host_ed25519_key.pub"));
    std::string type, blob;
    key >> type >> blob;
    host_key_ = type + " " + blob;
    StartHost();
  }

  // The answer as the document shows it: the sandbox's own ports stand as
  // the ports the document's answer shows (the appliance's defaults).
  Json::Value AsShown(Json::Value body, const Json::Value& shown) const {
    if (!body.isMember("data") || !body["data"].isObject()) return body;
    Json::Value& data = body["data"];
    const Json::Value& want = shown["data"];
    if (data.isMember("rsync_sshd_port") && data["rsync_sshd_port"] == stored_ssh_port_)
      data["rsync_sshd_port"] = want["rsync_sshd_port"];
    if (data.isMember("rsync_daemon") && data["rsync_daemon"]["port"] == daemon_port_)
      data["rsync_daemon"]["port"] = want["rsync_daemon"]["port"];
    if (data.isMember("rsync_ssh") && data["rsync_ssh"]["port"] == std::stoi(stored_ssh_port_))
      data["rsync_ssh"]["port"] = want["rsync_ssh"]["port"];
    // The live state's stored ports, and a stored daemon port.
    if (data.isMember("rsync_daemon") && data["rsync_daemon"].isMember("stored_port") &&
        data["rsync_daemon"]["stored_port"] == daemon_port_)
      data["rsync_daemon"]["stored_port"] = want["rsync_daemon"]["stored_port"];
    if (data.isMember("rsync_ssh") && data["rsync_ssh"].isMember("stored_port") &&
        data["rsync_ssh"]["stored_port"] == std::stoi(stored_ssh_port_))
      data["rsync_ssh"]["stored_port"] = want["rsync_ssh"]["stored_port"];
    if (data.isMember("moved") && data["port"] == daemon_port_) data["port"] = want["port"];
    // The tree's own host key stands as the document's: its known_hosts
    // line at the tree's port, and a fingerprint of the key's form.
    if (data.isMember("rsync_ssh") && data["rsync_ssh"].isMember("known_hosts") &&
        data["rsync_ssh"]["known_hosts"] == "[127.0.0.1]:" + stored_ssh_port_ + " " + host_key_ &&
        std::regex_match(data["rsync_ssh"]["host_key_fingerprint"].asString(),
                         std::regex("SHA256:[A-Za-z0-9+/]{43}"))) {
      data["rsync_ssh"]["known_hosts"] = want["rsync_ssh"]["known_hosts"];
      data["rsync_ssh"]["host_key_fingerprint"] = want["rsync_ssh"]["host_key_fingerprint"];
    }
    // The free space of this machine's disk stands as the space shown.
    if (data.isMember("space") && data["space"].isObject() && want["space"].isObject() && !data["space"]["low"].asBool()) {
      data["space"]["free_bytes"] = want["space"]["free_bytes"];
      data["space"]["free_percent"] = want["space"]["free_percent"];
    }
    return body;
  }

  int daemon_port_ = 0;
  std::string stored_ssh_port_;
  std::string host_key_;
};

// One numbered example: a request body for /webapi, or a GET of another path
// (the answer shown under that path's operation), and the answer of its name.
struct Example {
  std::string name;
  std::string path;
  std::string media_type;  // of a /webapi body; "" for a GET
  Json::Value request;
  ShownAnswer answer;
};

// Every example in name order: the order they are sent in.
std::vector<Example> Examples(const Json::Value& doc) {
  std::vector<Example> examples;
  std::map<std::string, ShownAnswer> answers = AnswersShown(doc);
  const Json::Value& content = doc["paths"]["/webapi"]["post"]["requestBody"]["content"];
  for (const std::string& type : content.getMemberNames()) {
    const Json::Value& requests = content[type]["examples"];
    for (const std::string& name : requests.getMemberNames()) {
      auto answer = answers.find(name);
      if (answer == answers.end() || !answer->second.path.empty()) {
        ADD_FAILURE() << name << " has no answer among the shared responses";
        continue;
      }
      examples.push_back(Example{name, "/webapi", type, requests[name]["value"], answer->second});
      answers.erase(answer);
    }
  }
  // The host's own changing calls: a POST of each request example's body.
  for (const std::string& path : AppliancePaths(doc, "post")) {
    const Json::Value& requests =
        doc["paths"][path]["post"]["requestBody"]["content"]["application/json"]["examples"];
    for (const std::string& name : requests.getMemberNames()) {
      auto answer = answers.find(name);
      if (answer == answers.end()) {
        ADD_FAILURE() << name << " has no answer";
        continue;
      }
      examples.push_back(
          Example{name, path, "application/json", requests[name]["value"], answer->second});
      answers.erase(answer);
    }
  }
  for (const auto& [name, answer] : answers) {
    EXPECT_FALSE(answer.path.empty()) << name << " answers no request example";
    if (!answer.path.empty())
      examples.push_back(Example{name, answer.path, "", Json::Value(), answer});
  }
  std::sort(examples.begin(), examples.end(),
            [](const Example& a, const Example& b) { return a.name < b.name; });
  return examples;
}

TEST_F(OpenApiExamplesTest, EachExampleGetsTheAnswerShown) {
  const Json::Value doc = Document();
  const std::vector<Example> examples = Examples(doc);
  ASSERT_GE(examples.size(), 20u);
  std::set<std::string> methods_shown;
  std::set<std::string> paths_shown;
  for (const Example& example : examples) {
    // Each example is sent as its summary tells: one answered 401 without the
    // token, one answered 403 with another Host, one answered 405 as a POST.
    const std::string& status = example.answer.status;
    httplib::Headers headers = status == "401" ? httplib::Headers() : Auth();
    if (status == "403") headers.emplace("Host", "example.com");
    Answer answer;
    if (example.path != "/webapi" && !example.media_type.empty()) {
      // The document's daemon port stands for the sandbox's.
      Json::Value body = example.request;
      if (body.isMember("port") && body["port"] == 8873) body["port"] = daemon_port_;
      answer = orba_test::ToAnswer(
          Client().Post(example.path, headers, body.toStyledString(), example.media_type));
      if (answer.Ok()) paths_shown.insert(example.path);
    } else if (example.path != "/webapi") {
      answer = orba_test::ToAnswer(status == "405" ? Client().Post(example.path, headers, "", "")
                                                   : Client().Get(example.path, headers));
      if (answer.Ok()) paths_shown.insert(example.path);
    } else if (example.media_type == "application/json") {
      Json::StreamWriterBuilder writer;
      answer = orba_test::ToAnswer(Client().Post("/webapi", headers,
                                                 Json::writeString(writer, example.request),
                                                 "application/json"));
    } else {
      httplib::Params fields;
      for (const std::string& field : example.request.getMemberNames())
        fields.emplace(field, example.request[field].asString());
      answer = PostForm(fields, headers);
    }
    EXPECT_EQ(std::to_string(answer.status), status) << example.name;
    EXPECT_EQ(answer.Header("Content-Type"), "application/json") << example.name;
    EXPECT_EQ(AsShown(answer.body, example.answer.body), example.answer.body)
        << example.name << " answered " << answer.body;
    for (const auto& [name, value] : example.answer.headers)
      EXPECT_EQ(answer.Header(name), value) << example.name << ": " << name;
    if (example.path == "/webapi" && answer.Ok()) {
      methods_shown.insert(example.request["api"].asString() + " " +
                           example.request["method"].asString());
    }
  }
  EXPECT_EQ(methods_shown.size(), 8u) << "every method has an example that succeeds";
  const std::vector<std::string> appliance_paths = AppliancePaths(doc);
  EXPECT_EQ(paths_shown, std::set<std::string>(appliance_paths.begin(), appliance_paths.end()))
      << "every call of the host's own has an example that succeeds";
}

// The host serves under /appliance/ the documented calls and nothing else:
// each documented path answers, with HEAD too; its neighbours (a trailing
// slash or letter, another version, the folders above) are no call.
TEST_F(OpenApiExamplesTest, ServesUnderApplianceJustTheDocumentedCalls) {
  const Json::Value doc = Document();
  const std::vector<std::string> documented = AppliancePaths(doc);
  ASSERT_FALSE(documented.empty());
  std::set<std::string> neighbours = {"/appliance/"};
  for (const std::string& path : documented) {
    neighbours.insert({path + "/", path + "s", path.substr(0, path.rfind('/') + 1)});
    const size_t version = path.find("/v1/");
    if (version != std::string::npos)
      neighbours.insert(std::string(path).replace(version, 4, "/v2/"));
    if (!doc["paths"][path].isMember("get")) {  // a change: GET is refused, POST answers
      EXPECT_EQ(orba_test::ToAnswer(Client().Get(path, Auth())).status, 405) << path;
      continue;
    }
    Answer answer = orba_test::ToAnswer(Client().Get(path, Auth()));
    EXPECT_TRUE(answer.Ok()) << path << " answered " << answer.status << " " << answer.body;
    httplib::Result head = Client().Head(path, Auth());
    ASSERT_TRUE(head) << path;
    EXPECT_EQ(head->status, 200) << path;
    EXPECT_TRUE(head->body.empty()) << path;
  }
  for (const std::string& path : documented) neighbours.erase(path);
  for (const std::string& path : neighbours) {
    Answer answer = orba_test::ToAnswer(Client().Get(path, Auth()));
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.Code(), orba_host::kHostUnknownApi) << path;
    EXPECT_EQ(answer.Header("Content-Type"), "application/json") << path;
  }
}

// The reasons a path's 500 answer documents are the ones the host gives when
// a file behind the call cannot be read (here a folder stands in its place).
TEST_F(OpenApiExamplesTest, AnUnreadableFileGetsAReasonTheDocumentNames) {
  const Json::Value doc = Document();
  const struct {
    const char* path;
    const char* file;
  } cases[] = {
      {"/appliance/v1/users", "etc/orba/users"},
      {"/appliance/v1/info", "etc/orba/ports.conf"},
      {"/appliance/v1/info", "etc/orbainfo.conf"},
      {"/appliance/v1/service", "etc/orba/ports.conf"},
      {"/appliance/v1/service/limits", "etc/orba/rsyncd_limits.conf"},
      {"/appliance/v1/ssh-keys", "etc/orba/users"},
      {"/appliance/v1/netbackup", "etc/orba/netbackup.conf"},
      {"/appliance/v1/versions", "etc/orba/netbackup.conf"},
      {"/appliance/v1/activity", "var/orba/activity.db"},
      {"/appliance/v1/activity/sessions", "var/orba/activity.db"},
  };
  std::set<std::string> documented, given;
  for (const std::string& path : AppliancePaths(doc, "get")) {
    const Json::Value& schema =
        doc["paths"][path]["get"]["responses"]["500"]["content"]["application/json"]["schema"];
    ASSERT_EQ(schema["allOf"].size(), 2u) << path;
    const Json::Value& error = schema["allOf"][1]["properties"]["error"];
    for (const Json::Value& reason : error["properties"]["reason"]["enum"])
      documented.insert(path + ": " + reason.asString());
  }
  for (const auto& c : cases) {
    const std::string file = c.file, saved = file + ".saved";
    if (!orba_test::FileExists(file)) orba_test::WriteFile(file, "");  // a tree may hold none yet
    ASSERT_TRUE(orba_test::FileExists(file)) << file;
    ASSERT_EQ(std::rename(file.c_str(), saved.c_str()), 0) << file;
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0) << file;
    Answer answer = orba_test::ToAnswer(Client().Get(c.path, Auth()));
    EXPECT_EQ(answer.status, 500) << file;
    EXPECT_EQ(answer.Code(), orba_host::kHostInternalError) << file;
    given.insert(std::string(c.path) + ": " + answer.body["error"]["reason"].asString());
    ASSERT_EQ(::rmdir(file.c_str()), 0) << file;
    ASSERT_EQ(std::rename(saved.c_str(), file.c_str()), 0) << file;
    EXPECT_TRUE(orba_test::ToAnswer(Client().Get(c.path, Auth())).Ok()) << file << " put back";
  }
  EXPECT_EQ(given, documented);
}

TEST_F(OpenApiExamplesTest, TheHostServesTheDocumentWithoutAToken) {
  httplib::Result result = Client().Get("/openapi.json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(ParseJson(result->body).isObject());
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(result->body, ReadFile(kDocumentPath));
  httplib::Result head = Client().Head("/openapi.json");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

}  // namespace
