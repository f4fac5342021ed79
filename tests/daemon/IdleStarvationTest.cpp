// Idle connections against the real kivoxd binary: sockets from one address
// or a few that try to take every admission place or every descriptor.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

long Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// A foreground daemon started with an open-file limit of 400, soft and hard
// (the daemon raises its soft limit to the hard one): its admission places
// over all addresses are 100.
DaemonOptions LimitedDaemon() {
  DaemonOptions options;
  options.Foreground = true;
  options.Binary = "/usr/bin/prlimit";
  options.Args = {"--nofile=400:400", KIVOXD_BINARY};
  return options;
}

// Regression: a connection that had sent its version message no longer
// counted against its address, so idle connections from one address took
// every descriptor of the daemon (held 30 s, a version message every 10 s)
// and no other address was served.
TEST(StarvationEndToEnd, IdleConnectionsThatSentAVersionFromOneAddressLeaveOthersServed) {
  if (kSanitized) GTEST_SKIP() << "a sanitized daemon cannot run out of descriptors";
  DaemonProcess daemon(LimitedDaemon());
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  std::vector<std::unique_ptr<TestClient>> idle;
  auto sayVersion = [&] {
    for (auto& client : idle) client->SendVersion(120);
  };
  for (int i = 0; i < 450; ++i) {
    idle.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(idle.back()->Connect(daemon.Port()));
  }
  sayVersion();
  TestClient other;
  other.SourceAddress = 0x7f000002;
  ASSERT_TRUE(other.Connect(daemon.Port()));
  ASSERT_TRUE(other.SendVersion(120));
  bool served = false;
  for (auto until = Clock::now() + std::chrono::seconds(15); !served && Clock::now() < until;) {
    served = other.NextOfType(MT_VERSION, 4000).has_value();
    sayVersion();
  }
  EXPECT_TRUE(served) << "another address was kept out";
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "Too many connections awaiting login - refused 127.0.0.1"));
  EXPECT_TRUE(daemon.Alive());
}

// Idle connections from a few addresses fill every place (a quarter of the
// open-file limit): a newcomer from another address is served, and the
// oldest connection of the address holding most makes room for it.
TEST(StarvationEndToEnd, IdleSocketsFromManyAddressesDoNotKeepANewAddressOut) {
  if (kSanitized) GTEST_SKIP() << "a sanitized daemon needs the descriptors this test takes away";
  DaemonProcess daemon(LimitedDaemon());
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  const long threadsBefore = Threads(daemon.Pid());
  std::vector<std::unique_ptr<TestClient>> idle;
  // 40 from 127.0.0.1, 20 from each of three others.
  for (uint32_t host = 1; host <= 4; ++host) {
    for (int i = 0; i < (host == 1 ? 40 : 20); ++i) {
      idle.push_back(std::make_unique<TestClient>());
      idle.back()->SourceAddress = 0x7f000000 + host;
      ASSERT_TRUE(idle.back()->Connect(daemon.Port()));
    }
    // Accepted in order: the oldest connections are the first ones.
    ASSERT_TRUE(WaitFor([&] { return Threads(daemon.Pid()) >= threadsBefore + long(idle.size()); },
                        10000));
  }
  TestClient newcomer;
  newcomer.SourceAddress = 0x7f000009;
  ASSERT_TRUE(newcomer.Connect(daemon.Port()));
  ASSERT_TRUE(newcomer.SendVersion(120));
  EXPECT_TRUE(newcomer.NextOfType(MT_VERSION, 5000)) << "a new address was kept out";
  EXPECT_TRUE(idle.front()->WaitClosed(5000)) << "the oldest of 127.0.0.1 kept its place";
  EXPECT_TRUE(daemon.WaitForLine(
      "xlog.txt", "Too many connections awaiting login - dropped the oldest from 127.0.0.1 for 127.0.0.9"));
  EXPECT_FALSE(daemon.WaitForLine("xlog.txt", "refused 127.0.0.9", 500));
}

}  // namespace
