// Loopback load on the host against a bare HTTP server: how much of the HTTP
// layer's throughput the host keeps once it checks the token and the Host
// header, parses the call, routes it into the module, takes the state lock
// and writes its audit line.
//
// Starts orba-host with the module in a temporary sandbox tree and, in this
// process, a bare cpp-httplib server that answers the same JSON from a
// constant with the same transport settings. Both get the same load: N
// client threads, each on one keep-alive connection, a fixed number of
// "ORBA.Backup.Service.Chronar" get calls in all, in rounds that alternate
// between the two so that a busy machine slows both alike. Prints requests
// per second of each round, the best of each, and the ratio of the bests.
//
//   bench_host_load [--threads N] [--requests M] [--rounds R]
#include <fcntl.h>
#include <ftw.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kAnswer[] = R"({"success":true,"data":{"enable":false}})";
const char kListeningPrefix[] = "orba-host: listening on http://127.0.0.1:";

struct Load {
  int threads = 8;
  int requests = 40000;
  int rounds = 3;
};

struct Target {
  int port = 0;
  std::string token;
};

struct Result {
  double seconds = 0;
  int ok = 0;
  int failed = 0;
  double PerSecond() const { return seconds > 0 ? ok / seconds : 0; }
};

bool ParseArgs(int argc, char** argv, Load* load) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    int* field = arg == "--threads"    ? &load->threads
                 : arg == "--requests" ? &load->requests
                 : arg == "--rounds"   ? &load->rounds
                                       : nullptr;
    if (field != nullptr && i + 1 < argc) {
      *field = std::atoi(argv[++i]);
      if (*field <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Runs the load: each thread keeps one connection and sends its share.
Result Drive(const Target& target, const Load& load) {
  httplib::Params call = {{"api", "ORBA.Backup.Service.Chronar"}, {"version", "1"},
                          {"method", "get"}};
  httplib::Headers headers = {{"Authorization", "Bearer " + target.token}};
  std::atomic<int> ok{0}, failed{0};
  auto one_thread = [&](int count) {
    httplib::Client client("127.0.0.1", target.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (int i = 0; i < count; ++i) {
      auto res = client.Post("/webapi", headers, call);
      bool good = res && res->status == 200 && res->body.find("\"success\":true") != std::string::npos;
      (good ? ok : failed)++;
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < load.threads; ++t) {
    int share = load.requests / load.threads + (t < load.requests % load.threads ? 1 : 0);
    threads.emplace_back(one_thread, share);
  }
  for (auto& thread : threads) thread.join();
  Result result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.ok = ok;
  result.failed = failed;
  return result;
}

// The bare server: the host's transport settings, a constant answer.
void ConfigureBare(httplib::Server* server) {
  server->Post("/webapi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kAnswer, "application/json");
  });
  server->set_keep_alive_max_count(1000);
  server->set_keep_alive_timeout(2);
  server->set_tcp_nodelay(true);
  const size_t workers = std::max<size_t>(16, 2 * std::thread::hardware_concurrency());
  server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

pid_t StartHost(const std::string& root, Target* target) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execl(ORBA_HOST_BINARY, ORBA_HOST_BINARY, "--root", root.c_str(), "--listen", "127.0.0.1:0",
          "--module", ORBA_RSYNC_MODULE, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[256];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (target->port == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    size_t at = output.find(kListeningPrefix);
    if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
      target->port = std::atoi(output.c_str() + at + sizeof kListeningPrefix - 1);
    }
  }
  close(out[0]);
  std::ifstream token_file(root + "/etc/orba/host.token");
  std::getline(token_file, target->token);
  return pid;
}

void StopHost(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void PrintRow(const char* name, const Result& result) {
  std::printf("%-30s %10.0f req/s  (%d ok, %d failed, %.2f s)\n", name, result.PerSecond(),
              result.ok, result.failed, result.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  if (!ParseArgs(argc, argv, &load)) {
    std::fprintf(stderr, "usage: bench_host_load [--threads N] [--requests M] [--rounds R]\n");
    return 2;
  }
  char root_template[] = "/tmp/orba-bench-host-XXXXXX";
  if (mkdtemp(root_template) == nullptr) return 1;
  const std::string root = root_template;

  Target host;
  pid_t host_pid = StartHost(root, &host);
  if (host_pid <= 0 || host.port == 0 || host.token.empty()) {
    std::fprintf(stderr, "bench_host_load: the host did not start\n");
    if (host_pid > 0) StopHost(host_pid);
    nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }

  httplib::Server bare_server;
  ConfigureBare(&bare_server);
  Target bare;
  bare.port = bare_server.bind_to_any_port("127.0.0.1");
  bare.token = host.token;
  std::thread bare_thread([&] { bare_server.listen_after_bind(); });

  Load warm_up{load.threads, std::min(load.requests, 1000), 1};
  Drive(host, warm_up);
  Drive(bare, warm_up);
  std::printf("host_load: %d threads, %d keep-alive requests per run, Chronar get v1\n",
              load.threads, load.requests);
  Result host_best, bare_best;
  bool all_ok = true;
  for (int round = 1; round <= load.rounds; ++round) {
    Result host_result = Drive(host, load);
    Result bare_result = Drive(bare, load);
    std::printf("round %d\n", round);
    PrintRow("  orba-host (module)", host_result);
    PrintRow("  bare cpp-httplib (constant)", bare_result);
    all_ok = all_ok && host_result.failed == 0 && bare_result.failed == 0;
    if (host_result.PerSecond() > host_best.PerSecond()) host_best = host_result;
    if (bare_result.PerSecond() > bare_best.PerSecond()) bare_best = bare_result;
  }

  bare_server.stop();
  bare_thread.join();
  StopHost(host_pid);
  nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);

  std::printf("best\n");
  PrintRow("  orba-host (module)", host_best);
  PrintRow("  bare cpp-httplib (constant)", bare_best);
  double ratio = bare_best.PerSecond() > 0 ? host_best.PerSecond() / bare_best.PerSecond() : 0;
  std::printf("%-30s %10.2f  (target >= 0.70)\n", "ratio host/bare", ratio);
  return all_ok ? 0 : 1;
}
