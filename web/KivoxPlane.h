#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/KivoxHistory.h"
#include "server/KivoxCounters.h"
#include "server/KivoxEventFeed.h"
#include "server/KivoxSettings.h"
#include "server/KivoxStatus.h"

class TKivox;
namespace httplib {
class Server;
}

// Bounds of the HTTP side; a hostile client meets these, never a lock the
// voice service needs.
struct TKivoxPlaneLimits {
  size_t RequestWorkers = 8;     // threads for plain requests
  size_t MaxSubscribers = 64;    // live event streams, each holding a thread
  size_t MaxConnections = 256;   // connections held at once, queued ones included
  int ReadTimeoutSeconds = 5;    // a whole request line and headers
  int WriteTimeoutSeconds = 5;   // a stalled reader is cut after this
  int KeepAliveSeconds = 5;
  size_t MaxHeaderBytes = 8192;  // all request headers together
  size_t SubscriberQueue = 256;  // events a subscriber may lag before it is dropped
  std::chrono::seconds Heartbeat{15};
};

// The read-only plane beside the voice service: the event feed and totals
// the server writes into, the activity history, and (unless Http=off) the
// HTTP server with the status API, live events, metrics and the dashboard.
// It outlives server rebuilds; the server is attached while it serves.
// It sees the server only through Status() and the event feed.
class TKivoxPlane {
 public:
  // Main thread. Nothing listens or runs yet.
  TKivoxPlane(TKivoxPlaneSettings settings, std::string version, TKivoxPlaneLimits limits = {});
  // Main thread. Stops the HTTP server, its workers and the history writer.
  ~TKivoxPlane();
  TKivoxPlane(const TKivoxPlane&) = delete;
  TKivoxPlane& operator=(const TKivoxPlane&) = delete;

  // Main thread, before the daemon forks. Binds the HTTP address; raises
  // std::runtime_error naming it when that fails. Nothing when Http=off.
  void Bind();
  // Main thread, in the process that serves: opens the history (kivox.db
  // in the working directory) and starts serving HTTP.
  void Start(TKivoxHistory::TLog log);
  // Main thread: hands the server over once it serves, takes it back before
  // it is freed (waits for a status copy in progress).
  void Attach(TKivox& server);
  void Detach();

  // Any thread.
  const std::shared_ptr<TKivoxEventFeed>& Events() const { return feed_; }
  const std::shared_ptr<TKivoxCounters>& Counters() const { return counters_; }
  // Main thread, after Start. Where a server's audit records go: the history
  // database, never the pages or the event stream.
  TKivoxAuditSink AuditSink();
  // Any thread, after Start. Why the history cannot work; empty when it does.
  std::string HistoryFailure() const;

 private:
  void Routes();
  std::optional<TKivoxServerStatus> CopyStatus();
  void Serve(std::stop_token token);

  const TKivoxPlaneSettings settings_;
  const std::string version_;
  const TKivoxPlaneLimits limits_;
  const std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
  std::shared_ptr<TKivoxEventFeed> feed_ = std::make_shared<TKivoxEventFeed>();
  std::shared_ptr<TKivoxCounters> counters_ = std::make_shared<TKivoxCounters>();
  std::unique_ptr<TKivoxHistory> history_;
  std::shared_mutex serverLock_;  // guards server_; shared while a status is copied
  TKivox* server_ = nullptr;
  std::atomic<size_t> subscribers_{0};
  // The queues of the live event streams, closed at the end so that a
  // stream waiting for its next event or heartbeat ends at once.
  std::mutex streamsLock_;  // guards streams_; a leaf
  std::vector<std::shared_ptr<TKivoxEventQueue>> streams_;
  std::atomic<uint64_t> subscribersDropped_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serveEnded_{false};
  std::unique_ptr<httplib::Server> http_;
  bool bound_ = false;
  std::jthread thread_;
};
