/*
 * Builds the ring: its size is rounded up to a power of two, and each slot's sequence starts at
 * its own index.
 */
#include "server/KivoxLinkOutbox.h"

#include <bit>
#include <cassert>

TKivoxLinkOutbox::TKivoxLinkOutbox(size_t capacity)
    : mask_(std::bit_ceil(capacity) - 1), slots_(std::make_unique<TSlot[]>(mask_ + 1)) {
  assert(capacity >= 2);
  for (size_t i = 0; i <= mask_; ++i) slots_[i].Sequence.store(i, std::memory_order_relaxed);
}

