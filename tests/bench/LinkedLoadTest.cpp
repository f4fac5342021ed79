#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/LoadGenerator.h"
#include "tests/link/NatsBus.h"
#include "tests/support/DaemonProcess.h"

namespace {

// The benchmark's linked scenario in small: three real servers on a real
// nats-server, 2 rooms of 3 members on each, a talker per room on a
// different server, one second of talk. It proves the harness counts what
// the link delivers, so that a benchmark run that reports "exactly once"
// means it.
TEST(LinkedLoad, ReachesEveryMemberOnEveryServerExactlyOnce_Slow) {
  NatsNode bus;
  ASSERT_TRUE(bus.Start());
  std::vector<std::unique_ptr<DaemonProcess>> servers;
  std::vector<uint16_t> ports;
  std::vector<int> pids;
  for (int i = 1; i <= 3; ++i) {
    DaemonOptions options;
    options.Foreground = true;
    options.ConfLines = {"Http=off", "Link=" + bus.Url(), "LinkName=load-" + std::to_string(i)};
    servers.push_back(std::make_unique<DaemonProcess>(options));
    ASSERT_TRUE(servers.back()->Start()) << servers.back()->StartErr();
    ASSERT_TRUE(servers.back()->WaitForLine("xlog.txt", "Link: connected to the bus", 15000));
    ports.push_back(servers.back()->Port());
    pids.push_back(static_cast<int>(servers.back()->Pid()));
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    for (size_t j = 1; j <= servers.size(); ++j) {
      if (j == i + 1) continue;
      ASSERT_TRUE(servers[i]->WaitForLine("xlog.txt", "Link: linked server load-" + std::to_string(j) + " heard",
                                          15000));
    }
  }

  const bench::Scenario scenario{"linked", 18, 2, 8, 1.0, 0, true, 0};
  const bench::LoadResult result = bench::RunLoadGenerator(scenario, ports, pids, "kivoxd");

  EXPECT_EQ(result.admitted, 18u);
  EXPECT_EQ(result.completeLists, 18u);
  // Each talker's packets go to the 2 other members on its server and the 6 on the others.
  EXPECT_GT(result.localExpected, 0u);
  EXPECT_EQ(result.remoteExpected, 3 * result.localExpected);
  EXPECT_EQ(result.localReceived, result.localExpected);
  EXPECT_EQ(result.remoteReceived, result.remoteExpected);
  EXPECT_EQ(result.unique, result.expected);
  EXPECT_EQ(result.received, result.expected);
  EXPECT_EQ(result.duplicates, 0u);
  EXPECT_EQ(result.reordered, 0u);
  EXPECT_EQ(result.misrouted, 0u);
}

}  // namespace
