#pragma once
#include <atomic>
#include <cstdint>

// Totals for the metrics page. Bumped on the relay path and under room locks,
// so they are relaxed atomics: nobody orders anything by them. They live
// beside the event feed and outlive a server rebuild.
struct TKivoxCounters {
  std::atomic<uint64_t> Joins{0};
  std::atomic<uint64_t> Leaves{0};
  std::atomic<uint64_t> Transmissions{0};
  std::atomic<uint64_t> AudioPackets{0};
  std::atomic<uint64_t> AudioBytes{0};
  std::atomic<uint64_t> RefusedUserLimit{0};
  std::atomic<uint64_t> RefusedCallsignInUse{0};
  std::atomic<uint64_t> RefusedBarred{0};
  std::atomic<uint64_t> DroppedAdmissionDeadline{0};
  std::atomic<uint64_t> RefusedAdmissionCap{0};
  std::atomic<uint64_t> DroppedSendLimit{0};
  std::atomic<uint64_t> AdminLoginFailures{0};
  std::atomic<uint64_t> AdminLockouts{0};          // lock-outs started
  std::atomic<uint64_t> AdminRefusedLockedOut{0};  // attempts refused during one
  std::atomic<uint64_t> AdminRefusedRateBound{0};  // attempts over PasswordChecksPerSecond
  std::atomic<uint64_t> RefusedCallsignRule{0};
  std::atomic<uint64_t> TalkTimeouts{0};
  std::atomic<uint64_t> ParrotPlaybacks{0};  // recordings whose playback started
  std::atomic<uint64_t> ParrotRefusals{0};   // talkers not recorded: every place taken

  // Any thread.
  static void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
    counter.fetch_add(by, std::memory_order_relaxed);
  }
  static uint64_t Read(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }
};
