#pragma once
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

// Wrong administrator passwords counted per source address. After
// maxFailures within one lock-out time, the address is locked out for that
// time: its attempts are refused before the password is looked at, so that
// guessing gains nothing from reconnecting faster. Addresses are kept in
// least-recently-used order and the oldest dropped beyond the capacity, so a
// flood of source addresses costs bounded memory (and at worst forgets an
// old count, never locks anyone else out).
class TKivoxLoginGuard {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr size_t DefaultCapacity = 4096;

  TKivoxLoginGuard(int32_t maxFailures, TClock::duration lockout,
                   size_t capacity = DefaultCapacity);

  // Any thread; guard lock only. True while the address is locked out.
  bool LockedOut(const std::string& address, TClock::time_point now = TClock::now());
  // Any thread; guard lock only. Counts a wrong password; true when it is the
  // one that starts a lock-out.
  bool Failed(const std::string& address, TClock::time_point now = TClock::now());
  // Any thread; guard lock only. A right password forgets the address's count.
  void Succeeded(const std::string& address);
  // Any thread; guard lock only.
  size_t Tracked();
  int32_t MaxFailures() const { return maxFailures_; }

 private:
  struct TEntry {
    std::list<std::string>::iterator Recency;
    int32_t Failures = 0;
    TClock::time_point WindowStart;
    TClock::time_point LockedUntil;
  };
  TEntry& Touch(const std::string& address, TClock::time_point now);

  const int32_t maxFailures_;
  const TClock::duration lockout_;
  const size_t capacity_;
  std::mutex lock_;                      // guards recency_ and entries_; a leaf
  std::list<std::string> recency_;       // most recently used first
  std::unordered_map<std::string, TEntry> entries_;
};

// Any thread. Compares without an early exit, so that the time taken tells
// nothing about how much of a guess was right.
bool ConstantTimeEquals(const std::string& a, const std::string& b);
