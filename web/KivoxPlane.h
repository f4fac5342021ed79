#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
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
#include "web/KivoxEventStreams.h"
#include "web/KivoxHttpServer.h"

class TKivox;
class TKivoxEventStreams;
class TKivoxHttpServer;

// Bounds of the HTTP side and of its event streams.
struct TKivoxPlaneLimits {
  TKivoxHttpLimits Http;
  TKivoxStreamLimits Streams;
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
  // std::runtime_error naming it and the system's reason when that fails.
  // Nothing when Http=off.
  void Bind();
  // Main thread. Where the plane listens ("http://127.0.0.1:10081/"), empty
  // when it does not.
  std::string Where() const;
  // Main thread, in the process that serves: opens the history (kivox.db
  // in the working directory).
  void Start(TKivoxHistory::TLog log);
  // Main thread, after Start: answers HTTP from now on. Connections made
  // since Bind wait in the listen backlog until then, so a daemon calls it
  // once its first server is attached and nobody is told it is being rebuilt
  // at start.
  void StartHttp();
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
  std::map<std::string, TKivoxHttpRoute> Routes();
  std::optional<TKivoxServerStatus> CopyStatus();
  void WatchStreams(std::stop_token token);

  const TKivoxPlaneSettings settings_;
  const std::string version_;
  const TKivoxPlaneLimits limits_;
  const std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
  std::shared_ptr<TKivoxEventFeed> feed_ = std::make_shared<TKivoxEventFeed>();
  std::shared_ptr<TKivoxCounters> counters_ = std::make_shared<TKivoxCounters>();
  std::unique_ptr<TKivoxHistory> history_;
  std::shared_mutex serverLock_;  // guards server_; shared while a status is copied
  TKivox* server_ = nullptr;
  // Declared before http_, which ends every stream (and their use of this)
  // when it is freed.
  std::unique_ptr<TKivoxEventStreams> streams_;
  std::unique_ptr<TKivoxHttpServer> http_;
  std::jthread watch_;  // the streams' and the request deadlines' watch thread
};
