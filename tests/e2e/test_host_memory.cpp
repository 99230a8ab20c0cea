// The host gives a burst of big lists back: once they are answered and the
// host is quiet, its resident size falls back to about what one list left
// (the files' kept copies), whichever workers the lists ran on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.h"
#include "support/sanitized.h"

namespace {

using orba_test::HostTest;

using orba_test::kSanitized;

constexpr int kAccounts = 20000;
constexpr int kClients = 8;

long StatusKib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

class HostMemoryBurstTest : public HostTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::string users, accounts;
    for (int i = 0; i < kAccounts; ++i) {
      const std::string uid = std::to_string(10000 + i);
      users += "user" + std::to_string(i) + ":" + uid + ":local:Backup user number " +
               std::to_string(i) + "\n";
      // The store's line shape (a password enciphered and encoded); a list
      // never deciphers it.
      accounts += uid + ":" + std::string(76, static_cast<char>('A' + i % 26)) + "==\n";
    }
    orba_test::WriteFile("etc/orba/users", users);
    orba_test::WriteFile("usr/orba/etc/rsyncd.account", accounts, 0600);
    StartHost();
  }

  // The resident size's smallest sample over `seconds`.
  long SettledKib(double seconds) {
    long least = StatusKib(host_.pid, "VmRSS:");
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      least = std::min(least, StatusKib(host_.pid, "VmRSS:"));
    }
    return least;
  }

  using Answer = orba_test::Answer;

  // Lists on a connection of its own; true when each answer held every account.
  bool List(int times) {
    httplib::Client client = Client();
    for (int i = 0; i < times; ++i) {
      Answer answer = orba_test::ToAnswer(client.Post(
          "/webapi", Auth(), R"({"api":"ORBA.Core.FileServ.Rsync.Account","version":1,"method":"list"})",
          "application/json"));
      if (!answer.Ok() || answer.body["data"]["account_list"].size() != kAccounts) return false;
    }
    return true;
  }
};

TEST_F(HostMemoryBurstTest, ABurstOfBigListsIsGivenBack) {
  ASSERT_TRUE(List(1));
  const long one_list = SettledKib(1.0);

  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] { failed += List(2) ? 0 : 1; });
  for (auto& client : clients) client.join();
  ASSERT_EQ(failed.load(), 0);
  // The burst itself runs under the sanitizers too (the host's threads
  // building, sending and freeing big answers at once); its figures do not.
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
  const long peak = StatusKib(host_.pid, "VmHWM:");
  // Each list in flight holds a tree of about 10 MB.
  ASSERT_GT(peak - one_list, 20 * 1024) << "the burst made too little to tell";

  // Generous bounds, not a timing: the host trims once it has been quiet for
  // a quarter of a second. The allocator's defaults kept most of the peak.
  const long bound = one_list + (peak - one_list) / 5;
  long settled = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    settled = SettledKib(0.5);
  } while (settled > bound && std::chrono::steady_clock::now() < until);
  EXPECT_LE(settled, bound) << "after one list " << one_list << " KiB, peak " << peak
                            << " KiB, settled " << settled << " KiB";
}

}  // namespace
