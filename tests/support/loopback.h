// Loopback helpers of the tests and the benchmarks: a free port reserved for
// a server to come, a port held by a listener, a connection, and whether
// something accepts connections on a port. Header only, with no test
// framework, so that the benchmarks include it too.
#ifndef ORBA_TESTS_SUPPORT_LOOPBACK_H_
#define ORBA_TESTS_SUPPORT_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace orba_test {

// A loopback TCP port for a server that the caller starts later: free now,
// and reserved for the rest of this process's life, so that nothing can
// take it between its choice here and the server's bind. It lies below the
// kernel's ephemeral range, where no bind to port 0 and no connection's
// source port ever lands; other test and benchmark processes that choose
// here pass over it, as it is held by an abstract Unix socket of this
// process named after it (gone with the process, whatever ends it). The
// kernel's own choice, bound and released, is the fallback when that range
// is too small or full; its reservation still keeps other choosers off it.
inline int FreeLoopbackPort() {
  static std::mutex mutex;
  static std::vector<int> reservations;  // kept open on purpose until exit
  std::lock_guard<std::mutex> guard(mutex);
  auto bindable = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    sockaddr* any = reinterpret_cast<sockaddr*>(&address);
    bool bound = fd >= 0 && ::bind(fd, any, sizeof address) == 0 &&
                 ::getsockname(fd, any, &length) == 0;
    if (fd >= 0) ::close(fd);
    return bound ? static_cast<int>(ntohs(address.sin_port)) : 0;
  };
  auto reserve = [](int port) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "orba-test-port-" + std::to_string(port);
    // sun_path[0] 0: an abstract name, the whole of sun_path, zeros after
    // the name (as Node's net module binds one too, for the page's tests).
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  };
  int ephemeral_low = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(range, "%d", &ephemeral_low) != 1) ephemeral_low = 32768;
    std::fclose(range);
  }
  const int low = std::max(10000, ephemeral_low - 20000);
  if (ephemeral_low - low >= 1000) {
    std::mt19937 random(std::random_device{}());
    const int span = ephemeral_low - low;
    const int first = static_cast<int>(random() % static_cast<unsigned>(span));
    for (int step = 0; step < span; ++step) {
      const int port = low + (first + step) % span;
      const int reservation = reserve(port);
      if (reservation < 0) continue;  // another process's, or this one's already
      if (bindable(port) == port) {
        reservations.push_back(reservation);
        return port;
      }
      ::close(reservation);
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = bindable(0);
    const int reservation = port > 0 ? reserve(port) : -1;
    if (reservation >= 0) {
      reservations.push_back(reservation);
      return port;
    }
  }
  return bindable(0);
}

// A loopback port held by a listening socket of this process for the
// object's life, so that nothing else can listen on it; port() is 0 when no
// port could be had.
class HeldLoopbackPort {
 public:
  HeldLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~HeldLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A TCP connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when a connection to 127.0.0.1:port is accepted (and closed again).
inline bool AcceptsConnections(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace orba_test

#endif  // ORBA_TESTS_SUPPORT_LOOPBACK_H_
