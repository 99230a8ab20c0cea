/*
 * Runs the host program as a child process and talks to it over HTTP. SpawnHost forks it with its
 * stdout on a pipe, AwaitListening reads the port from that pipe, and StopHost or AwaitEnd reaps
 * the child and closes the pipe. HostTest ties these to a sandbox tree: StartHost fills host_ and
 * the token, which the request helpers then use. ToAnswer turns each result into status, headers
 * and parsed JSON.
 */
#include "support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace orba_test {

const char kHostBinary[] = ORBA_HOST_BINARY;
const char kModulePath[] = ORBA_MODULE_BINARY;

namespace {

const char kListeningPrefix[] = "orba-host: listening on http://127.0.0.1:";
const int kStartSeconds = 30;  // generous: sanitizer builds start slowly

}  // namespace

// Polls every 20 ms, because waitpid has no time limit of its own. After -1 the child has not been
// reaped, so the caller still has to end it.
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

bool AwaitListening(HostProcess* host) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  char buffer[512];
  while (std::chrono::steady_clock::now() < deadline) {
    size_t at = host->output.find(kListeningPrefix);
    // The newline must have arrived too, as a read can end inside the number: from "41234" only
    // "41" might be there yet.
    if (at != std::string::npos && host->output.find('\n', at) != std::string::npos) {
      host->port = std::atoi(host->output.c_str() + at + sizeof kListeningPrefix - 1);
      return host->port > 0;
    }
    // Waits 100 ms at most, so that the deadline is checked again even when the host prints
    // nothing.
    pollfd pfd{host->stdout_fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = read(host->stdout_fd, buffer, sizeof buffer);
    // End of file means that the host has closed its stdout, so no port can follow.
    if (n <= 0) return false;
    host->output.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

HostProcess SpawnHost(const std::vector<std::string>& extra_args, const std::string& stderr_path) {
  std::vector<std::string> args = {kHostBinary};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int out[2];
  HostProcess host;
  if (pipe2(out, O_CLOEXEC) != 0) return host;
  host.pid = fork();
  if (host.pid == 0) {
    // The pipe's own descriptors close at exec, but the copy made by dup2 stays open as the host's
    // stdout.
    dup2(out[1], STDOUT_FILENO);
    if (!stderr_path.empty()) {
      int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit leaves out the exit handlers copied from the test
    // process.
    _exit(127);
  }
  // While the parent held the writing end, its read would never see end of file.
  close(out[1]);
  host.stdout_fd = out[0];
  return host;
}

int StopHost(HostProcess* host) {
  if (host->pid <= 0) return -1;
  kill(host->pid, SIGTERM);
  int status = WaitExit(host->pid, kStopSeconds);
  if (status == -1) {
    kill(host->pid, SIGKILL);
    waitpid(host->pid, nullptr, 0);
  }
  // With the pid cleared a second call does nothing, so a test may call StopServing before
  // TearDown stops the host again.
  host->pid = -1;
  if (host->stdout_fd >= 0) close(host->stdout_fd);
  host->stdout_fd = -1;
  return status;
}

int AwaitEnd(HostProcess* host) {
  AwaitListening(host);  // collects the output until the host ends
  int status = WaitExit(host->pid, kStopSeconds);
  if (status == -1) {
    StopHost(host);
  } else if (host->stdout_fd >= 0) {
    close(host->stdout_fd);
    host->stdout_fd = -1;
  }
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

Answer ToAnswer(const httplib::Result& result) {
  Answer answer;
  if (!result) {
    ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
    return answer;
  }
  answer.status = result->status;
  answer.headers = result->headers;
  answer.body = ParseJson(result->body);
  return answer;
}

void HostTest::SetUp() {
  SandboxTest::SetUp();
  StartHost();
}

void HostTest::TearDown() {
  StopHost(&host_);
  SandboxTest::TearDown();
}

void HostTest::StartHost() {
  // Port 0 lets the system pick a free port, which is why it has to be read from the output.
  host_ = SpawnHost({"--root", root(), "--listen", "127.0.0.1:0", "--module", ModuleToServe()},
                    host_stderr_);
  ASSERT_GT(host_.pid, 0);
  ASSERT_TRUE(AwaitListening(&host_)) << "host output: " << host_.output;
  token_ = ReadFile("etc/orba/host.token");
  // The token goes into a header, where a newline must not appear.
  if (!token_.empty() && token_.back() == '\n') token_.pop_back();
}

// Made anew for each call, so it follows host_.port when a restart has changed it.
httplib::Client HostTest::Client() const {
  httplib::Client client("127.0.0.1", host_.port);
  client.set_read_timeout(20, 0);
  return client;
}

Answer HostTest::PostForm(const httplib::Params& fields, const httplib::Headers& headers) {
  return ToAnswer(Client().Post("/webapi", headers, fields));
}

Answer HostTest::PostJson(const std::string& body) {
  return ToAnswer(Client().Post("/webapi", Auth(), body, "application/json"));
}

httplib::Params HostTest::Call(const std::string& api, const std::string& version,
                               const std::string& method, httplib::Params params) {
  // Params is a multimap, so emplace adds a field and does not replace one of the same name in
  // params.
  params.emplace("api", api);
  params.emplace("version", version);
  params.emplace("method", method);
  return params;
}

}  // namespace orba_test
