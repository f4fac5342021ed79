#include "net/TickCount.h"

#include <sys/time.h>

uint32_t TickCount() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // Unsigned arithmetic: the wrap at 32 bits is intended.
  return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec / 1000);
}
