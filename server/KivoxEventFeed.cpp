/*
 * Fans room events out to bounded per-consumer queues. Publish runs under a room lock, takes the
 * feed lock, then pushes a copy into each subscribed queue without ever waiting. A consumer drains
 * its own queue with Take, and Close wakes it and refuses later events.
 */
#include "server/KivoxEventFeed.h"

#include <algorithm>

bool TKivoxEventQueue::Push(const TKivoxEvent& event) {
  {
    std::lock_guard guard(lock_);
    // A closed or full queue drops the event and counts it instead of waiting; for example, with
    // capacity 2 and two events queued, a third push answers false.
    if (closed_ || events_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    events_.push_back(event);
  }
  // Notified after the lock is released, so the woken consumer need not block on it.
  ready_.notify_one();
  return true;
}

std::vector<TKivoxEvent> TKivoxEventQueue::Take(std::chrono::milliseconds wait) {
  std::unique_lock guard(lock_);
  // After the wait runs out with nothing queued, an empty vector is returned; Close also ends the
  // wait.
  ready_.wait_for(guard, wait, [&] { return closed_ || !events_.empty(); });
  std::vector<TKivoxEvent> taken(std::make_move_iterator(events_.begin()),
                                 std::make_move_iterator(events_.end()));
  events_.clear();
  return taken;
}

void TKivoxEventQueue::Close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool TKivoxEventQueue::Closed() {
  std::lock_guard guard(lock_);
  return closed_;
}

std::shared_ptr<TKivoxEventQueue> TKivoxEventFeed::Subscribe(size_t capacity) {
  auto queue = std::make_shared<TKivoxEventQueue>(capacity);
  std::lock_guard guard(lock_);
  queues_.push_back(queue);
  return queue;
}

void TKivoxEventFeed::Unsubscribe(const std::shared_ptr<TKivoxEventQueue>& queue) {
  std::lock_guard guard(lock_);
  queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
}

size_t TKivoxEventFeed::Subscribers() {
  std::lock_guard guard(lock_);
  return queues_.size();
}

void TKivoxEventFeed::Publish(const TKivoxEvent& event) {
  std::lock_guard guard(lock_);
  // Each queue's answer is ignored, so one full queue does not keep the others from receiving.
  for (const auto& queue : queues_) queue->Push(event);
}

const char* EventKindName(TKivoxEventKind kind) {
  switch (kind) {
    case TKivoxEventKind::Join: return "join";
    case TKivoxEventKind::Leave: return "leave";
    case TKivoxEventKind::TxStart: return "txstart";
    case TKivoxEventKind::TxEnd: return "txend";
  }
  // Reached only for a value outside the four named kinds.
  return "";
}
