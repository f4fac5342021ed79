#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/KivoxEventFeed.h"
#include "web/KivoxHttpServer.h"

struct TKivoxStreamLimits {
  size_t MaxStreams = 64;
  size_t MaxStreamsPerAddress = 4;
  size_t Replay = 512;  // recent events kept for a reconnect's Last-Event-ID
  std::chrono::milliseconds Heartbeat{15000};
  std::chrono::milliseconds Tick{50};  // how often the watch thread looks
};

// The live event streams (server-sent events) of /api/v1/events. The plane
// takes one place on the feed; the watch thread moves its events into a
// bounded ring where each has an id ("<start>-<n>"), and every stream reads
// the ring from its own position. A stream with nothing to send is
// suspended, so it holds no thread; the watch thread polls the sockets of
// the suspended ones, so a peer that leaves frees its place at once, and
// wakes a stream when an event or its heartbeat is due. A stream that falls
// more than the ring behind is ended: it never slows the publisher.
class TKivoxEventStreams {
 public:
  // Main thread.
  TKivoxEventStreams(TKivoxEventFeed& feed, TKivoxStreamLimits limits, uint64_t epoch);
  ~TKivoxEventStreams();
  TKivoxEventStreams(const TKivoxEventStreams&) = delete;
  TKivoxEventStreams& operator=(const TKivoxEventStreams&) = delete;

  // An HTTP thread. A new stream (replaying from Last-Event-ID, or telling
  // the page to reset when those events are gone), or 503 over the caps.
  TKivoxHttpReply Open(const TKivoxHttpRequest& request);
  // The watch thread. Waits up to one tick for peers that leave, takes the
  // feed's new events and wakes the streams that have something to send.
  void Watch();
  // Main thread, before the HTTP server stops: every stream ends, none starts.
  void Stop();
  // Any thread.
  size_t Count();
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct TStream {
    MHD_Connection* Connection = nullptr;
    int Fd = -1;
    std::string Address;
    uint64_t Next = 0;     // the id of the next event it sends
    std::string Pending;   // bytes formatted, not yet taken by the socket
    bool Suspended = false;
    bool Gone = false;
    std::chrono::steady_clock::time_point LastWrite;
  };
  ssize_t Read(TStream& stream, char* buffer, size_t size);
  void End(const std::shared_ptr<TStream>& stream);
  void AddLocked(const std::string& kind, const std::string& data);
  std::string IdText(uint64_t id) const;

  TKivoxEventFeed& feed_;
  const TKivoxStreamLimits limits_;
  const uint64_t epoch_;
  const std::shared_ptr<TKivoxEventQueue> queue_;
  uint64_t queueDropped_ = 0;  // watch thread only
  std::mutex lock_;  // guards everything below; taken alone, or with libmicrohttpd's inside
  std::deque<std::string> ring_;  // formatted events, ids first_ to next_ - 1
  uint64_t first_ = 1;
  uint64_t next_ = 1;
  std::vector<std::shared_ptr<TStream>> streams_;
  std::map<std::string, size_t> perAddress_;
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
};
