#pragma once
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

// Administrator password checks: counted per source address, and bounded
// over all addresses.
//
// Per address: after maxFailures checks within one lock-out time that were
// not right, the address is locked out for that time: its attempts are
// refused before the password is looked at. A check is counted when it is
// granted, before the comparison, so that a burst of simultaneous attempts
// gets no more comparisons than the limit. A lock-out is kept until it ends,
// however many other addresses come by; addresses with a count but no
// lock-out are kept in least-recently-used order and the oldest forgotten
// beyond the capacity, so a flood of source addresses costs bounded memory.
//
// Over all addresses: at most checksPerSecond comparisons a second (a bucket
// that holds one second's worth), so that guessing from many addresses gains
// nothing over guessing from one. An attempt beyond the bound is refused
// before the password is looked at, and is not counted against its address.
class TKivoxLoginGuard {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr size_t DefaultCapacity = 4096;
  // Live lock-outs kept at most. The server-wide bound makes this many
  // unreachable with sane settings (20 a second locking out every 5 guesses
  // for 15 minutes keeps 3,600); past it an attempt that would start one
  // more is refused like one over the bound, rather than forgetting one.
  static constexpr size_t DefaultLockoutCapacity = 65536;

  enum class TVerdict {
    Compare,    // compare the password; it counts as wrong until Succeeded
    LockedOut,  // the address is locked out
    Throttled,  // over the server-wide bound
  };
  struct TAttempt {
    TVerdict Verdict = TVerdict::Compare;
    // Compare: this attempt's count started the lock-out (logged once, when
    // the password turns out wrong).
    bool StartsLockout = false;
    // Throttled: the first refusal since the bound was last idle, so that a
    // burst of refusals is logged once.
    bool FirstOfBurst = false;
  };

  TKivoxLoginGuard(int32_t maxFailures, TClock::duration lockout, int32_t checksPerSecond,
                   size_t capacity = DefaultCapacity,
                   size_t lockoutCapacity = DefaultLockoutCapacity);

  // Any thread; guard lock only. Decides whether this attempt's password may
  // be compared and, in the same step, counts it.
  TAttempt Attempt(const std::string& address, TClock::time_point now = TClock::now());
  // Any thread; guard lock only. A right password forgets the address's count.
  void Succeeded(const std::string& address);
  // Any thread; guard lock only. True while the address is locked out.
  bool LockedOut(const std::string& address, TClock::time_point now = TClock::now());
  // Any thread; guard lock only. Addresses with a count or a lock-out.
  size_t Tracked();
  int32_t MaxFailures() const { return maxFailures_; }
  int32_t ChecksPerSecond() const { return checksPerSecond_; }

 private:
  struct TEntry {
    std::list<std::string>::iterator Position;  // in recency_ or in lockouts_
    bool Locked = false;
    int32_t Failures = 0;
    TClock::time_point WindowStart;
    TClock::time_point LockedUntil;
  };
  // Guard lock held. Forgets lock-outs that have ended.
  void ExpireLocked(TClock::time_point now);
  // Guard lock held. True when a check may start now, and takes it.
  bool TakeCheckLocked(TClock::time_point now, bool& firstOfBurst);
  void EraseLocked(std::unordered_map<std::string, TEntry>::iterator entry);

  const int32_t maxFailures_;
  const TClock::duration lockout_;
  const int32_t checksPerSecond_;
  const size_t capacity_;
  const size_t lockoutCapacity_;
  // guards everything below; a leaf
  std::mutex lock_;
  std::list<std::string> recency_;   // addresses counted, not locked out; most recent first
  std::list<std::string> lockouts_;  // locked-out addresses, by the end of their lock-out
  std::unordered_map<std::string, TEntry> entries_;
  double checks_ = 0;  // checks the bucket holds now
  bool bucketStarted_ = false;
  bool throttling_ = false;  // a refused burst has not ended yet
  TClock::time_point refilledAt_;
};

// Any thread. Compares without an early exit, so that the time taken tells
// nothing about how much of a guess was right.
bool ConstantTimeEquals(const std::string& a, const std::string& b);
