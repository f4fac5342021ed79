/*
 * Runs the read-only plane beside the voice service. It owns the event feed, the counters, the
 * history database, the event streams and the HTTP server. The daemon calls Bind, then Start, then
 * StartHttp, and hands a serving server over with Attach and back with Detach. Route handlers read
 * the server only through CopyStatus, under a shared lock that Detach has to wait for. The
 * destructor stops things in the reverse order: the watch thread, then the streams, the HTTP
 * server, and last the history.
 */
#include "web/KivoxPlane.h"

#include <stdexcept>

#include "net/ThreadName.h"
#include "server/KivoxClasses.h"
#include "web/KivoxDashboard.h"
#include "web/KivoxMetrics.h"
#include "web/KivoxPlaneJson.h"

namespace {

// A lastheard request without a limit gets 20 rows, and the largest limit accepted is 500.
constexpr int DefaultLastHeard = 20;
constexpr int MaxLastHeard = 500;

// Every JSON reply ends with a newline and is marked no-store, so a status is never served from a
// cache.
TKivoxHttpReply Json(const nlohmann::json& body) {
  TKivoxHttpReply reply;
  reply.ContentType = "application/json";
  reply.Body = JsonText(body) + "\n";
  reply.Headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

TKivoxHttpReply Plain(int status, const std::string& text) {
  TKivoxHttpReply reply;
  reply.Status = status;
  reply.Body = text + "\n";
  reply.Headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace

TKivoxPlane::TKivoxPlane(TKivoxPlaneSettings settings, std::string version,
                         TKivoxPlaneLimits limits)
    : settings_(std::move(settings)), version_(std::move(version)), limits_(limits) {}

// The watch thread uses streams_ and http_, so it is joined before either is freed. Streams are
// stopped before the HTTP server so that no handler stays suspended while the server waits for its
// workers.
TKivoxPlane::~TKivoxPlane() {
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_.join();
  }
  // No stream may stay suspended while the HTTP server stops; each ends at
  // its next read.
  if (streams_) streams_->Stop();
  http_.reset();
  streams_.reset();
  history_.reset();
}

// http_ is set only after Bind succeeds. When Bind throws, http_ stays empty and Where stays empty
// too. The routes capture this, so the plane must outlive the server.
void TKivoxPlane::Bind() {
  if (!settings_.HttpEnabled) return;
  auto http = std::make_unique<TKivoxHttpServer>(limits_.Http, Routes());
  try {
    http->Bind(settings_.HttpHost, settings_.HttpPort);
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot listen for HTTP on " + HttpAddressText(settings_) + ": " +
                             error.what());
  }
  http_ = std::move(http);
}

std::string TKivoxPlane::Where() const {
  if (!http_) return {};
  return "http://" + HttpAddressText(settings_) + "/";
}

// The history reads the plane's own feed_. The file name is relative, so it resolves against the
// working directory of the serving process.
void TKivoxPlane::Start(TKivoxHistory::TLog log) {
  history_ = std::make_unique<TKivoxHistory>("kivox.db", settings_.HistoryDays, *feed_,
                                             std::move(log), settings_.AuditDays);
}

// This returns early when HTTP is off or already started, so a second call does nothing. The
// streams must exist before Start, because the /metrics and /api/v1/events handlers dereference
// streams_.
void TKivoxPlane::StartHttp() {
  if (!http_ || watch_.joinable()) return;
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
                         startedAt_.time_since_epoch()).count();
  streams_ = std::make_unique<TKivoxEventStreams>(*feed_, limits_.Streams, uint64_t(epoch));
  http_->Start();
  watch_ = std::jthread([this](std::stop_token token) { WatchStreams(token); });
}

void TKivoxPlane::WatchStreams(std::stop_token token) {
  NameThisThread("http watch");
  while (!token.stop_requested()) {
    streams_->Watch();
    http_->CutOverdue();
  }
}

// The sink keeps the pointer taken at this call. A sink made before Start holds null and drops
// every record.
TKivoxAuditSink TKivoxPlane::AuditSink() {
  TKivoxHistory* history = history_.get();
  return [history](const TKivoxAuditRecord& record) {
    if (history) history->RecordAdminAction(record);
  };
}

// "not opened" before Start lets a caller treat any non-empty result as the history being off.
std::string TKivoxPlane::HistoryFailure() const {
  return history_ ? history_->Failure() : "not opened";
}

// The exclusive lock waits for any status copy in progress. After Detach returns, no handler still
// touches the old server.
void TKivoxPlane::Attach(TKivox& server) {
  std::unique_lock guard(serverLock_);
  server_ = &server;
}

void TKivoxPlane::Detach() {
  std::unique_lock guard(serverLock_);
  server_ = nullptr;
}

// The shared lock is held across Status(), so the server cannot be detached while its snapshot is
// being taken.
std::optional<TKivoxServerStatus> TKivoxPlane::CopyStatus() {
  std::shared_lock guard(serverLock_);
  if (server_ == nullptr) return std::nullopt;
  return server_->Status();
}

// Every route of the plane, in one place.
std::map<std::string, TKivoxHttpRoute> TKivoxPlane::Routes() {
  using TRequest = TKivoxHttpRequest;
  std::map<std::string, TKivoxHttpRoute> routes;

  routes["/healthz"] = [this](const TRequest&) {
    std::shared_lock guard(serverLock_);
    return server_ != nullptr ? Plain(200, "ok") : Plain(503, "the server is being rebuilt");
  };

  routes["/api/v1/status"] = [this](const TRequest&) {
    const auto status = CopyStatus();
    if (!status) return Plain(503, "the server is being rebuilt");
    return Json(StatusJson(*status, {version_, startedAt_, std::chrono::system_clock::now()}));
  };

  routes["/api/v1/lastheard"] = [this](const TRequest& request) {
    int limit = DefaultLastHeard;
    // Only plain decimal digits are accepted. For example, "25" gives 25. "5000" is parsed in full
    // and then rejected as over 500. "50000" stops at its fifth digit, because 5000 is already
    // over 500, which keeps the int from overflowing. An empty value or "0" gives a 400 reply.
    if (const auto text = request.Query("limit")) {
      limit = 0;
      for (char c : *text) {
        if (c < '0' || c > '9' || limit > MaxLastHeard) {
          limit = -1;
          break;
        }
        limit = limit * 10 + (c - '0');
      }
      if (text->empty() || limit < 1 || limit > MaxLastHeard)
        return Plain(400, "limit must be 1 to " + std::to_string(MaxLastHeard));
    }
    // This check comes after the limit is validated, so a bad limit gets 400 even while the
    // history is off.
    if (const std::string why = HistoryFailure(); !why.empty())
      return Plain(503, "history is off: " + why);
    return Json(LastHeardJson(history_->LastHeard(limit)));
  };

  // When the history was never opened, its figures stay false and zero.
  routes["/metrics"] = [this](const TRequest&) {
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
    figures.EventSubscribers = streams_->Count();
    figures.SubscribersDropped = streams_->Dropped();
    TKivoxHttpReply reply;
    reply.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    reply.Body = MetricsText(*counters_, std::move(figures));
    reply.Headers.emplace_back("Cache-Control", "no-store");
    return reply;
  };

  routes["/api/v1/events"] = [this](const TRequest& request) { return streams_->Open(request); };

  // Each dashboard asset gets its own exact path. With no-cache the browser revalidates every
  // time, and the policy restricts styles and scripts to this origin.
  for (const auto& asset : DashboardAssets()) {
    routes[asset.Path] = [&asset](const TRequest&) {
      TKivoxHttpReply reply;
      reply.ContentType = asset.ContentType;
      reply.Body = std::string(asset.Body);
      reply.Headers = {{"Cache-Control", "no-cache"},
                       {"Content-Security-Policy",
                        "default-src 'self'; style-src 'self'; script-src 'self'"}};
      return reply;
    };
  }
  return routes;
}
