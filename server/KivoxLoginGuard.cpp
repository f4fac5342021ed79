#include "server/KivoxLoginGuard.h"

#include <algorithm>
#include <cassert>

TKivoxLoginGuard::TKivoxLoginGuard(int32_t maxFailures, TClock::duration lockout,
                                   int32_t checksPerSecond, size_t capacity,
                                   size_t lockoutCapacity)
    : maxFailures_(maxFailures),
      lockout_(lockout),
      checksPerSecond_(checksPerSecond),
      capacity_(capacity),
      lockoutCapacity_(lockoutCapacity) {
  assert(maxFailures_ > 0 && checksPerSecond_ > 0 && capacity_ > 0 && lockoutCapacity_ > 0);
}

void TKivoxLoginGuard::EraseLocked(std::unordered_map<std::string, TEntry>::iterator entry) {
  (entry->second.Locked ? lockouts_ : recency_).erase(entry->second.Position);
  entries_.erase(entry);
}

// Lock-outs all last as long, so the list in order of their start is also
// in order of their end, and the ended ones are at its front.
void TKivoxLoginGuard::ExpireLocked(TClock::time_point now) {
  while (!lockouts_.empty()) {
    const auto found = entries_.find(lockouts_.front());
    assert(found != entries_.end());
    if (now < found->second.LockedUntil) return;
    // A new count starts after the lock-out, so that one more wrong
    // password then does not lock the address out again at once.
    EraseLocked(found);
  }
}

bool TKivoxLoginGuard::TakeCheckLocked(TClock::time_point now, bool& firstOfBurst) {
  const double depth = checksPerSecond_;
  if (!bucketStarted_) {
    bucketStarted_ = true;
    checks_ = depth;
    refilledAt_ = now;
  } else if (now > refilledAt_) {
    checks_ = std::min(depth, checks_ + std::chrono::duration<double>(now - refilledAt_).count() *
                                            checksPerSecond_);
    refilledAt_ = now;
  }
  // A burst ends once the bound has gone unused long enough to fill again.
  if (checks_ >= depth) throttling_ = false;
  if (checks_ >= 1) {
    checks_ -= 1;
    return true;
  }
  firstOfBurst = !throttling_;
  throttling_ = true;
  return false;
}

TKivoxLoginGuard::TAttempt TKivoxLoginGuard::Attempt(const std::string& address,
                                                     TClock::time_point now) {
  std::lock_guard guard(lock_);
  ExpireLocked(now);
  TAttempt attempt;
  auto found = entries_.find(address);
  if (found != entries_.end() && found->second.Locked) {
    attempt.Verdict = TVerdict::LockedOut;
    return attempt;
  }
  // Failures counted in the address's current window, this attempt's not yet.
  int32_t counted = 0;
  if (found != entries_.end() && now - found->second.WindowStart < lockout_)
    counted = found->second.Failures;
  const bool startsLockout = counted + 1 >= maxFailures_;
  if ((startsLockout && lockouts_.size() >= lockoutCapacity_) ||
      !TakeCheckLocked(now, attempt.FirstOfBurst)) {
    attempt.Verdict = TVerdict::Throttled;
    return attempt;
  }
  if (found == entries_.end()) {
    if (recency_.size() >= capacity_) EraseLocked(entries_.find(recency_.back()));
    recency_.push_front(address);
    found = entries_.emplace(address, TEntry{}).first;
    found->second.Position = recency_.begin();
    found->second.WindowStart = now;
  } else {
    recency_.splice(recency_.begin(), recency_, found->second.Position);
  }
  TEntry& entry = found->second;
  if (now - entry.WindowStart >= lockout_) {
    entry.Failures = 0;
    entry.WindowStart = now;
  }
  ++entry.Failures;
  if (!startsLockout) return attempt;
  entry.Locked = true;
  entry.LockedUntil = now + lockout_;
  lockouts_.splice(lockouts_.end(), recency_, entry.Position);
  attempt.StartsLockout = true;
  return attempt;
}

bool TKivoxLoginGuard::LockedOut(const std::string& address, TClock::time_point now) {
  std::lock_guard guard(lock_);
  const auto found = entries_.find(address);
  return found != entries_.end() && found->second.Locked && now < found->second.LockedUntil;
}

void TKivoxLoginGuard::Succeeded(const std::string& address) {
  std::lock_guard guard(lock_);
  const auto found = entries_.find(address);
  if (found != entries_.end()) EraseLocked(found);
}

size_t TKivoxLoginGuard::Tracked() {
  std::lock_guard guard(lock_);
  return entries_.size();
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // Every byte of the longer text is visited; the length difference counts
  // as a mismatch of its own.
  const size_t length = std::max(a.size(), b.size());
  volatile uint8_t difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t x = i < a.size() ? static_cast<uint8_t>(a[i]) : 0;
    const uint8_t y = i < b.size() ? static_cast<uint8_t>(b[i]) : 0;
    difference = difference | static_cast<uint8_t>(x ^ y);
  }
  return difference == 0;
}
