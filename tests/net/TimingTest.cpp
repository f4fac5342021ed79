/*
 * Checks the timing helpers: SleepUnlessStopped answers false when a stop request cuts its sleep
 * short and true when it runs out, and TickCount counts milliseconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/StopSleep.h"
#include "net/TickCount.h"

namespace {

using namespace std::chrono_literals;

TEST(StopSleep, SleepEndsEarlyAndAnswersFalseWhenStopped) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // A 30 s sleep stopped after 20 ms must end in well under 10 s.
  EXPECT_FALSE(SleepUnlessStopped(source.get_token(), 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(StopSleep, FullSleepAnswersTrue) {
  std::stop_source source;
  EXPECT_TRUE(SleepUnlessStopped(source.get_token(), 10ms));
}

TEST(TickCount, AdvancesInMilliseconds) {
  uint32_t before = TickCount();
  std::this_thread::sleep_for(50ms);
  uint32_t elapsed = TickCount() - before;
  // The lower bound leaves 5 ms for tick rounding; the upper bound only catches a wrong unit.
  EXPECT_GE(elapsed, 45u);
  EXPECT_LT(elapsed, 5000u);
}

}  // namespace
