// The account store end to end, each figure next to its floor in the same
// run, the two measured in turn so that a busy machine slows both alike:
//
//   list       the account list over HTTP from orba-host with the module,
//              against a trivial in-process reader that reads both files,
//              joins them by uid and writes the same JSON answer
//   linear     the list's cost per account at 50,000 against 10,000, the
//              two hosts asked in turn
//   parallel   16 clients listing at once against one client (requests/s),
//              and the same against the HTTP floor, which shows what the
//              cores the benchmark runs on allow
//   change     an account's password set over HTTP, against rewriting the
//              account file in-process the way every change must (a
//              temporary file, fsync, rename, fsync of the folder)
//   reread     the first list after a change against a list of a file
//              that did not change
//   http       the same list against the HTTP floor: the in-process floor's
//              work behind a bare cpp-httplib server (a process of its own,
//              reading both files on every call, building no tree)
//   memory     the host's peak resident size while 16 clients list at once
//              against the HTTP floor's peak under the same burst, and the
//              host's size after bursts of big lists against its size when
//              idle, once the burst is over (and, for reference, against its
//              size after one list, which loaded the files' kept copies)
//
// and, for reference, what parts of a list cost in this process: the floor
// built as the JSON library's tree and written by the host's writer (and by
// the library's own stream writer), three stat() per account (what checking
// every file on every platform call would cost; the host checks each file
// once per call), and the first keyed read after a change.
//
// Prints the runs' medians (each of at least 3 runs), the ratio and its
// target, and the machine's load; exits 1 when a request failed or the
// host's answer differs from the floor's, never for a missed target.
//
//   bench_store_load [--runs R] [--accounts N] [--large N] [--bursts B] [--changes-only]
//
// --changes-only measures the change rows alone.
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <httplib.h>
#include <json/json.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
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
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "appliance/host/json_text.h"
#include "bench_host.h"
#include "klibc.h"

namespace {

const char kAccountApi[] = "ORBA.Core.FileServ.Rsync.Account";
const char kUsersPath[] = "etc/orba/users";
const char kAccountsPath[] = "usr/orba/etc/rsyncd.account";
constexpr unsigned int kFirstUid = 10000;
constexpr int kParallelClients = 16;
constexpr int kSetsPerRun = 8;

struct Options {
  int runs = 5;
  int accounts = 10000;
  int large = 50000;
  int bursts = 5;
  bool changes_only = false;
};

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

bool ParseArgs(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--changes-only") {
      options->changes_only = true;
      continue;
    }
    int* field = arg == "--runs"       ? &options->runs
                 : arg == "--accounts" ? &options->accounts
                 : arg == "--large"    ? &options->large
                 : arg == "--bursts"   ? &options->bursts
                                       : nullptr;
    if (field == nullptr || i + 1 >= argc) return false;
    *field = std::atoi(argv[++i]);
    if (*field <= 0) return false;
  }
  options->runs = std::max(options->runs, 3);
  return true;
}

// A sandbox tree with `count` users, each with an account line, and the host
// serving it.
class Appliance {
 public:
  explicit Appliance(int count) : count_(count) {
    root_ = orba_bench::MakeBenchTree("store");
    std::ofstream users(Path(kUsersPath));
    for (int i = 0; i < count; ++i)
      users << Name(i) << ':' << kFirstUid + i << ":local:Backup user number " << i << '\n';
    users.close();
    // The tree's cipher key first: with enciphered lines stored, the system
    // library never makes a new one.
    {
      char key[32];
      std::ifstream random("/dev/urandom", std::ios::binary);
      random.read(key, sizeof key);
      std::ofstream out(Path("etc/orba/cipher.key"), std::ios::binary);
      out.write(key, sizeof key);
    }
    chmod(Path("etc/orba/cipher.key").c_str(), 0600);
    // Lines of the size the store writes: a password enciphered and encoded.
    std::ofstream accounts(Path(kAccountsPath));
    for (int i = 0; i < count; ++i)
      accounts << kFirstUid + i << ':' << std::string(76, 'A' + i % 26) << "==\n";
    accounts.close();
    chmod(Path(kAccountsPath).c_str(), 0600);
  }
  ~Appliance() {
    Stop();
    orba_bench::RemoveBenchTree(root_);
  }

  static std::string Name(int i) { return "user" + std::to_string(i); }
  std::string Path(const char* relative) const { return root_ + "/" + relative; }
  int count() const { return count_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

  bool Start() { return orba_bench::StartBenchHost(root_, &pid_, &port_, &token_); }

  void Stop() {
    orba_bench::StopBenchHost(pid_);
    pid_ = 0;
  }

  // The host's resident set in kB, from /proc.
  long ResidentKb() const { return orba_bench::ResidentKib(pid_, -1); }

 private:
  int count_;
  std::string root_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string token_;
};

// One keep-alive connection to the host.
class Client {
 public:
  explicit Client(const Appliance& appliance, int port = 0)
      : http_("127.0.0.1", port ? port : appliance.port()),
        headers_{{"Authorization", "Bearer " + appliance.token()}} {
    http_.set_keep_alive(true);
    http_.set_tcp_nodelay(true);
    http_.set_read_timeout(60, 0);
    // Plain answers, as a program that sends no Accept-Encoding gets them:
    // the floors write plain JSON (bench_page_load measures the browser's
    // compressed list).
    http_.set_decompress(false);
  }

  // Calls method with params; the answer's body, or "" when the call failed.
  std::string Call(const char* method, const Json::Value& params = Json::Value()) {
    Json::Value call;
    call["api"] = kAccountApi;
    call["version"] = 1;
    call["method"] = method;
    if (!params.isNull()) call["params"] = params;
    auto res = http_.Post("/webapi", headers_, Json::FastWriter().write(call), "application/json");
    const char kSuccess[] = "\"success\":true}";
    if (!res || res->status != 200 || res->body.size() < sizeof kSuccess ||
        res->body.compare(res->body.size() - (sizeof kSuccess - 1), std::string::npos,
                          kSuccess) != 0) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
        std::fprintf(stderr, "bench_store_load: %s failed: %s\n", method,
                     !res ? httplib::to_string(res.error()).c_str()
                          : ("HTTP " + std::to_string(res->status) + ", " +
                             res->body.substr(0, 120)).c_str());
      }
      return std::string();
    }
    return res->body;
  }

 private:
  httplib::Client http_;
  httplib::Headers headers_;
};

// ---- Floors: the same work without the host, the module or the libraries.

// The whole file at path, read with one read() of the size fstat() gives;
// "" when it cannot be read.
std::string ReadWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return std::string();
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = read(fd, &text[0], text.size());
  close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

struct Named {
  std::string name, description;
};

// The users of the database by uid.
std::unordered_map<unsigned long, Named> ReadUsers(const Appliance& appliance) {
  std::unordered_map<unsigned long, Named> users;
  std::string text = ReadWhole(appliance.Path(kUsersPath));
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t name_end = text.find(':', at);
    size_t uid_end = text.find(':', name_end + 1);
    size_t kind_end = text.find(':', uid_end + 1);
    if (kind_end < end) {
      users[std::strtoul(text.c_str() + name_end + 1, nullptr, 10)] =
          Named{text.substr(at, name_end - at), text.substr(kind_end + 1, end - kind_end - 1)};
    }
    at = end + 1;
  }
  return users;
}

// Calls visit(named) for each line of the account file whose uid is a user's.
template <class Visit>
void JoinAccounts(const Appliance& appliance, Visit visit) {
  std::unordered_map<unsigned long, Named> users = ReadUsers(appliance);
  std::string lines = ReadWhole(appliance.Path(kAccountsPath));
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    auto found = users.find(std::strtoul(lines.c_str() + at, nullptr, 10));
    if (found != users.end()) visit(found->second);
    at = end + 1;
  }
}

// A JSON string of ASCII text, escaped as the JSON library writes it.
void AppendJsonString(const std::string& text, std::string* out) {
  out->push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out->append(escaped);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

// The floor: reads the user database and the account file, joins them by
// uid and writes the answer the host gives, byte for byte (for the ASCII
// names and descriptions of this benchmark).
std::string FloorList(const Appliance& appliance) {
  std::string answer = "{\"data\":{\"account_list\":[";
  bool first = true;
  JoinAccounts(appliance, [&](const Named& user) {
    answer.append(first ? "{\"description\":" : ",{\"description\":");
    first = false;
    AppendJsonString(user.description, &answer);
    answer.append(",\"name\":");
    AppendJsonString(user.name, &answer);
    answer.push_back('}');
  });
  answer.append("]},\"success\":true}");
  return answer;
}

// The HTTP floor: FloorList behind a bare cpp-httplib server, in a child
// process (forked before this program starts any thread), so that its
// memory is its own. The same keep-alive and thread pool as the host's load.
class FloorServer {
 public:
  explicit FloorServer(const Appliance& appliance) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      httplib::Server server;
      server.Post("/webapi", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(FloorList(appliance), "application/json");
      });
      server.set_keep_alive_max_count(1000);
      server.set_tcp_nodelay(true);
      // The clients' own timeouts: on a loaded machine a client may not
      // read an answer for seconds, which is no failure of the floor's.
      server.set_read_timeout(60, 0);
      server.set_write_timeout(60, 0);
      server.new_task_queue = [] { return new httplib::ThreadPool(2 * kParallelClients); };
      int port = server.bind_to_any_port("127.0.0.1");
      if (write(out[1], &port, sizeof port) != sizeof port) _exit(1);
      server.listen_after_bind();
      _exit(0);
    }
    close(out[1]);
    if (pid_ < 0 || read(out[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(out[0]);
  }
  ~FloorServer() { orba_bench::StopBenchHost(pid_); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The peak resident size of pid in KiB since ResetPeak (VmHWM).
long PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Starts a new peak at the current size (clear_refs 5); false when the
// kernel refuses (then VmHWM is the peak since the process began).
bool ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The three checks of the files' identity that each account's lookups would
// make outside a call scope (the account file's existence, the user
// database's and the account file's kept copies), one stat() each.
void CheckFiles(const std::string& accounts, const std::string& users) {
  struct stat st;
  (void)stat(accounts.c_str(), &st);
  (void)stat(users.c_str(), &st);
  (void)stat(accounts.c_str(), &st);
}

// The same answer as the JSON library's tree, built as the module builds
// it, then written by the writer the host uses (host_writer) or by the
// library's own stream writer, and freed: what the tree itself costs.
std::string JsonLibraryList(const Appliance& appliance, bool host_writer) {
  Json::Value answer;
  answer["success"] = true;
  Json::Value& list = answer["data"]["account_list"] = Json::Value(Json::arrayValue);
  JoinAccounts(appliance, [&](const Named& user) {
    Json::Value& entry = list.append(Json::Value(Json::objectValue));
    entry["name"] = user.name;
    entry["description"] = user.description;
  });
  std::string text;
  if (host_writer && orba_host::AppendCompactJson(answer, &text)) return text;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, answer);
}

// What the libraries' promise alone costs a list: the checks of every account.
double ValidationMs(const Appliance& appliance) {
  const std::string accounts = appliance.Path(kAccountsPath);
  const std::string users = appliance.Path(kUsersPath);
  auto start = Clock::now();
  for (int i = 0; i < appliance.count(); ++i) CheckFiles(accounts, users);
  return MillisecondsSince(start);
}

// Rewrites a file of the account file's size and folder with one line
// changed, as a change must: the file read, a new file beside it, written,
// flushed, renamed over it, the folder flushed. It writes a copy of its own,
// so that the host never sees a change that it did not make.
bool FloorChange(const Appliance& appliance, int round) {
  std::string path = appliance.Path(kAccountsPath) + ".floor-copy";
  std::string text = ReadWhole(appliance.Path(kAccountsPath));
  if (text.empty()) return false;
  size_t line = text.find('\n', text.size() / 2) + 1;
  size_t colon = text.find(':', line);
  text[colon + 1] = static_cast<char>('a' + round % 26);
  std::string temp = path + ".floor";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok && rename(temp.c_str(), path.c_str()) == 0;
  int dir = open(appliance.Path("usr/orba/etc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ok = fsync(dir) == 0 && ok;
    close(dir);
  }
  return ok;
}

// ---- The measurements.

struct Pair {
  std::vector<double> subject, floor;
};

bool g_failed = false;

void Check(bool ok, const char* what) {
  if (ok) return;
  if (!g_failed) std::fprintf(stderr, "bench_store_load: %s failed\n", what);
  g_failed = true;
}

void PrintRow(const char* what, double subject, double floor, const char* unit,
              const char* target) {
  double ratio = floor > 0 ? subject / floor : 0;
  std::printf("%-38s %10.2f %-5s %10.2f %-5s %7.2fx  %s\n", what, subject, unit, floor, unit,
              ratio, target);
}

// Puts this thread and every thread of the given processes on the core this
// thread runs on, while it lives; then back on the cores this thread had.
// This machine's cores are not alike (the same loop takes up to 1.7x as long
// on one as on another), so a one-client figure and its floor are only
// comparable when both run on the same core.
class OneCore {
 public:
  explicit OneCore(std::vector<pid_t> processes) : processes_(std::move(processes)) {
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    Apply(one);
    pinned_ = true;
  }
  ~OneCore() {
    if (pinned_) Apply(before_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  // A thread the processes start later takes its creator's cores.
  void Apply(const cpu_set_t& cores) {
    (void)sched_setaffinity(0, sizeof cores, &cores);
    for (pid_t pid : processes_) {
      const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
      DIR* folder = opendir(tasks.c_str());
      if (folder == nullptr) continue;
      while (dirent* entry = readdir(folder)) {
        const int tid = std::atoi(entry->d_name);
        if (tid > 0) (void)sched_setaffinity(tid, sizeof cores, &cores);
      }
      closedir(folder);
    }
  }

  std::vector<pid_t> processes_;
  cpu_set_t before_;
  bool pinned_ = false;
};

struct ListFigures {
  Pair list;                                 // the host against the floor
  std::vector<double> http_floor;            // the floor behind a bare server
  std::vector<double> json_library;          // the tree, the host's writer
  std::vector<double> stream_writer;         // the tree, the library's writer
  std::vector<double> checks;                // three stat() per account
};

// Times list over HTTP and the in-process floors, in turn.
ListFigures MeasureList(const Appliance& appliance, const FloorServer& floor_server, int runs) {
  Client client(appliance);
  Client bare(appliance, floor_server.port());
  ListFigures figures;
  std::string expected = FloorList(appliance);
  Check(client.Call("list") == expected, "list (answer differs from the floor's)");
  Check(bare.Call("list") == expected, "the HTTP floor's list");
  Check(JsonLibraryList(appliance, true) == expected, "the JSON library's list");
  Check(JsonLibraryList(appliance, false) == expected, "the JSON library's list (its writer)");
  OneCore same_core({appliance.pid(), floor_server.pid()});
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    std::string floor = FloorList(appliance);
    figures.list.floor.push_back(MillisecondsSince(start));
    start = Clock::now();
    std::string body = client.Call("list");
    figures.list.subject.push_back(MillisecondsSince(start));
    Check(body.size() == floor.size(), "list");
    start = Clock::now();
    Check(bare.Call("list").size() == floor.size(), "the HTTP floor's list");
    figures.http_floor.push_back(MillisecondsSince(start));
    start = Clock::now();
    (void)JsonLibraryList(appliance, true);
    figures.json_library.push_back(MillisecondsSince(start));
    start = Clock::now();
    (void)JsonLibraryList(appliance, false);
    figures.stream_writer.push_back(MillisecondsSince(start));
    figures.checks.push_back(ValidationMs(appliance));
  }
  return figures;
}

void PrintList(const ListFigures& figures, int count) {
  std::string label = "list, " + std::to_string(count) + " accounts";
  const double floor = Median(figures.list.floor);
  const double list = Median(figures.list.subject);
  PrintRow(label.c_str(), list, floor, "ms", "<= 5x of the in-process floor");
  PrintRow("  against the HTTP floor", list, Median(figures.http_floor), "ms",
           "<= 3x (the floor's work behind a bare server)");
  const double tree = Median(figures.json_library);
  PrintRow("  the floor through the JSON library", tree, floor, "ms",
           "(reference: the tree the module's answer is, written as the host writes it)");
  PrintRow("  the same with the library's writer", Median(figures.stream_writer), floor, "ms",
           "(reference: the tree written by the library's stream writer)");
  PrintRow("  list against the tree", list, tree, "ms",
           "(what the host and the libraries add to the tree)");
  PrintRow("  3 stat() per account", Median(figures.checks), floor, "ms",
           "(reference: what checking every file per platform call would cost)");
}

// Lists per second from `clients` connections for about `seconds`, to the
// host or (port) to another server.
double ListRate(const Appliance& appliance, int clients, double seconds, int port = 0) {
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Client client(appliance, port);
      while (!stop) {
        Check(!client.Call("list").empty(),
              port ? "parallel list (the HTTP floor)" : "parallel list (the host)");
        ++done;
      }
    });
  }
  while (MillisecondsSince(start) < seconds * 1000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  int counted = done;
  double elapsed = MillisecondsSince(start) / 1000;
  for (auto& t : threads) t.join();
  return counted / elapsed;
}

// One client against 16, to the host and to the HTTP floor, in turn: the
// floor's ratio is what the cores this runs on allow a server that builds
// no tree (16 clients and their server on 7 cores make at most about 7x).
struct ParallelFigures {
  Pair host, floor;
};

ParallelFigures MeasureParallel(const Appliance& appliance, const FloorServer& floor_server,
                                int runs) {
  ParallelFigures figures;
  for (int i = 0; i < runs; ++i) {
    figures.host.floor.push_back(ListRate(appliance, 1, 1.0));
    figures.host.subject.push_back(ListRate(appliance, kParallelClients, 1.0));
    figures.floor.floor.push_back(ListRate(appliance, 1, 1.0, floor_server.port()));
    figures.floor.subject.push_back(
        ListRate(appliance, kParallelClients, 1.0, floor_server.port()));
  }
  return figures;
}

// The cores this process (and the host it starts) may run on.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The list's cost per account at two sizes, the two hosts asked in turn
// (each list after the in-process floor of its size, as in MeasureList), so
// that the machine's speed, which moves within a minute here, is the same
// for both; and the floors' own costs per account beside them.
struct LinearFigures {
  Pair small, large;  // subject: the host's list, floor: the in-process floor
};

LinearFigures MeasureLinear(const Appliance& small, const Appliance& large, int runs) {
  Client small_client(small), large_client(large);
  LinearFigures figures;
  OneCore same_core({small.pid(), large.pid()});
  auto measure = [](const Appliance& appliance, Client& client, Pair* pair) {
    auto start = Clock::now();
    std::string floor = FloorList(appliance);
    pair->floor.push_back(MillisecondsSince(start));
    start = Clock::now();
    Check(client.Call("list").size() == floor.size(), "list (linear)");
    pair->subject.push_back(MillisecondsSince(start));
  };
  for (int i = 0; i < runs; ++i) {
    // Each size first in every other run.
    if (i % 2 == 0) measure(small, small_client, &figures.small);
    measure(large, large_client, &figures.large);
    if (i % 2 != 0) measure(small, small_client, &figures.small);
  }
  return figures;
}

Pair MeasureChange(const Appliance& appliance, int runs, Pair* reread) {
  Client client(appliance);
  Pair pair;
  Json::Value params;
  params["name"] = Appliance::Name(appliance.count() / 2);
  // Back to back: each set follows the last one with no read of the host's
  // between (the floor writes a file of its own), so it pays whatever
  // reading the file it just wrote costs.
  int round = 0;
  for (int i = 0; i < runs * kSetsPerRun; ++i, ++round) {
    auto start = Clock::now();
    Check(FloorChange(appliance, round), "the change floor");
    pair.floor.push_back(MillisecondsSince(start));
    params["password"] = "changed password " + std::to_string(round);
    start = Clock::now();
    Check(!client.Call("set", params).empty(), "set");
    pair.subject.push_back(MillisecondsSince(start));
  }
  // The first list after a set, against the next one.
  for (int i = 0; i < runs; ++i, ++round) {
    params["password"] = "changed password " + std::to_string(round);
    Check(!client.Call("set", params).empty(), "set");
    auto start = Clock::now();
    Check(!client.Call("list").empty(), "list after set");
    reread->subject.push_back(MillisecondsSince(start));
    start = Clock::now();
    Check(!client.Call("list").empty(), "list");
    reread->floor.push_back(MillisecondsSince(start));
  }
  return pair;
}

// In this process, through the system library: the first keyed read after a
// change (the file read and parsed again) against a keyed read of a file
// that did not change, and the change itself.
struct Reparse {
  std::vector<double> first_read, read, change;
};

Reparse MeasureReparse(const Appliance& appliance, int runs) {
  const std::string path = appliance.Path(kAccountsPath);
  const std::string key = std::to_string(kFirstUid + appliance.count() / 3) + ":";
  char line[4096];
  Reparse figures;
  for (int i = 0; i < runs; ++i) {
    std::string changed = key + std::string(76, static_cast<char>('a' + i % 26)) + "==";
    auto start = Clock::now();
    Check(KLIBCFileSetLine(path.c_str(), key.c_str(), changed.c_str(),
                           KLIBC_LINE_MATCH_PREFIX) == 1,
          "KLIBCFileSetLine");
    figures.change.push_back(MillisecondsSince(start));
    start = Clock::now();
    Check(KLIBCFileGetLine(path.c_str(), key.c_str(), line, sizeof line - 1,
                           KLIBC_LINE_MATCH_PREFIX) > 0,
          "KLIBCFileGetLine");
    figures.first_read.push_back(MillisecondsSince(start));
    // Past the clock tick of the change, after which a copy is trusted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Check(KLIBCFileGetLine(path.c_str(), key.c_str(), line, sizeof line - 1,
                           KLIBC_LINE_MATCH_PREFIX) > 0,
          "KLIBCFileGetLine");
    start = Clock::now();
    Check(KLIBCFileGetLine(path.c_str(), key.c_str(), line, sizeof line - 1,
                           KLIBC_LINE_MATCH_PREFIX) > 0,
          "KLIBCFileGetLine");
    figures.read.push_back(MillisecondsSince(start));
  }
  return figures;
}

void MeasureAndPrintChanges(const Appliance& appliance, int runs) {
  Pair reread;
  Pair change = MeasureChange(appliance, runs, &reread);
  PrintRow("set, back to back", Median(change.subject), Median(change.floor), "ms",
           "<= 1.3x of the write floor");
  PrintRow("first list after a change", Median(reread.subject), Median(reread.floor), "ms",
           "~1x of a list of an unchanged file");

  Reparse reparse = MeasureReparse(appliance, runs);
  PrintRow("  keyed read after a change (in-process)", Median(reparse.first_read),
           Median(reparse.read), "ms", "(reference: the changed file read again)");
  PrintRow("  the change itself (in-process)", Median(reparse.change), Median(reparse.read),
           "ms", "(reference)");
}

// The host's resident size once it has settled: the smallest of the
// samples over `seconds`.
long SettledKb(const Appliance& appliance, double seconds) {
  long least = appliance.ResidentKb();
  auto start = Clock::now();
  while (MillisecondsSince(start) < seconds * 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    least = std::min(least, appliance.ResidentKb());
  }
  return least;
}

// The machine's load over the last minute: 16 clients can only gain from
// idle cores.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one_minute;
  in >> one_minute;
  return one_minute.empty() ? "?" : one_minute;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArgs(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: bench_store_load [--runs R] [--accounts N] [--large N] [--bursts B] "
                 "[--changes-only]\n");
    return 2;
  }
  std::printf("store_load: %d accounts (and %d), medians of %d runs, load average %s\n",
              options.accounts, options.large, options.runs, LoadAverage().c_str());
  std::printf("%-38s %16s %16s %8s  %s\n", "", "measured", "floor", "ratio", "target");

  Appliance appliance(options.accounts);
  FloorServer floor_server(appliance);
  if (!appliance.Start() || floor_server.port() == 0) {
    std::fprintf(stderr, "bench_store_load: the host or the HTTP floor did not start\n");
    return 1;
  }
  long idle_kb = SettledKb(appliance, 0.5);
  if (options.changes_only) {
    MeasureAndPrintChanges(appliance, options.runs);
    std::printf("(load average now %s)\n", LoadAverage().c_str());
    return g_failed ? 1 : 0;
  }

  // The host once one list has loaded the files' kept copies, which stay:
  // what a burst leaves beyond it is the burst's.
  long one_list_kb = 0;
  {
    Client client(appliance);
    Check(!client.Call("list").empty(), "the first list");
    one_list_kb = SettledKb(appliance, 1.0);
  }
  ListFigures list = MeasureList(appliance, floor_server, options.runs);
  double list_ms = Median(list.list.subject);
  PrintList(list, options.accounts);
  std::string label;

  ParallelFigures parallel = MeasureParallel(appliance, floor_server, options.runs);
  label = std::to_string(kParallelClients) + " clients listing (req/s)";
  PrintRow(label.c_str(), Median(parallel.host.subject), Median(parallel.host.floor), "/s",
           ">= 8x of one client");
  label = "  the same against the HTTP floor";
  const std::string cores = "(reference: what " + std::to_string(UsableCores()) +
                            " cores allow a server that builds no tree)";
  PrintRow(label.c_str(), Median(parallel.floor.subject), Median(parallel.floor.floor), "/s",
           cores.c_str());

  MeasureAndPrintChanges(appliance, options.runs);

  // The peak while 16 clients list at once: the host against the HTTP
  // floor, which builds no tree, under the same burst.
  {
    std::vector<double> host_peak, floor_peak;
    bool reset = true;
    for (int i = 0; i < options.runs; ++i) {
      reset = ResetPeak(appliance.pid()) && reset;
      (void)ListRate(appliance, kParallelClients, 1.0);
      host_peak.push_back(PeakKib(appliance.pid()) / 1024.0);
      reset = ResetPeak(floor_server.pid()) && reset;
      (void)ListRate(appliance, kParallelClients, 1.0, floor_server.port());
      floor_peak.push_back(PeakKib(floor_server.pid()) / 1024.0);
    }
    label = "peak memory, " + std::to_string(kParallelClients) + " lists at once";
    PrintRow(label.c_str(), Median(host_peak), Median(floor_peak), "MB",
             reset ? "<= 1.5x of the HTTP floor's peak"
                   : "<= 1.5x (peaks since start: clear_refs refused)");
  }
  for (int burst = 0; burst < options.bursts; ++burst)
    (void)ListRate(appliance, kParallelClients, 0.5);
  long after_kb = SettledKb(appliance, 2.0);
  label = "host memory after " + std::to_string(options.bursts) + " list bursts";
  PrintRow(label.c_str(), after_kb / 1024.0, idle_kb / 1024.0, "MB", "<= 2x of idle");
  PrintRow("  against the host after one list", after_kb / 1024.0, one_list_kb / 1024.0, "MB",
           "(reference: the files' kept copies are in both)");
  std::printf("(load average now %s)\n", LoadAverage().c_str());

  Appliance large(options.large);
  FloorServer large_floor(large);  // every client thread has ended: safe to fork
  if (!large.Start() || large_floor.port() == 0) {
    std::fprintf(stderr, "bench_store_load: the host or the HTTP floor did not start\n");
    return 1;
  }
  ListFigures big = MeasureList(large, large_floor, options.runs);
  PrintList(big, options.large);
  LinearFigures linear = MeasureLinear(appliance, large, options.runs);
  appliance.Stop();
  label = "list per account, " + std::to_string(options.large) + " vs " +
          std::to_string(options.accounts);
  auto per_account_us = [](const std::vector<double>& ms, int count) {
    return Median(ms) * 1000 / count;
  };
  PrintRow(label.c_str(), per_account_us(linear.large.subject, options.large),
           per_account_us(linear.small.subject, options.accounts), "us",
           "~1x (linear; the two hosts asked in turn)");
  PrintRow("  the in-process floor per account", per_account_us(linear.large.floor, options.large),
           per_account_us(linear.small.floor, options.accounts), "us",
           "(reference: the same sizes' floors, in the same turns)");
  PrintRow("  (the lists above, measured apart)", Median(big.list.subject) * 1000 / options.large,
           list_ms * 1000 / options.accounts, "us", "(reference: 10,000 measured first)");
  long large_kb = SettledKb(large, 2.0);
  PrintRow("host memory after the large lists", large_kb / 1024.0, idle_kb / 1024.0, "MB",
           "(for reference)");
  return g_failed ? 1 : 0;
}
