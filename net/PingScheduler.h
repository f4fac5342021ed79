#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/IdTCPConnection.h"
#include "net/KivoxTiming.h"

class TIdPeerThread;

// One thread that writes the ping byte 12 to every session that asked for
// pings, each PingSlices x PingSliceMs after its last one, stamping the
// session's PingSentAt under its SessionLock before every try to write it;
// admin sessions are skipped. Due times sit in a heap, so an idle server with ten thousand
// sessions wakes this thread only when a ping is due.
//
// A ping never blocks the thread: it is written only when the session's write
// lock is free and its socket takes the byte at once, else it is tried again
// shortly; a ping that cannot go out within SendTimeoutMs closes the
// connection, as a blocked send would have. The thread also moves on the
// queues that room writes leave for members that read slowly (see
// TIdTCPConnection::WriteOrDrop): the connection tells it when a queue
// starts, and it visits that session every few milliseconds until the queue
// is empty.
//
// Locks: the scheduler lock is a leaf for callers (Add, Remove and
// QueueStarted take nothing inside it; QueueStarted is called under a
// connection's write lock). The thread takes a SessionLock and a
// connection's write lock only with the scheduler lock released, so Add may
// be called under a SessionLock; Remove waits for a ping under way, so never
// call it with a SessionLock held.
class TPingScheduler final : public TQueueWatcher {
 public:
  explicit TPingScheduler(const TKivoxTiming& timing);
  ~TPingScheduler();  // stops
  TPingScheduler(const TPingScheduler&) = delete;
  TPingScheduler& operator=(const TPingScheduler&) = delete;

  // Any thread. Schedules pings for the session, the first one at once;
  // answers the ticket that Remove takes.
  uint64_t Add(TIdPeerThread& peer);
  // Any thread but the scheduler's, without a SessionLock held. Forgets the
  // ticket; once it returns, no ping for it is being written or will be.
  void Remove(uint64_t ticket);
  // Any thread, under the connection's write lock: a queue started on this
  // ticket's connection; it is visited within a retry interval.
  void QueueStarted(uint64_t ticket) override;
  // Owner. Stops and joins the thread; later tickets are never pinged.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct TDue {
    Clock::time_point At;
    uint64_t Ticket;
    bool operator>(const TDue& other) const { return At > other.At; }
  };
  struct TEntry {
    TIdPeerThread* Peer;
    Clock::time_point NextPing;  // when the next ping is due
    Clock::time_point FirstTry;  // of the ping not yet out; epoch when none
    // When its live heap entry is due; other heap entries of the ticket are
    // stale and skipped. max() while the thread is visiting it.
    Clock::time_point Due;
  };
  // poIdle: next visit at NextPing; poRetry: soon; poEnd: forget the session.
  enum TOutcome { poIdle, poRetry, poEnd };

  void Execute(std::stop_token token);
  // Scheduler thread, without the scheduler lock.
  TOutcome Ping(TEntry& entry, Clock::time_point now);

  const TKivoxTiming timing_;
  const std::chrono::milliseconds period_;
  std::mutex lock_;  // guards everything below
  std::condition_variable_any wake_;
  std::priority_queue<TDue, std::vector<TDue>, std::greater<>> due_;
  std::unordered_map<uint64_t, TEntry> entries_;
  uint64_t nextTicket_ = 1;
  uint64_t inFlight_ = 0;  // the ticket being pinged, 0 when none
  std::condition_variable_any landed_;
  std::jthread thread_;
};
