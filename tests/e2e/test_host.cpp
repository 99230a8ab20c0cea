// The host program through real HTTP on loopback: it is started as its own
// process in a fresh sandbox tree with the test module, and stopped by pid.
#include <fcntl.h>
#include <httplib.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox_fixture.h"

namespace {

using orba_test::FileExists;
using orba_test::FileMode;
using orba_test::ReadFile;

const char kListeningPrefix[] = "orba-host: listening on http://127.0.0.1:";
const int kStartSeconds = 30;  // generous: sanitizer builds start slowly
const int kStopSeconds = 15;

// A started host: its pid, the port it told us and the rest of its stdout.
struct HostProcess {
  pid_t pid = -1;
  int port = 0;
  int stdout_fd = -1;
  std::string output;
};

// Reads the child's stdout until the listening line or end of output.
bool AwaitListening(HostProcess* host) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  char buffer[512];
  while (std::chrono::steady_clock::now() < deadline) {
    size_t at = host->output.find(kListeningPrefix);
    if (at != std::string::npos && host->output.find('\n', at) != std::string::npos) {
      host->port = std::atoi(host->output.c_str() + at + sizeof kListeningPrefix - 1);
      return host->port > 0;
    }
    pollfd pfd{host->stdout_fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = read(host->stdout_fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    host->output.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

HostProcess SpawnHost(const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {ORBA_HOST_BINARY};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int out[2];
  HostProcess host;
  if (pipe2(out, O_CLOEXEC) != 0) return host;
  host.pid = fork();
  if (host.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  host.stdout_fd = out[0];
  return host;
}

// Waits up to `seconds` for the child; returns its wait status or -1.
int WaitExit(pid_t pid, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Stops the host by its pid: SIGTERM, then SIGKILL when it hangs. Returns
// the wait status of the SIGTERM exit, or -1 when it had to be killed.
int StopHost(HostProcess* host) {
  if (host->pid <= 0) return -1;
  kill(host->pid, SIGTERM);
  int status = WaitExit(host->pid, kStopSeconds);
  if (status == -1) {
    kill(host->pid, SIGKILL);
    waitpid(host->pid, nullptr, 0);
  }
  host->pid = -1;
  if (host->stdout_fd >= 0) close(host->stdout_fd);
  host->stdout_fd = -1;
  return status;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not JSON: " << text;
  }
  return value;
}

// An answer as the tests look at it.
struct Answer {
  int status = 0;
  Json::Value body;
  bool Ok() const { return status == 200 && body["success"].asBool(); }
  int Code() const { return body["error"]["code"].asInt(); }
};

Answer ToAnswer(const httplib::Result& result) {
  Answer answer;
  if (!result) {
    ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
    return answer;
  }
  answer.status = result->status;
  answer.body = ParseJson(result->body);
  return answer;
}

class HostTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    orba_test::SandboxTest::SetUp();
    StartHost();
  }

  void TearDown() override {
    StopHost(&host_);
    orba_test::SandboxTest::TearDown();
  }

  void StartHost() {
    host_ = SpawnHost({"--root", root(), "--listen", "127.0.0.1:0", "--module",
                       ORBA_TEST_MODULE});
    ASSERT_GT(host_.pid, 0);
    ASSERT_TRUE(AwaitListening(&host_)) << "host output: " << host_.output;
    token_ = ReadFile("etc/orba/host.token");
    if (!token_.empty() && token_.back() == '\n') token_.pop_back();
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", host_.port);
    client.set_read_timeout(20, 0);
    return client;
  }

  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + token_}}; }

  Answer PostForm(const httplib::Params& fields, const httplib::Headers& headers) {
    return ToAnswer(Client().Post("/webapi", headers, fields));
  }
  Answer PostForm(const httplib::Params& fields) { return PostForm(fields, Auth()); }

  Answer PostJson(const std::string& body) {
    return ToAnswer(Client().Post("/webapi", Auth(), body, "application/json"));
  }

  static httplib::Params Call(const std::string& api, const std::string& version,
                              const std::string& method, httplib::Params params = {}) {
    params.emplace("api", api);
    params.emplace("version", version);
    params.emplace("method", method);
    return params;
  }

  HostProcess host_;
  std::string token_;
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

  const std::string audit = ReadFile("var/log/orba-host/audit.log");
  EXPECT_EQ(FileMode("var/log/orba-host/audit.log"), 0600u);
  EXPECT_EQ(audit.find(secret), std::string::npos) << audit;
  EXPECT_NE(audit.find(" 127.0.0.1 Test.Echo echo ok\n"), std::string::npos) << audit;
  EXPECT_NE(audit.find(" 127.0.0.1 Test.Echo echo 105\n"), std::string::npos) << audit;
  EXPECT_NE(audit.find(" Test.Echo?forged?line echo 102\n"), std::string::npos) << audit;
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 4) << audit;
}

TEST_F(HostTest, SigtermStopsTheHostWithStatus0) {
  httplib::Client client = Client();
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Post("/webapi", Auth(), Call("Test.Echo", "1", "echo")));
  int status = StopHost(&host_);  // SIGKILL and -1 if it hangs
  ASSERT_NE(status, -1) << "the host did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
    AwaitListening(&host);  // collects the output until the host ends
    int status = WaitExit(host.pid, kStopSeconds);
    if (status == -1) {
      StopHost(&host);
    } else {
      close(host.stdout_fd);
    }
    ASSERT_NE(status, -1) << c.name << " did not end";
    EXPECT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.name;
    EXPECT_NE(host.output.find(c.says), std::string::npos) << c.name << ": " << host.output;
    EXPECT_EQ(host.output.find("listening"), std::string::npos) << c.name;
  }
}

}  // namespace
