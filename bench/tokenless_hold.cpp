// What clients without the token can make the host hold: the host's
// resident size before, while and after 2,000 connections each
//  - send a call's head without the token stating a 1 MiB body and then
//    1 MiB less one byte of it ("body"), or
//  - send 31 KiB of a head and never end it ("head"),
// all kept open at once, and the host's size once they closed: 0.5 s after
// and settled (the goal: within 2x of before). A program: run it (make bench
// runs it too); the first argument, when given, is the number of
// connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"

namespace {

int kConnections = 2000;  // or the first argument
const size_t kBodyBytes = 1 << 20;

long PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Stream {
  int fd = -1;
  size_t sent = 0;
  bool done = false;     // all sent, or the host closed it
  bool closed = false;   // the host closed it
  std::string answer;    // what came back
};

// Sends `total` bytes on every stream (head, then filler) until each is
// sent, refused by the host, or `seconds` pass.
void Push(std::vector<Stream>* streams, const std::string& head, size_t total, int seconds) {
  std::string filler(64 << 10, 'x');
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::vector<pollfd> wanted;
    std::vector<Stream*> of;
    for (Stream& stream : *streams) {
      if (stream.done || stream.fd < 0) continue;
      wanted.push_back(pollfd{stream.fd, POLLOUT | POLLIN, 0});
      of.push_back(&stream);
    }
    if (wanted.empty() || std::chrono::steady_clock::now() > deadline) return;
    if (poll(wanted.data(), wanted.size(), 100) <= 0) continue;
    for (size_t i = 0; i < wanted.size(); ++i) {
      Stream& stream = *of[i];
      if (wanted[i].revents & POLLIN) {
        char buffer[1024];
        ssize_t n = recv(stream.fd, buffer, sizeof buffer, 0);
        if (n > 0) stream.answer.append(buffer, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) stream.done = stream.closed = true;
      }
      if (stream.done || !(wanted[i].revents & POLLOUT)) continue;
      const char* data;
      size_t left;
      if (stream.sent < head.size()) {
        data = head.data() + stream.sent;
        left = head.size() - stream.sent;
      } else {
        data = filler.data();
        left = std::min(filler.size(), total - stream.sent);
      }
      if (left == 0) {
        stream.done = true;
        continue;
      }
      ssize_t n = send(stream.fd, data, left, MSG_NOSIGNAL);
      if (n > 0) stream.sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) stream.done = stream.closed = true;
      if (stream.sent >= total) stream.done = true;
    }
  }
}

void Run(const char* name, const std::string& head, size_t total) {
  std::string root = orba_bench::MakeBenchTree(std::string("hold-") + name);
  pid_t pid = -1;
  int port = 0;
  std::string token;
  if (!orba_bench::StartBenchHost(root, &pid, &port, &token)) {
    std::fprintf(stderr, "the host did not start\n");
    orba_bench::StopBenchHost(pid);
    orba_bench::RemoveBenchTree(root);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = orba_bench::ResidentKib(pid, 0);
  std::vector<Stream> streams;
  for (int i = 0; i < kConnections; ++i) {
    Stream stream;
    stream.fd = Connect(port);
    streams.push_back(stream);
  }
  const auto start = std::chrono::steady_clock::now();
  Push(&streams, head, total, 8);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The host reads what the kernel holds for it meanwhile; within its
  // 10 s request deadline.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long during = orba_bench::ResidentKib(pid, 0);
  int refused = 0, closed = 0;
  for (Stream& stream : streams) {
    if (stream.answer.compare(0, 12, "HTTP/1.1 401") == 0) ++refused;
    char byte;
    if (stream.closed || (stream.fd >= 0 && recv(stream.fd, &byte, 1, MSG_DONTWAIT) == 0))
      ++closed;
  }
  const long peak = PeakKib(pid);
  for (Stream& stream : streams)
    if (stream.fd >= 0) close(stream.fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = orba_bench::ResidentKib(pid, 0);
  // Settled: the smallest of the samples over the next 2.5 s, by when the
  // host's trimmer has seen it quiet.
  long settled = after;
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settled = std::min(settled, orba_bench::ResidentKib(pid, after));
  }
  std::printf("%-5s %d connections: host RSS %ld KiB before, %ld KiB while held (peak %ld KiB), "
              "%ld KiB 0.5 s after, %ld KiB settled (%.2fx of before); %d answered 401, "
              "%d closed by the host, pushed for %.1f s\n",
              name, kConnections, before, during, peak, after, settled,
              before > 0 ? static_cast<double>(settled) / before : 0.0, refused, closed, seconds);
  orba_bench::StopBenchHost(pid);
  orba_bench::RemoveBenchTree(root);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kConnections = std::atoi(argv[1]);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &files);
  const std::string call_head = "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(kBodyBytes) + "\r\n\r\n";
  Run("body", call_head, call_head.size() + kBodyBytes - 1);
  const std::string long_head = "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                                std::string(31 << 10, 'x');
  Run("head", long_head, long_head.size());
  return 0;
}
