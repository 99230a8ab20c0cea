// The free loopback ports that tests and benchmarks give the servers they
// start: processes that choose at the same time never get the same port,
// and neither does the kernel, for a bind to port 0 or a connection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>

#include "support/loopback.h"

namespace {

const int kPorts = 400;

int EphemeralLow() {
  int low = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(range, "%d", &low) != 1) low = 32768;
    std::fclose(range);
  }
  return low;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

TEST(FreeLoopbackPortTest, TwoProcessesChoosingAtOnceNeverShareAPort) {
  int ports_pipe[2], release_pipe[2];
  ASSERT_EQ(::pipe(ports_pipe), 0);
  ASSERT_EQ(::pipe(release_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Chooses its ports, then keeps them (lives) until the parent has chosen.
    ::close(ports_pipe[0]);
    ::close(release_pipe[1]);
    std::vector<int> mine;
    for (int i = 0; i < kPorts; ++i) mine.push_back(orba_test::FreeLoopbackPort());
    const size_t bytes = mine.size() * sizeof(int);
    if (::write(ports_pipe[1], mine.data(), bytes) != static_cast<ssize_t>(bytes)) ::_exit(1);
    char byte;
    (void)!::read(release_pipe[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ports_pipe[1]);
  ::close(release_pipe[0]);
  std::vector<int> theirs(kPorts);
  const bool read = ReadAll(ports_pipe[0], theirs.data(), theirs.size() * sizeof(int));
  std::vector<int> ours;
  for (int i = 0; i < kPorts; ++i) ours.push_back(orba_test::FreeLoopbackPort());
  // Each is free for its server, and the server's bind takes it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(ours.back()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_TRUE(orba_test::AcceptsConnections(ours.back()));
  ::close(listener);
  ::close(release_pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<int> seen;
  const int ephemeral_low = EphemeralLow();
  for (const std::vector<int>* ports : {&theirs, &ours}) {
    for (int port : *ports) {
      EXPECT_GT(port, 1023);
      EXPECT_TRUE(seen.insert(port).second) << "port " << port << " was given twice";
      // Below the kernel's own range, where it never chooses.
      if (ephemeral_low > 11000) {
        EXPECT_LT(port, ephemeral_low);
      }
    }
  }
}

}  // namespace
