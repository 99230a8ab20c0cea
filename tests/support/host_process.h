// The host program as tests use it: started as its own process in a test's
// sandbox tree on an ephemeral loopback port, called over real HTTP with the
// tree's token, and stopped by its pid.
#ifndef ORBA_TESTS_SUPPORT_HOST_PROCESS_H_
#define ORBA_TESTS_SUPPORT_HOST_PROCESS_H_

#include <httplib.h>
#include <json/json.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/sandbox_fixture.h"

namespace orba_test {

// The built host program and the built module.
extern const char kHostBinary[];
extern const char kModulePath[];

// A started host: its pid, the port it told us and what it printed so far.
struct HostProcess {
  pid_t pid = -1;
  int port = 0;
  int stdout_fd = -1;
  std::string output;
};

// How long a host gets to end after SIGTERM.
constexpr int kStopSeconds = 15;

// Waits up to `seconds` for the child; returns its wait status or -1.
int WaitExit(pid_t pid, int seconds);

// Starts the host with the given arguments (stdout captured; stderr
// appended to stderr_path when one is given).
HostProcess SpawnHost(const std::vector<std::string>& args, const std::string& stderr_path = "");
// Reads the host's stdout until it names its port; false when it never does.
bool AwaitListening(HostProcess* host);
// Stops the host by its pid: SIGTERM, then SIGKILL when it hangs. Returns the
// wait status of the SIGTERM exit, or -1 when it had to be killed.
int StopHost(HostProcess* host);
// For a host that is to end by itself: collects its output and waits up to
// kStopSeconds for its end. Its wait status, or -1 when it ran on (it is
// stopped then).
int AwaitEnd(HostProcess* host);

Json::Value ParseJson(const std::string& text);

// A text as a JSON string, the way a form parameter of a call carries it.
inline std::string JsonText(const std::string& text) { return Json::Value(text).toStyledString(); }

// An answer as the tests look at it.
struct Answer {
  int status = 0;
  Json::Value body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
  bool Ok() const { return status == 200 && body["success"].asBool(); }
  int Code() const { return body["error"]["code"].asInt(); }
};

Answer ToAnswer(const httplib::Result& result);

// A sandbox tree with a host serving a module from it.
class HostTest : public SandboxTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The module the fixture's host loads; the real module unless overridden.
  virtual std::string ModuleToServe() const { return kModulePath; }

  void StartHost();
  void StopServing() { StopHost(&host_); }

  httplib::Client Client() const;
  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + token_}}; }

  Answer PostForm(const httplib::Params& fields, const httplib::Headers& headers);
  Answer PostForm(const httplib::Params& fields) { return PostForm(fields, Auth()); }
  Answer PostJson(const std::string& body);

  // The form fields of one call: api, version, method and the parameters.
  static httplib::Params Call(const std::string& api, const std::string& version,
                              const std::string& method, httplib::Params params = {});

  HostProcess host_;
  std::string token_;
  std::string host_stderr_;  // set before StartHost: where the host's stderr goes
};

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_HOST_PROCESS_H_
