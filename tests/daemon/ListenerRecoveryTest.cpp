// The listener of the real kivoxd binary when accepting fails: the daemon is
// starved of file descriptors from outside (prlimit on its process), then
// given them back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

// The lowest descriptor number the process does not use: with its open-file
// limit set there, every further open fails with EMFILE.
rlim_t LowestFreeDescriptor(pid_t pid) {
  std::set<rlim_t> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.insert(std::stoul(entry.path().filename().string()));
  rlim_t free = 0;
  while (used.count(free)) ++free;
  return free;
}

size_t CountLines(const DaemonProcess& daemon, const std::string& name, const std::string& part) {
  size_t count = 0;
  for (const auto& line : daemon.Lines(name)) count += line.find(part) != std::string::npos;
  return count;
}

TEST(ListenerRecoveryTest, ListenerThatRunsOutOfDescriptorsAcceptsAgainOnceTheyAreFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors for their own checks (the
  // undefined-behaviour checker probes memory through a pipe) and end the
  // process when they cannot: starving a sanitized daemon tests the runtime.
  GTEST_SKIP() << "a sanitized daemon cannot run out of descriptors";
#endif
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut();
  const pid_t pid = daemon.Pid();
  rlimit original{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit starved = original;
  starved.rlim_cur = LowestFreeDescriptor(pid);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &starved, nullptr), 0);

  // Two clients in one burst of failures: the connections wait in the
  // listen queue, and the failure is logged once, not once per attempt.
  TestClient early, second;
  ASSERT_TRUE(early.Connect(daemon.Port()));
  ASSERT_TRUE(early.SendVersion(120));
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "Listen exception"));
  ASSERT_TRUE(second.Connect(daemon.Port()));
  ASSERT_TRUE(second.SendVersion(120));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(CountLines(daemon, "xlog.txt", "Listen exception"), 1u);
  EXPECT_FALSE(early.NextOfType(MT_VERSION, 200)) << "accepted although starved";

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  EXPECT_TRUE(early.NextOfType(MT_VERSION, 10000)) << "the listener gave up";
  EXPECT_TRUE(second.NextOfType(MT_VERSION, 10000));
  TestClient late;
  ASSERT_TRUE(late.Connect(daemon.Port()));
  ASSERT_TRUE(late.SendVersion(120));
  EXPECT_TRUE(late.NextOfType(MT_VERSION, 10000));
  EXPECT_TRUE(daemon.Alive());
}

}  // namespace
