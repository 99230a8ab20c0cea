// The host under loopback load, each figure beside its floor or peer from
// the same run:
//
//  1. keep-alive throughput (wrk when installed, else client threads here):
//     Chronar get and a 1-account list on orba-host, against a bare
//     cpp-httplib server and a bare server on the host's own transport,
//     both answering a constant from this process; rounds interleaved,
//     medians compared;
//  2. slow clients: a call's latency on orba-host (and on the bare
//     cpp-httplib server, the candidate it replaced) while 1,000 idle and
//     50 trickling connections are open, and the host's memory meanwhile;
//  3. writer starvation: account `set` latency while 25 clients loop
//     `list` on 1,000 accounts;
//  4. a burst of 1,000 new connections: listen queue overflows
//     (TcpExtListenOverflows, counted for the whole machine).
//
//   bench_host_load [--seconds S] [--rounds R] [--connections C]
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance/host/host_http.h"
#include "appliance/host/host_transport.h"
#include "bench_host.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kChronar[] = "ORBA.Backup.Service.Chronar";
const char kAccount[] = "ORBA.Core.FileServ.Rsync.Account";
using orba_bench::kListeningPrefix;
// Both bare servers send this same body. It contains the "success":true text that Succeeded looks
// for, so SlowClients can judge calls to the bare cpp-httplib server and to the host alike.
const char kGetAnswer[] = R"({"data":{"enable":false},"success":true})";

// ParseArgs lets only values above zero in, which the code relies on: Throughput divides by
// seconds, and the medians need at least one round.
struct Options {
  int seconds = 3;      // of each throughput run
  int rounds = 3;
  int connections = 16;  // keep-alive connections of the throughput runs
};

// A server under test. For a host, root must be set before StartHost, which fills in the rest; the
// bare cpp-httplib server has no root and borrows the host's token.
struct Target {
  int port = 0;
  std::string token;
  pid_t pid = -1;
  std::string root;
};

// Takes a copy because it sorts. With an even count it gives the upper of the two middle values,
// not their mean: of 4 samples, index 2, the third smallest. An empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- the tree and the host ---------------------------------------------------

std::string MakeTree(int users) {
  // User i gets uid 2000 + i. MakeAccounts numbers its lines the same way, so the two must change
  // together or the accounts would belong to no user.
  std::string root = orba_bench::MakeBenchTree("host");
  std::ofstream file(root + "/etc/orba/users");
  for (int i = 0; i < users; ++i) file << "user" << i << ':' << 2000 + i << ":local:User " << i << '\n';
  std::ofstream(root + "/etc/orba/support.conf") << "support_chronar_server=yes\n";
  return root;
}

bool StartHost(Target* target) {
  return orba_bench::StartBenchHost(target->root, &target->pid, &target->port, &target->token);
}

// Removes the tree as well as ending the process, so the target can't be started again without a
// new MakeTree. The failure paths in main call it too, to leave no tree behind.
void StopHost(Target* target) {
  orba_bench::StopBenchHost(target->pid);
  target->pid = -1;
  orba_bench::RemoveBenchTree(target->root);
}

long RssKiB(pid_t pid) { return orba_bench::ResidentKib(pid, 0); }

// Takes params by value so that the three common fields can be added without touching the
// caller's. String arguments must arrive with their own quotes, as in "\"user0\"".
httplib::Result Call(httplib::Client& client, const Target& target, const std::string& api,
                     const std::string& method, httplib::Params params = {}) {
  params.emplace("api", api);
  params.emplace("version", "1");
  params.emplace("method", method);
  return client.Post("/webapi", {{"Authorization", "Bearer " + target.token}}, params);
}

// An empty result, as after a refused connection or a timeout, counts as failure, and so does a
// 200 whose body reports no success. The match is on exact text, so a space after the colon would
// break it.
bool Succeeded(const httplib::Result& result) {
  return result && result->status == 200 &&
         result->body.find("\"success\":true") != std::string::npos;
}

// Gives `count` users accounts: one made by the host, the others copies of
// its line under their uids, put in place the way the store writes.
bool MakeAccounts(const Target& target, int count) {
  httplib::Client client("127.0.0.1", target.port);
  if (!Succeeded(Call(client, target, kAccount, "create",
                      {{"name", "\"user0\""}, {"password", "\"bench password\""}})))
    return false;
  const std::string path = target.root + "/usr/orba/etc/rsyncd.account";
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // Keeps what follows the first colon, the part that doesn't depend on the uid. A stored line
  // "2000:X" thus becomes "2000:X", "2001:X" and so on, which avoids one create call per account.
  const std::string stored = line.substr(line.find(':') + 1);
  const std::string temporary = path + ".bench";
  {
    // The inner block closes the stream, and so writes out its buffer, before the file is renamed
    // into place.
    std::ofstream out(temporary);
    for (int i = 0; i < count; ++i) out << 2000 + i << ':' << stored << '\n';
  }
  // The mode is set while the file still has its temporary name, so the account file never appears
  // under its real name with wider permissions.
  chmod(temporary.c_str(), 0600);
  // A rename within one folder is atomic: the running host finds either the old file or the
  // complete new one, never a part.
  return rename(temporary.c_str(), path.c_str()) == 0;
}

// --- the bare servers ----------------------------------------------------------

void ConfigureBareHttplib(httplib::Server* server) {
  auto answer = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kGetAnswer, "application/json");
  };
  // Both methods are needed: Throughput sends GETs, while SlowClients goes through Call, which
  // POSTs.
  server->Post("/webapi", answer);
  server->Get("/webapi", answer);
  server->set_keep_alive_max_count(1000);
  server->set_keep_alive_timeout(2);
  server->set_tcp_nodelay(true);
  // At least 16 workers, else two per hardware thread: 4 threads give max(16, 8) = 16, 32 give 64.
  // hardware_concurrency may return 0 when it can't tell, and the minimum covers that too.
  const size_t workers = std::max<size_t>(16, 2 * std::thread::hardware_concurrency());
  // The server calls this when it starts to listen and owns the pool it gets. workers is captured
  // by value because this function has returned by then.
  server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

// The bare cpp-httplib server runs in a child process of its own (this
// program with --serve-bare-httplib): stopping a cpp-httplib server waits
// for every connection its workers hold, which after the slow-client run
// takes minutes; the child is simply killed.
int ServeBareHttplib() {
  httplib::Server server;
  ConfigureBareHttplib(&server);
  // The kernel picks the port here, so it has to be announced between this call and
  // listen_after_bind, which blocks for as long as the server runs.
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%s%d\n", kListeningPrefix, port);
  // Standard output is a pipe here and therefore fully buffered. Without the flush the line would
  // stay in the buffer and the parent would wait out its 30 seconds.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

bool StartBareHttplib(Target* target) {
  int out[2];
  // Close-on-exec drops both pipe ends in the child at execl; only the copy that dup2 makes on
  // standard output survives, as dup2 doesn't carry the flag over.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  target->pid = fork();
  if (target->pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    // Runs this same binary whatever the working directory. main recognises the option only when
    // it is the sole argument.
    execl("/proc/self/exe", "bench_host_load", "--serve-bare-httplib", static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stdio buffers inherited from
    // the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  // The parent must give up its write end, or a child that dies early would not show as end of
  // file. As it is, poll wakes on the hang-up, read returns 0, the buffer stays empty and the port
  // becomes 0, which means failure.
  close(out[1]);
  char buffer[256] = "";
  pollfd pfd{out[0], POLLIN, 0};
  if (poll(&pfd, 1, 30000) > 0) {
    ssize_t n = read(out[0], buffer, sizeof buffer - 1);
    if (n > 0) buffer[n] = '\0';
  }
  close(out[0]);
  const char* at = std::strstr(buffer, kListeningPrefix);
  // sizeof counts the terminating zero, hence the - 1. This works only while kListeningPrefix is
  // an array; for a pointer it would give the pointer's size.
  target->port = at != nullptr ? std::atoi(at + sizeof kListeningPrefix - 1) : 0;
  return target->port != 0;
}

// Does no work per request and checks no token, so a run against it measures the host's transport
// without the API behind it.
class ConstantHandler : public orba_host::HttpHandler {
 public:
  bool RefuseHead(const orba_host::HttpRequest&, orba_host::HttpAnswer*) override { return false; }
  orba_host::HttpAnswer Handle(const orba_host::HttpRequest&) override {
    orba_host::HttpAnswer answer;
    answer.body = kGetAnswer;
    return answer;
  }
};

// --- 1. throughput -------------------------------------------------------------

std::string CallQuery(const std::string& api, const std::string& method) {
  // The GET form of what Call posts. Nothing is escaped, so api and method must be plain URL
  // characters.
  return "/webapi?api=" + api + "&version=1&method=" + method;
}

bool HaveWrk() { return access("/usr/bin/wrk", X_OK) == 0; }

// Requests per second of `seconds` of keep-alive GETs of path on port.
double Throughput(int port, const std::string& token, const std::string& path,
                  const Options& options) {
  if (HaveWrk()) {
    std::string command = "/usr/bin/wrk -t4 -c" + std::to_string(options.connections) + " -d" +
                          std::to_string(options.seconds) + "s -H 'Authorization: Bearer " +
                          token + "' 'http://127.0.0.1:" + std::to_string(port) + path +
                          "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    // wrk prints this line only when some answers had an error status. Fast refusals would look
    // like high throughput, so the whole run counts as 0.
    if (output.find("Non-2xx") != std::string::npos) return 0;
    size_t at = output.find("Requests/sec:");
    // 13 is the length of "Requests/sec:"; atof skips the blanks that follow it.
    return at == std::string::npos ? 0 : std::atof(output.c_str() + at + 13);
  }
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < options.connections; ++i) {
    threads.emplace_back([&] {
      // One client per thread means one connection per thread, so options.connections has the same
      // meaning as with wrk.
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      while (!stop) {
        auto res = client.Get(path.c_str(), {{"Authorization", "Bearer " + token}});
        if (res && res->status == 200) ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  // Read after the joins, so the count is final. A request under way when stop was set still
  // counts, at most one per connection.
  return static_cast<double>(done) / options.seconds;
}

// --- 2. slow clients ----------------------------------------------------------

struct SlowResult {
  std::vector<double> latencies_ms;  // a call that timed out counts its timeout
  int timed_out = 0;
  int opened = 0;
  long rss_during_kib = 0;
};

// Opens `idle` silent and `trickling` slow connections (a byte every 3 s),
// then times `calls` Chronar gets on a keep-alive connection of its own,
// each given timeout_ms.
SlowResult SlowClients(const Target& target, int idle, int trickling, int calls,
                       int timeout_ms) {
  SlowResult result;
  std::vector<int> silent, slow;
  for (int i = 0; i < idle; ++i) silent.push_back(orba_test::ConnectLoopback(target.port));
  // The head has no closing blank line, so the request never becomes complete. Each later "x" only
  // lengthens the X-Slow value and keeps the server waiting for more.
  const std::string start = "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (int i = 0; i < trickling; ++i) {
    int fd = orba_test::ConnectLoopback(target.port);
    if (fd >= 0) send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  for (int fd : silent) result.opened += fd >= 0;
  for (int fd : slow) result.opened += fd >= 0;
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop) {
      // MSG_DONTWAIT keeps one full socket from holding up the others, and MSG_NOSIGNAL turns a
      // connection the server has closed into an error, which is ignored. For a connection that
      // failed to open, fd is negative and send just fails.
      for (int fd : slow) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The 3 seconds are slept in 30 steps of 100 ms so that the join below waits for about one
      // step instead of a whole pause.
      for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server take them in
  httplib::Client client("127.0.0.1", target.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // The setters take seconds and microseconds: 1500 ms becomes 1 and 500000.
  client.set_read_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
  client.set_connection_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
  for (int i = 0; i < calls; ++i) {
    auto begin = Clock::now();
    bool ok = Succeeded(Call(client, target, kChronar, "get"));
    double ms = MsSince(begin);
    if (!ok) {
      // Counts every call that didn't succeed, including one refused at once. The max below
      // charges such a call the full timeout, so quick failures can't improve the percentiles.
      ++result.timed_out;
      ms = std::max(ms, static_cast<double>(timeout_ms));
    }
    result.latencies_ms.push_back(ms);
  }
  // Read before stop is set and the connections are closed, as the figure is meant to include
  // their cost.
  if (target.pid > 0) result.rss_during_kib = RssKiB(target.pid);
  stop = true;
  // The trickler must end before its sockets are closed, or it could write to a descriptor number
  // already reused for something else.
  trickler.join();
  for (int fd : silent) if (fd >= 0) close(fd);
  for (int fd : slow) if (fd >= 0) close(fd);
  return result;
}

// --- 3. writer starvation -------------------------------------------------------

struct StarveResult {
  double list_alone_ms = 0;  // one list with nothing else running
  double set_alone_ms = 0;
  std::vector<double> set_ms;
  // A rate per second, not a total.
  long lists = 0;
  // Failed lists and failed sets together; one of either makes the goal in main unmet.
  int failed = 0;
};

StarveResult Starvation(const Target& target, int readers, int sets) {
  StarveResult result;
  {
    httplib::Client alone("127.0.0.1", target.port);
    alone.set_keep_alive(true);
    alone.set_tcp_nodelay(true);
    // The baseline: ten lists and ten sets in turn on one connection, taken before the readers
    // start. The sets need a user1, so the tree must hold at least two users.
    std::vector<double> list_ms, set_ms;
    for (int i = 0; i < 10; ++i) {
      auto begin = Clock::now();
      Call(alone, target, kAccount, "list");
      list_ms.push_back(MsSince(begin));
      begin = Clock::now();
      Call(alone, target, kAccount, "set", {{"name", "\"user1\""}, {"password", "\"alone\""}});
      set_ms.push_back(MsSince(begin));
    }
    result.list_alone_ms = Median(list_ms);
    result.set_alone_ms = Median(set_ms);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> lists{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", target.port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      while (!stop) {
        if (Succeeded(Call(client, target, kAccount, "list"))) {
          ++lists;
        } else {
          ++failed;
        }
      }
    });
  }
  // Lets the readers connect and get up to speed before anything is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  httplib::Client client("127.0.0.1", target.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // A long limit, so that a set held up by the readers is measured at its real length instead of
  // being cut off and counted as failed.
  client.set_read_timeout(60, 0);
  // Lists made during the warm-up are subtracted, since seconds starts to run only here.
  long lists_before = lists;
  auto begin_all = Clock::now();
  for (int i = 0; i < sets; ++i) {
    auto begin = Clock::now();
    bool ok = Succeeded(Call(client, target, kAccount, "set",
                             {{"name", "\"user1\""}, {"password", "\"changed " + std::to_string(i) + "\""}}));
    if (!ok) ++failed;
    result.set_ms.push_back(MsSince(begin));
    // The pause follows the push, so it is no part of a set's latency, though it is part of
    // seconds: 100 sets spend at least 2 s here while the readers go on listing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double seconds = MsSince(begin_all) / 1000;
  result.lists = static_cast<long>((lists - lists_before) / seconds);
  stop = true;
  for (auto& thread : threads) thread.join();
  result.failed = failed;
  return result;
}

// --- 4. connection burst --------------------------------------------------------

long ListenOverflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  // The file comes in pairs of lines, names and then values, both starting with the same prefix.
  // Reading two lines at a time keeps them matched, and the inner loop walks both in step to find
  // the value under its name.
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.compare(0, 7, "TcpExt:") != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::atol(value.c_str());
    }
  }
  return -1;
}

// Opens `count` connections at once from 20 threads, then closes them all.
long Burst(int port, int count, int* opened) {
  long before = ListenOverflows();
  // Each thread writes only its own elements, so no lock is needed: with 20 threads, thread 3
  // fills 3, 23, 43 and so on. Entries that never connect stay negative.
  std::vector<int> fds(static_cast<size_t>(count), -1);
  std::vector<std::thread> threads;
  const int kThreads = 20;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count; i += kThreads) fds[static_cast<size_t>(i)] = orba_test::ConnectLoopback(port);
    });
  }
  for (auto& thread : threads) thread.join();
  // The connections stay open while the counter settles; they are closed only after it has been
  // read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = ListenOverflows();
  *opened = 0;
  for (int fd : fds) {
    if (fd >= 0) {
      ++*opened;
      close(fd);
    }
  }
  return after - before;
}

// The backlog the kernel holds for the socket listening on 127.0.0.1:port
// (ss's Send-Q of a listener), or -1.
int ListenerBacklog(int port) {
  // ss prints state, receive queue and send queue first, so "LISTEN 0 4096" yields 4096. If ss is
  // absent or nothing listens on the port, the scan finds fewer than three fields and the result
  // is -1.
  std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  char state[32];
  int queued = 0, backlog = -1;
  if (std::fscanf(out, "%31s %d %d", state, &queued, &backlog) != 3) backlog = -1;
  pclose(out);
  return backlog;
}

// net.core.somaxconn: the largest backlog the kernel grants a listen socket.
int SystemMaxBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int value = -1;
  in >> value;
  return value;
}

// --- printing ------------------------------------------------------------------

// One figure; a row without a goal is for reference and gets no verdict.
void Row(const std::string& what, const std::string& value, const std::string& floor,
         const std::string& ratio, const std::string& goal, bool met) {
  const char* verdict = goal.empty() ? "" : met ? "met" : "NOT MET";
  std::printf("  %-48s %16s  %-30s %7s  %-10s %s\n", what.c_str(), value.c_str(), floor.c_str(),
              ratio.c_str(), goal.c_str(), verdict);
}

// format must hold exactly one conversion for a double; text beyond 63 characters is cut.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool ParseArgs(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    int* field = arg == "--seconds"       ? &options->seconds
                 : arg == "--rounds"      ? &options->rounds
                 : arg == "--connections" ? &options->connections
                                          : nullptr;
    // atoi gives 0 for text that is no number, so "--rounds x" is refused along with zero,
    // negative and absent values.
    if (field == nullptr || i + 1 >= argc || (*field = std::atoi(argv[++i])) <= 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before ParseArgs, which doesn't know this option and would end the child with the
  // usage text.
  if (argc == 2 && std::strcmp(argv[1], "--serve-bare-httplib") == 0) return ServeBareHttplib();
  Options options;
  if (!ParseArgs(argc, argv, &options)) {
    std::fprintf(stderr, "usage: bench_host_load [--seconds S] [--rounds R] [--connections C]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit limit;
  // SlowClients alone holds 1,050 sockets in this process, more than the common soft limit of
  // 1,024. The limit is raised before any server is started because child processes inherit it.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  // A tree with one account for the throughput runs.
  Target small;
  small.root = MakeTree(1);
  if (!StartHost(&small) || !MakeAccounts(small, 1)) {
    std::fprintf(stderr, "bench_host_load: the host did not start\n");
    StopHost(&small);
    return 1;
  }
  Target httplib_target;
  if (!StartBareHttplib(&httplib_target)) {
    std::fprintf(stderr, "bench_host_load: the bare server did not start\n");
    StopHost(&small);
    return 1;
  }
  // The bare server ignores the token, but sending it makes the requests the same as those to the
  // host.
  httplib_target.token = small.token;
  const int httplib_port = httplib_target.port;
  // Declared before the transport that is given its address, so it is destroyed after it.
  ConstantHandler constant;
  orba_host::HttpTransport bare_transport(&constant, orba_host::TransportLimits{});
  std::string error;
  if (!bare_transport.Listen("127.0.0.1", 0, &error) || !bare_transport.Start(&error)) {
    std::fprintf(stderr, "bench_host_load: %s\n", error.c_str());
    return 1;
  }

  std::printf("host_load: %s, %d keep-alive connections, %d s per run, %d rounds interleaved, "
              "medians\n",
              HaveWrk() ? "wrk" : "client threads", options.connections, options.seconds,
              options.rounds);
  const std::string get_path = CallQuery(kChronar, "get");
  const std::string list_path = CallQuery(kAccount, "list");
  std::vector<double> host_get, host_list, httplib_get, transport_get;
  for (int round = 1; round <= options.rounds; ++round) {
    host_get.push_back(Throughput(small.port, small.token, get_path, options));
    httplib_get.push_back(Throughput(httplib_port, small.token, get_path, options));
    host_list.push_back(Throughput(small.port, small.token, list_path, options));
    transport_get.push_back(Throughput(bare_transport.port(), small.token, get_path, options));
    std::printf("  round %d: host get %.0f, host 1-account list %.0f, bare cpp-httplib %.0f, "
                "bare host transport %.0f req/s\n",
                round, host_get.back(), host_list.back(), httplib_get.back(),
                transport_get.back());
  }
  const double bare = Median(httplib_get);
  // Taken after the throughput runs, so it shows a host that has already served load, not one
  // freshly started.
  const long idle_rss = RssKiB(small.pid);

  // Slow clients, on the host and on the bare cpp-httplib server.
  SlowResult host_slow = SlowClients(small, 1000, 50, 1000, 2000);
  const long after_rss = RssKiB(small.pid);
  // Only 10 calls of 1 s each: every one may run into its timeout, and 1,000 of them could take
  // over a quarter of an hour.
  SlowResult httplib_slow = SlowClients(httplib_target, 1000, 50, 10, 1000);

  int host_opened = 0, httplib_opened = 0;
  long host_overflows = Burst(small.port, 1000, &host_opened);
  // Has to be asked while the host still runs, as its listening socket goes with it.
  const int backlog = ListenerBacklog(small.port);
  long httplib_overflows = Burst(httplib_port, 1000, &httplib_opened);

  // All the servers of the first part end here, so that none competes with the host in the
  // starvation run.
  bare_transport.Stop();
  kill(httplib_target.pid, SIGKILL);
  waitpid(httplib_target.pid, nullptr, 0);
  StopHost(&small);

  // Writer starvation on 1,000 accounts.
  Target big;
  big.root = MakeTree(1000);
  if (!StartHost(&big) || !MakeAccounts(big, 1000)) {
    std::fprintf(stderr, "bench_host_load: the host with 1,000 accounts did not start\n");
    StopHost(&big);
    return 1;
  }
  StarveResult starve = Starvation(big, 25, 100);
  StopHost(&big);

  std::printf("\n  %-44s %16s  %-30s %7s  %-10s\n", "figure", "value", "floor or peer", "ratio",
              "goal");
  const double get_ratio = Median(host_get) / bare;
  const double list_ratio = Median(host_list) / bare;
  Row("Chronar get, req/s", Format("%.0f", Median(host_get)),
      "bare cpp-httplib " + Format("%.0f", bare), Format("%.2f", get_ratio), ">= 0.85",
      get_ratio >= 0.85);
  Row("account list, 1 account, req/s", Format("%.0f", Median(host_list)),
      "bare cpp-httplib " + Format("%.0f", bare), Format("%.2f", list_ratio), ">= 0.85",
      list_ratio >= 0.85);
  const double transport = Median(transport_get);
  Row("  Chronar get against the bare host transport", Format("%.0f", Median(host_get)),
      "bare transport " + Format("%.0f", transport), Format("%.2f", Median(host_get) / transport),
      "", true);
  Row("  1-account list against the bare host transport", Format("%.0f", Median(host_list)),
      "bare transport " + Format("%.0f", transport),
      Format("%.2f", Median(host_list) / transport), "", true);
  Row("bare host transport (constant), req/s", Format("%.0f", Median(transport_get)),
      "bare cpp-httplib " + Format("%.0f", bare), Format("%.2f", Median(transport_get) / bare),
      "", true);
  // Of 1,000 samples this is index 989, so ten slower calls could hide behind it. The goal
  // therefore also demands that none timed out.
  const double slow_p99 = Percentile(host_slow.latencies_ms, 0.99);
  Row("get p99, 1000 idle + 50 trickling conns, ms", Format("%.2f", slow_p99),
      "p50 " + Format("%.2f", Percentile(host_slow.latencies_ms, 0.5)) + " ms, " +
          std::to_string(host_slow.timed_out) + " timed out",
      "", "<= 100 ms", slow_p99 <= 100 && host_slow.timed_out == 0);
  Row("  same on bare cpp-httplib, ms", Format("%.0f", Percentile(httplib_slow.latencies_ms, 0.99)),
      std::to_string(httplib_slow.timed_out) + " of 10 timed out (1 s)", "", "", true);
  Row("host memory, idle / with the conns / after", Format("%.1f MiB", idle_rss / 1024.0),
      Format("%.1f MiB / ", host_slow.rss_during_kib / 1024.0) +
          Format("%.1f MiB", after_rss / 1024.0),
      "", "bounded", host_slow.rss_during_kib < 256 * 1024);
  // Of 100 samples this is index 98: a single slow set doesn't miss the goal, but it shows in the
  // printed maximum.
  const double set_p99 = Percentile(starve.set_ms, 0.99);
  Row("account set p99, 25 clients listing 1000, ms", Format("%.1f", set_p99),
      "p50 " + Format("%.1f", Percentile(starve.set_ms, 0.5)) + " ms, max " +
          Format("%.1f", Percentile(starve.set_ms, 1.0)) + " ms, " +
          std::to_string(starve.lists) + " lists/s",
      "", "<= 100 ms", set_p99 <= 100 && starve.failed == 0);
  Row("  one list / one set alone, 1000 accounts, ms", Format("%.1f", starve.list_alone_ms),
      Format("%.1f", starve.set_alone_ms), "", "", true);
  const int system_max = SystemMaxBacklog();
  // backlog > 0 matters when neither value could be read: -1 >= -1 would otherwise count as met.
  Row("listen backlog of the host's socket", std::to_string(backlog),
      "net.core.somaxconn " + std::to_string(system_max), "", ">= somaxconn",
      backlog >= system_max && backlog > 0);
  // No overflows mean little if connections failed to open, so all 1,000 must have been
  // established as well.
  Row("listen overflows, burst of 1000 conns", std::to_string(host_overflows),
      "bare cpp-httplib " + std::to_string(httplib_overflows), "", "0",
      host_overflows == 0 && host_opened == 1000);
  std::printf("  (overflows are counted for the whole machine)\n");
  return 0;
}
