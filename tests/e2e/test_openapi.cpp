// The API reference (docs/openapi.json) against what runs: the built
// module's table, the host's codes, and the answers a real host gives to
// each documented example.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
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
       doc["components"]["responses"]["Call200"]["content"]["application/json"]["schema"]["oneOf"])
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
  for (int code = orba_host::kHostInternalError; code <= orba_host::kHostWrongParamType; ++code) {
    host_codes.insert(code);
  }
  EXPECT_EQ(CodesOf(doc, "HostCode"), host_codes);
  for (const Json::Value& code : doc["components"]["schemas"]["HostCode"]["oneOf"]) {
    const int status = orba_host::HttpStatusFor(static_cast<orba_host::HostCode>(code["const"].asInt()));
    EXPECT_EQ(code["description"].asString().rfind("HTTP " + std::to_string(status) + ":", 0), 0u)
        << code["const"];
  }
  // Every code an example answers is documented.
  const std::set<int> module_codes = CodesOf(doc, "ModuleCode");
  for (const std::string& status : doc["components"]["responses"].getMemberNames()) {
    const Json::Value& examples =
        doc["components"]["responses"][status]["content"]["application/json"]["examples"];
    for (const std::string& name : examples.getMemberNames()) {
      const Json::Value& error = examples[name]["value"]["error"];
      if (error.isNull()) continue;
      const int code = error["code"].asInt();
      EXPECT_TRUE(module_codes.count(code) + host_codes.count(code) == 1) << name << ": " << code;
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
    ASSERT_EQ(Admin(root(), {"init"}), 0);
    ASSERT_EQ(Admin(root(), {"daemon-port", std::to_string(orba_test::FreeLoopbackPort())}), 0);
    char port[16] = {0};
    ASSERT_GT(KLIBCFileGetKeyValue("etc/orbainfo.conf", "rsync_sshd_port", port, sizeof port, 0), 0);
    stored_ssh_port_ = port;
    StartHost();
  }
  std::string stored_ssh_port_;
};

struct Example {
  std::string name;
  std::string media_type;
  Json::Value request;
  std::string status;
  Json::Value answer;
};

// The request examples in name order, each with the answer of its name.
std::vector<Example> Examples(const Json::Value& doc) {
  std::vector<Example> examples;
  const Json::Value& content = doc["paths"]["/webapi"]["post"]["requestBody"]["content"];
  const Json::Value& responses = doc["components"]["responses"];
  for (const std::string& type : content.getMemberNames()) {
    const Json::Value& requests = content[type]["examples"];
    for (const std::string& name : requests.getMemberNames()) {
      Example example{name, type, requests[name]["value"], "", Json::Value()};
      for (const std::string& response : responses.getMemberNames()) {
        const Json::Value& answers = responses[response]["content"]["application/json"]["examples"];
        if (!answers.isMember(name)) continue;
        EXPECT_TRUE(example.status.empty()) << name << " has more than one answer";
        example.status = response.substr(std::string("Call").size());
        example.answer = answers[name]["value"];
      }
      EXPECT_FALSE(example.status.empty()) << name << " has no answer";
      examples.push_back(example);
    }
  }
  std::sort(examples.begin(), examples.end(),
            [](const Example& a, const Example& b) { return a.name < b.name; });
  return examples;
}

TEST_F(OpenApiExamplesTest, EachExampleGetsTheAnswerShown) {
  const std::vector<Example> examples = Examples(Document());
  ASSERT_GE(examples.size(), 20u);
  std::set<std::string> methods_shown;
  for (const Example& example : examples) {
    // An example answered 401 is sent as it stands: without the token.
    httplib::Headers headers = example.status == "401" ? httplib::Headers() : Auth();
    Answer answer;
    if (example.media_type == "application/json") {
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
    EXPECT_EQ(std::to_string(answer.status), example.status) << example.name;
    // init gives rsync over SSH a free high port (a sandbox needs no root);
    // the document shows the appliance's 22 in its place.
    Json::Value shown = answer.body;
    if (shown.isMember("data") && shown["data"].isObject() &&
        shown["data"].isMember("rsync_sshd_port") &&
        shown["data"]["rsync_sshd_port"] == stored_ssh_port_)
      shown["data"]["rsync_sshd_port"] = "22";
    EXPECT_EQ(shown, example.answer) << example.name << " answered " << answer.body;
    if (answer.status == 200 && answer.body["success"].asBool()) {
      methods_shown.insert(example.request["api"].asString() + " " +
                           example.request["method"].asString());
    }
  }
  EXPECT_EQ(methods_shown.size(), 8u) << "every method has an example that succeeds";
}

TEST_F(OpenApiExamplesTest, TheHostServesTheDocumentWithoutAToken) {
  httplib::Result result = Client().Get("/openapi.json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(result->body, ReadFile(kDocumentPath));
}

}  // namespace
