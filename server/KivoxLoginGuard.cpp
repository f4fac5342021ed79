#include "server/KivoxLoginGuard.h"

#include <algorithm>
#include <cassert>

TKivoxLoginGuard::TKivoxLoginGuard(int32_t maxFailures, TClock::duration lockout, size_t capacity)
    : maxFailures_(maxFailures), lockout_(lockout), capacity_(capacity) {
  assert(maxFailures_ > 0 && capacity_ > 0);
}

TKivoxLoginGuard::TEntry& TKivoxLoginGuard::Touch(const std::string& address,
                                                  TClock::time_point now) {
  auto found = entries_.find(address);
  if (found != entries_.end()) {
    recency_.splice(recency_.begin(), recency_, found->second.Recency);
    return found->second;
  }
  if (entries_.size() >= capacity_) {
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(address);
  TEntry& entry = entries_[address];
  entry.Recency = recency_.begin();
  entry.WindowStart = now;
  entry.LockedUntil = now;
  return entry;
}

bool TKivoxLoginGuard::LockedOut(const std::string& address, TClock::time_point now) {
  std::lock_guard guard(lock_);
  const auto found = entries_.find(address);
  return found != entries_.end() && now < found->second.LockedUntil;
}

bool TKivoxLoginGuard::Failed(const std::string& address, TClock::time_point now) {
  std::lock_guard guard(lock_);
  TEntry& entry = Touch(address, now);
  if (now - entry.WindowStart >= lockout_) {
    entry.Failures = 0;
    entry.WindowStart = now;
  }
  if (++entry.Failures < maxFailures_) return false;
  // A new count starts after the lock-out, so that one more wrong password
  // then does not lock the address out again at once.
  entry.Failures = 0;
  entry.LockedUntil = now + lockout_;
  entry.WindowStart = entry.LockedUntil;
  return true;
}

void TKivoxLoginGuard::Succeeded(const std::string& address) {
  std::lock_guard guard(lock_);
  const auto found = entries_.find(address);
  if (found == entries_.end()) return;
  recency_.erase(found->second.Recency);
  entries_.erase(found);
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
