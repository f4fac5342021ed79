#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Room events as the read-only plane sees them: a copy of what was queued for
// the directory, with a wall-clock time stamp. No client ID, no address.
enum class TKivoxEventKind : uint8_t { Join, Leave, TxStart, TxEnd };

struct TKivoxEvent {
  TKivoxEventKind Kind = TKivoxEventKind::Join;
  std::chrono::system_clock::time_point Time;
  std::string Room;
  std::string Callsign;
  std::string Location;
  int32_t ClientVersion = 0;
  // The linked server the event happened on; empty for this server.
  std::string Server;
};

// One consumer's bounded queue. A full queue drops the new event and counts
// it: the publisher holds a room lock and must never wait for a reader.
class TKivoxEventQueue {
 public:
  explicit TKivoxEventQueue(size_t capacity) : capacity_(capacity) {}

  // Any thread; queue lock only. False when the event was dropped.
  bool Push(const TKivoxEvent& event);
  // Consumer thread. Waits up to wait for at least one event (or Close) and
  // takes every queued one.
  std::vector<TKivoxEvent> Take(std::chrono::milliseconds wait);
  // Any thread. Wakes the consumer; later pushes are dropped.
  void Close();
  // Any thread.
  bool Closed();
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const size_t capacity_;
  std::mutex lock_;  // guards events_ and closed_; a leaf
  std::condition_variable ready_;
  std::deque<TKivoxEvent> events_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

// The fan-out of room events to the plane's consumers (the history writer,
// each live subscriber). It outlives server rebuilds, so that a reload does
// not cut the subscribers off.
class TKivoxEventFeed {
 public:
  // Any thread; feed lock only.
  std::shared_ptr<TKivoxEventQueue> Subscribe(size_t capacity);
  void Unsubscribe(const std::shared_ptr<TKivoxEventQueue>& queue);
  size_t Subscribers();
  // Called under the room lock of the event's room: takes the feed lock,
  // then each queue's lock, and never waits for a consumer.
  void Publish(const TKivoxEvent& event);

 private:
  std::mutex lock_;  // guards queues_; only queue locks are taken inside it
  std::vector<std::shared_ptr<TKivoxEventQueue>> queues_;
};

// Any thread. "join", "leave", "txstart", "txend".
const char* EventKindName(TKivoxEventKind kind);
