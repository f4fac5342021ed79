#include "web/KivoxPlane.h"

#include <httplib.h>
#include <sys/socket.h>

#include <stdexcept>

#include "net/ThreadName.h"
#include "server/KivoxClasses.h"
#include "web/KivoxDashboard.h"
#include "web/KivoxMetrics.h"
#include "web/KivoxPlaneJson.h"
#include "web/KivoxPlaneTaskQueue.h"

namespace {

constexpr int DefaultLastHeard = 20;
constexpr int MaxLastHeard = 500;

void Json(httplib::Response& response, const nlohmann::json& body) {
  response.set_header("Cache-Control", "no-store");
  response.set_content(JsonText(body) + "\n", "application/json");
}

void Plain(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

size_t HeaderBytes(const httplib::Request& request) {
  size_t bytes = request.method.size() + request.target.size();
  for (const auto& [name, value] : request.headers) bytes += name.size() + value.size() + 4;
  return bytes;
}

// State of one live event stream, shared by its provider and releaser.
struct TSubscriber {
  std::shared_ptr<TKivoxEventQueue> Queue;
  bool Greeted = false;
  std::chrono::steady_clock::time_point LastWrite = std::chrono::steady_clock::now();
};

}  // namespace

TKivoxPlane::TKivoxPlane(TKivoxPlaneSettings settings, std::string version,
                         TKivoxPlaneLimits limits)
    : settings_(std::move(settings)), version_(std::move(version)), limits_(limits) {}

TKivoxPlane::~TKivoxPlane() {
  stopping_ = true;
  {
    std::lock_guard guard(streamsLock_);
    for (const auto& queue : streams_) queue->Close();
  }
  if (thread_.joinable()) {
    // cpp-httplib's stop() does nothing before its loop runs, so wait for
    // that; a plane that was only bound (the launcher before the fork)
    // never touches the socket the daemon goes on serving.
    while (!http_->is_running() && !serveEnded_)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    http_->stop();
    thread_.join();
  }
  http_.reset();  // its task queue drains and joins the workers
  history_.reset();
}

void TKivoxPlane::Bind() {
  if (!settings_.HttpEnabled) return;
  http_ = std::make_unique<httplib::Server>();
  const size_t workers = limits_.RequestWorkers + limits_.MaxSubscribers;
  const size_t maxConnections = limits_.MaxConnections;
  http_->new_task_queue = [workers, maxConnections] {
    return new TKivoxPlaneTaskQueue(workers, maxConnections);
  };
  http_->set_read_timeout(limits_.ReadTimeoutSeconds, 0);
  http_->set_write_timeout(limits_.WriteTimeoutSeconds, 0);
  http_->set_keep_alive_timeout(limits_.KeepAliveSeconds);
  http_->set_keep_alive_max_count(20);
  http_->set_payload_max_length(0);
  // cpp-httplib's own options add SO_REUSEPORT, which would let a second
  // daemon share the port instead of failing; its backlog of 5 would make a
  // burst of connections wait for SYN retries. Keep the socket to widen it.
  int listening = -1;
  http_->set_socket_options([&listening](socket_t socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = socket;
  });
  Routes();
  if (!http_->bind_to_port(settings_.HttpHost, settings_.HttpPort)) {
    http_.reset();
    throw std::runtime_error("cannot listen for HTTP on " + HttpAddressText(settings_) +
                             " (address in use or not on this host)");
  }
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  bound_ = true;
}

void TKivoxPlane::Start(TKivoxHistory::TLog log) {
  history_ = std::make_unique<TKivoxHistory>("kivox.db", settings_.HistoryDays, *feed_,
                                             std::move(log), settings_.AuditDays);
  if (bound_) thread_ = std::jthread([this](std::stop_token token) { Serve(token); });
}

TKivoxAuditSink TKivoxPlane::AuditSink() {
  TKivoxHistory* history = history_.get();
  return [history](const TKivoxAuditRecord& record) {
    if (history) history->RecordAdminAction(record);
  };
}

std::string TKivoxPlane::HistoryFailure() const {
  return history_ ? history_->Failure() : "not opened";
}

void TKivoxPlane::Serve(std::stop_token) {
  NameThisThread("http");
  http_->listen_after_bind();
  serveEnded_ = true;
}

void TKivoxPlane::Attach(TKivox& server) {
  std::unique_lock guard(serverLock_);
  server_ = &server;
}

void TKivoxPlane::Detach() {
  std::unique_lock guard(serverLock_);
  server_ = nullptr;
}

std::optional<TKivoxServerStatus> TKivoxPlane::CopyStatus() {
  std::shared_lock guard(serverLock_);
  if (server_ == nullptr) return std::nullopt;
  return server_->Status();
}

void TKivoxPlane::Routes() {
  using httplib::Request;
  using httplib::Response;
  using HandlerResponse = httplib::Server::HandlerResponse;

  // Read-only, and bounded before any handler runs.
  http_->set_pre_routing_handler([this](const Request& request, Response& response) {
    if (TKivoxPlaneTaskQueue::ShedThisConnection()) {
      response.set_header("Connection", "close");
      Plain(response, 503, "busy");
      return HandlerResponse::Handled;
    }
    if (HeaderBytes(request) > limits_.MaxHeaderBytes) {
      response.set_header("Connection", "close");
      Plain(response, 431, "request headers too large");
      return HandlerResponse::Handled;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      Plain(response, 405, "read-only");
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  });

  http_->Get("/healthz", [this](const Request&, Response& response) {
    std::shared_lock guard(serverLock_);
    if (server_ != nullptr)
      Plain(response, 200, "ok");
    else
      Plain(response, 503, "the server is being rebuilt");
  });

  http_->Get("/api/v1/status", [this](const Request&, Response& response) {
    const auto status = CopyStatus();
    if (!status) return Plain(response, 503, "the server is being rebuilt");
    Json(response, StatusJson(*status, {version_, startedAt_, std::chrono::system_clock::now()}));
  });

  http_->Get("/api/v1/lastheard", [this](const Request& request, Response& response) {
    int limit = DefaultLastHeard;
    if (request.has_param("limit")) {
      const std::string text = request.get_param_value("limit");
      limit = 0;
      for (char c : text) {
        if (c < '0' || c > '9' || limit > MaxLastHeard) {
          limit = -1;
          break;
        }
        limit = limit * 10 + (c - '0');
      }
      if (text.empty() || limit < 1 || limit > MaxLastHeard)
        return Plain(response, 400, "limit must be 1 to " + std::to_string(MaxLastHeard));
    }
    if (const std::string why = HistoryFailure(); !why.empty())
      return Plain(response, 503, "history is off: " + why);
    Json(response, LastHeardJson(history_->LastHeard(limit)));
  });

  http_->Get("/metrics", [this](const Request&, Response& response) {
    TKivoxPlaneFigures figures;
    figures.Status = CopyStatus();
    if (history_) {
      figures.HistoryUp = history_->Available();
      figures.HistoryRowsWritten = history_->RowsWritten();
      figures.HistoryEventsDropped = history_->EventsDropped();
      figures.HistoryWriteFailures = history_->WriteFailures();
      figures.HistoryAuditDropped = history_->AuditDropped();
      figures.HistoryFailedLoginsDropped = history_->FailedLoginsDropped();
    }
    figures.EventSubscribers = subscribers_.load();
    figures.SubscribersDropped = subscribersDropped_.load(std::memory_order_relaxed);
    response.set_header("Cache-Control", "no-store");
    response.set_content(MetricsText(*counters_, std::move(figures)),
                         "text/plain; version=0.0.4; charset=utf-8");
  });

  // Each stream holds a worker thread and its own bounded queue on the
  // feed. A stream whose queue overflowed, or whose reader stops reading
  // for the write time-out, is ended: it never slows the publisher.
  http_->Get("/api/v1/events", [this](const Request&, Response& response) {
    if (subscribers_.fetch_add(1) >= limits_.MaxSubscribers) {
      --subscribers_;
      return Plain(response, 503, "too many event subscribers");
    }
    auto subscriber = std::make_shared<TSubscriber>();
    subscriber->Queue = feed_->Subscribe(limits_.SubscriberQueue);
    {
      std::lock_guard guard(streamsLock_);
      if (stopping_) subscriber->Queue->Close();
      streams_.push_back(subscriber->Queue);
    }
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Accel-Buffering", "no");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber](size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          std::string out;
          if (!subscriber->Greeted) {
            out = "retry: 2000\n: kivox events\n\n";
            subscriber->Greeted = true;
          } else {
            if (subscriber->Queue->Dropped() > 0) {
              subscribersDropped_.fetch_add(1, std::memory_order_relaxed);
              return false;
            }
            // Asleep until an event or the heartbeat is due: fifty idle
            // streams must not wake the server a hundred times a second.
            const auto sinceWrite = std::chrono::steady_clock::now() - subscriber->LastWrite;
            const auto wait = std::max<std::chrono::milliseconds>(
                std::chrono::milliseconds(1),
                std::chrono::duration_cast<std::chrono::milliseconds>(limits_.Heartbeat - sinceWrite));
            for (const auto& event : subscriber->Queue->Take(wait)) {
              out += "event: ";
              out += EventKindName(event.Kind);
              out += "\ndata: " + JsonText(EventJson(event)) + "\n\n";
            }
            const auto now = std::chrono::steady_clock::now();
            if (out.empty() && now - subscriber->LastWrite >= limits_.Heartbeat) out = ": ping\n\n";
          }
          if (out.empty()) return true;
          subscriber->LastWrite = std::chrono::steady_clock::now();
          return sink.write(out.data(), out.size());
        },
        [this, subscriber](bool) {
          feed_->Unsubscribe(subscriber->Queue);
          {
            std::lock_guard guard(streamsLock_);
            std::erase(streams_, subscriber->Queue);
          }
          --subscribers_;
        });
  });

  for (const auto& asset : DashboardAssets()) {
    http_->Get(asset.Path, [&asset](const Request&, Response& response) {
      response.set_header("Cache-Control", "no-cache");
      response.set_header("Content-Security-Policy",
                          "default-src 'self'; style-src 'self'; script-src 'self'");
      response.set_content(std::string(asset.Body), asset.ContentType);
    });
  }
}
