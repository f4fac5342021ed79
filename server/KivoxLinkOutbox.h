#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

// What rooms hand to the link's publisher: a bounded ring of preallocated
// frames, filled by any number of relay and room threads and emptied by one
// publisher. A producer never waits and never allocates: when the ring is
// full the frame is dropped and counted, so that a slow or lost bus costs
// packets, never a relay thread's time.
class TKivoxLinkOutbox {
 public:
  // Room and call sign at most 255 bytes, a location at most 255, a packet
  // at most 255: the largest body fits with room to spare.
  static constexpr size_t FrameBytes = 1100;
  struct TFrame {
    uint16_t Size = 0;
    uint8_t Body[FrameBytes];
  };

  explicit TKivoxLinkOutbox(size_t capacity = 2048);

  // Any thread; never waits. write fills the frame and answers its size (0:
  // nothing to send). False when the ring was full (counted) or write
  // answered 0.
  template <typename TWrite>
  bool Push(TWrite&& write) {
    return PushWithin(mask_ + 1, std::forward<TWrite>(write));
  }
  // Any thread; never waits. As Push, for audio and silence: they may fill
  // the ring only up to AudioLimit(), so that when the bus falls behind the
  // joins, leaves and turns still find room and audio is what is lost.
  template <typename TWrite>
  bool PushAudio(TWrite&& write) {
    return PushWithin(AudioLimit(), std::forward<TWrite>(write));
  }
  size_t AudioLimit() const { return (mask_ + 1) / 4 * 3; }
  size_t Capacity() const { return mask_ + 1; }

  // Publisher thread only. Calls use(frame) for the oldest frame if there is
  // one (an empty frame is skipped) and answers whether there was one.
  template <typename TUse>
  bool Pop(TUse&& use) {
    TSlot& slot = slots_[head_ & mask_];
    if (slot.Sequence.load(std::memory_order_acquire) != head_ + 1) return false;
    if (slot.Frame.Size != 0) use(static_cast<const TFrame&>(slot.Frame));
    slot.Sequence.store(head_ + mask_ + 1, std::memory_order_release);
    ++head_;
    headSeen_.store(head_, std::memory_order_release);
    return true;
  }

 private:
  // Takes a slot while fewer than limit frames wait.
  template <typename TWrite>
  bool PushWithin(size_t limit, TWrite&& write) {
    size_t position = tail_.load(std::memory_order_relaxed);
    for (;;) {
      TSlot& slot = slots_[position & mask_];
      const size_t sequence = slot.Sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(position);
      if (diff == 0) {
        // The publisher's progress may be seen late: that only refuses early.
        // It may also be seen ahead of a position read before others pushed
        // and the publisher took their frames; the difference is then
        // negative, and the exchange below fails and reads the tail again.
        const auto waiting = static_cast<std::ptrdiff_t>(
            position - headSeen_.load(std::memory_order_acquire));
        if (waiting >= static_cast<std::ptrdiff_t>(limit)) {
          full_.fetch_add(1, std::memory_order_relaxed);
          return false;
        }
        if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        full_.fetch_add(1, std::memory_order_relaxed);
        return false;
      } else {
        position = tail_.load(std::memory_order_relaxed);
      }
    }
    TSlot& slot = slots_[position & mask_];
    slot.Frame.Size = static_cast<uint16_t>(write(slot.Frame.Body, FrameBytes));
    slot.Sequence.store(position + 1, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
    return slot.Frame.Size != 0;
  }

 public:
  // Publisher thread: the mark to wait on, taken before the ring is emptied,
  // so that a frame pushed after it ends the wait at once.
  uint32_t Mark() const { return signal_.load(std::memory_order_acquire); }
  // Publisher thread: sleeps until a push or a Wake after mark.
  void Wait(uint32_t mark) const { signal_.wait(mark, std::memory_order_acquire); }
  // Any thread: wakes the publisher (stop, a heartbeat due).
  void Wake() {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
  }

  // Any thread: frames refused because the ring was full.
  uint64_t Full() const { return full_.load(std::memory_order_relaxed); }

 private:
  struct TSlot {
    std::atomic<size_t> Sequence{0};
    TFrame Frame;
  };
  const size_t mask_;
  std::unique_ptr<TSlot[]> slots_;
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) size_t head_ = 0;  // publisher's own
  alignas(64) std::atomic<size_t> headSeen_{0};  // head_, for the producers to read
  alignas(64) std::atomic<uint32_t> signal_{0};  // bumped by every push and wake
  std::atomic<uint64_t> full_{0};
};
