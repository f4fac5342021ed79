#include "net/StopSleep.h"

#include <condition_variable>
#include <mutex>

bool SleepUnlessStopped(std::stop_token token, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  // Nothing notifies but the stop request, so the predicate only guards
  // against spurious wake-ups.
  wakeup.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}
