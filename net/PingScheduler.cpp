#include "net/PingScheduler.h"

#include <algorithm>

#include "net/IdPeerThread.h"
#include "net/ThreadName.h"
#include "net/TickCount.h"

namespace {
constexpr uint8_t kPingByte = 12;
// A ping held up by another write to the same session (or a full socket) is
// tried again after this long.
constexpr auto kRetry = std::chrono::milliseconds(20);
// How early a visit may be made to share a wake-up with an earlier one; no
// more than kRetry, so a retry never joins the batch that scheduled it.
constexpr auto kBatch = std::chrono::milliseconds(20);
}  // namespace

TPingScheduler::TPingScheduler(const TKivoxTiming& timing)
    : timing_(timing), period_(std::chrono::milliseconds(timing.PingSliceMs) * timing.PingSlices) {
  thread_ = std::jthread([this](std::stop_token token) {
    NameThisThread("ping");
    Execute(token);
  });
}

TPingScheduler::~TPingScheduler() { Stop(); }

void TPingScheduler::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

uint64_t TPingScheduler::Add(TIdPeerThread& peer) {
  std::lock_guard guard(lock_);
  const uint64_t ticket = nextTicket_++;
  const auto now = Clock::now();
  entries_.emplace(ticket, TEntry{&peer, now, {}, now});
  due_.push({now, ticket});
  wake_.notify_one();
  return ticket;
}

void TPingScheduler::QueueStarted(uint64_t ticket) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(ticket);
  if (found == entries_.end()) return;
  const auto at = Clock::now() + kRetry;
  TEntry& entry = found->second;
  // A visit under way looks at the queue again once it is over; an earlier
  // visit stands.
  if (entry.Due == Clock::time_point::max() || entry.Due <= at) return;
  entry.Due = at;
  const bool sooner = due_.empty() || at < due_.top().At;
  due_.push({at, ticket});
  if (sooner) wake_.notify_one();
}

void TPingScheduler::Remove(uint64_t ticket) {
  std::unique_lock guard(lock_);
  entries_.erase(ticket);
  // Its heap entry is skipped when it comes due.
  landed_.wait(guard, [&] { return inFlight_ != ticket; });
}

TPingScheduler::TOutcome TPingScheduler::Ping(TEntry& entry, Clock::time_point now) {
  TIdPeerThread& peer = *entry.Peer;
  TIdTCPConnection& connection = *peer.Connection;
  if (connection.Backlogged() && connection.TryFlush() == TIdTCPConnection::twClosed) return poEnd;
  if (now < entry.NextPing) return connection.Backlogged() ? poRetry : poIdle;
  bool isAdmin;
  {
    // Stamped at every try, not only the first: the ping time runs from the
    // try that goes out, not from the slots it waited for a free socket.
    std::lock_guard guard(peer.SessionLock);
    isAdmin = peer.IsAdmin;
    if (!isAdmin) peer.PingSentAt = TickCount();
  }
  if (isAdmin) {
    entry.FirstTry = {};
    entry.NextPing = now + period_;
    return poIdle;
  }
  if (entry.FirstTry == Clock::time_point{}) entry.FirstTry = now;
  switch (connection.TryWrite(&kPingByte, 1)) {
    case TIdTCPConnection::twSent:
      entry.FirstTry = {};
      entry.NextPing = now + period_;
      return connection.Backlogged() ? poRetry : poIdle;
    case TIdTCPConnection::twBusy:
      if (now - entry.FirstTry < std::chrono::milliseconds(timing_.SendTimeoutMs)) return poRetry;
      // No byte taken within the send limit: the session's own thread finds
      // the closed connection.
      connection.Disconnect();
      return poEnd;
    case TIdTCPConnection::twClosed:
      break;
  }
  return poEnd;
}

void TPingScheduler::Execute(std::stop_token token) {
  std::unique_lock guard(lock_);
  // Visits due before this go with the current wake-up, a little early, so
  // that ten thousand sessions cost a wake-up per batch instead of one each:
  // every wake-up also takes a core from a relay under way.
  Clock::time_point batchEnd{};
  while (!token.stop_requested()) {
    if (due_.empty()) {
      wake_.wait(guard, token, [&] { return !due_.empty(); });
      batchEnd = Clock::now() + kBatch;
      continue;
    }
    const TDue next = due_.top();
    if (next.At > batchEnd && Clock::now() < next.At) {
      // Woken early by an Add (maybe due sooner) or the stop request.
      wake_.wait_until(guard, token, next.At, [&] { return due_.top().At < next.At; });
      batchEnd = Clock::now() + kBatch;
      continue;
    }
    due_.pop();
    auto found = entries_.find(next.Ticket);
    if (found == entries_.end() || found->second.Due != next.At) continue;
    inFlight_ = next.Ticket;
    found->second.Due = Clock::time_point::max();
    TEntry entry = found->second;
    guard.unlock();
    // An early visit acts at its due time, so a session keeps its place in
    // the ping period.
    const auto now = std::max(Clock::now(), next.At);
    TOutcome outcome = poEnd;
    try {
      outcome = Ping(entry, now);
    } catch (const std::exception&) {
      // The session's own thread finds whatever broke.
    }
    guard.lock();
    inFlight_ = 0;
    landed_.notify_all();
    found = entries_.find(next.Ticket);
    if (found == entries_.end()) continue;
    if (outcome == poEnd) {
      entries_.erase(found);
      continue;
    }
    found->second.FirstTry = entry.FirstTry;
    found->second.NextPing = entry.NextPing;
    // A queue started during the visit may have been missed by it; the
    // writer that started it found the visit under way and left it to us.
    if (outcome == poIdle && entry.Peer->Connection->Backlogged()) outcome = poRetry;
    const auto at = outcome == poIdle ? entry.NextPing : now + kRetry;
    found->second.Due = at;
    due_.push({at, next.Ticket});
  }
}
