#include "server/KivoxAdmission.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "net/StopSleep.h"
#include "server/KivoxClasses.h"

namespace {

// Descriptors left to connections the server waits on: a quarter of the
// open-file limit, so that a slowloris spread over many addresses can never
// starve joined clients, the log and the directory link of descriptors.
size_t TotalCapFor(const TKivoxTiming& timing) {
  if (timing.MaxPendingTotal > 0) return static_cast<size_t>(timing.MaxPendingTotal);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::max<size_t>(16, static_cast<size_t>(limit.rlim_cur / 4));
}

}  // namespace

TKivoxAdmission::TKivoxAdmission(TKivox& server, const TKivoxTiming& timing)
    : server_(server),
      timing_(timing),
      addressCap_(static_cast<size_t>(std::max<int32_t>(0, timing.MaxPendingPerAddress))),
      totalCap_(TotalCapFor(timing)) {
  thread_ = std::jthread([this](std::stop_token token) { Execute(token); });
}

TKivoxAdmission::~TKivoxAdmission() { Stop(); }

void TKivoxAdmission::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool TKivoxAdmission::Admitted(TKivoxSession& session) {
  std::lock_guard guard(session.SessionLock);
  return session.IsAdmin || !session.FirstJoin || session.JoinReceived;
}

size_t TKivoxAdmission::PendingCount() {
  std::lock_guard guard(placeLock_);
  return total_;
}

bool TKivoxAdmission::TakePlaceLocked(TKivoxSession& session) {
  if (session.HoldsPlace) return true;
  size_t& fromAddress = perAddress_[session.AcceptedFrom];
  if (fromAddress >= addressCap_ || total_ >= totalCap_) {
    if (fromAddress == 0) perAddress_.erase(session.AcceptedFrom);
    return false;
  }
  ++fromAddress;
  ++total_;
  session.HoldsPlace = true;
  return true;
}

void TKivoxAdmission::Arrived(TKivoxSession& session) {
  std::lock_guard guard(placeLock_);
  TakePlaceLocked(session);
}

// Honest clients connecting at once can outrun their own first messages for
// a moment (their threads start late on a loaded machine), so a connection
// beyond the cap gets a short grace to find a place before it is closed;
// while the cap stays exceeded (idle connections holding every place) it is
// closed all the same.
bool TKivoxAdmission::AcceptPending(TKivoxSession& session) {
  const auto giveUp = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(std::max<int32_t>(0, timing_.AdmissionGraceMs));
  {
    std::unique_lock guard(placeLock_);
    for (;;) {
      if (TakePlaceLocked(session)) return true;
      if (!session.Connection->IsConnected() ||
          placeFreed_.wait_until(guard, giveUp) == std::cv_status::timeout) {
        if (TakePlaceLocked(session)) return true;
        break;
      }
    }
  }
  server_.Log("Too many connections awaiting login - refused " + session.AcceptedFrom);
  return false;
}

void TKivoxAdmission::Release(TKivoxSession& session) {
  if (!session.HoldsPlace.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard guard(placeLock_);
    if (!session.HoldsPlace) return;
    session.HoldsPlace = false;
    auto found = perAddress_.find(session.AcceptedFrom);
    if (found != perAddress_.end() && --found->second == 0) perAddress_.erase(found);
    --total_;
  }
  placeFreed_.notify_all();
}

void TKivoxAdmission::JoinReceived(TKivoxSession& session) {
  session.JoinReceived = true;
  Release(session);
}

std::vector<TKivoxSessionPtr> TKivoxAdmission::OverdueSessions() {
  const auto deadline = std::chrono::milliseconds(timing_.AdmissionDeadlineMs);
  const auto now = std::chrono::steady_clock::now();
  std::vector<TKivoxSessionPtr> overdue;
  server_.Server.ForEachPeer([&](TIdPeerThread& peer) {
    auto& session = static_cast<TKivoxSession&>(peer);
    // A closed connection is on its way out and was dealt with already.
    if (now - session.ConnectedAt < deadline || !session.Connection->IsConnected()) return;
    if (Admitted(session)) return;
    overdue.push_back(std::static_pointer_cast<TKivoxSession>(session.shared_from_this()));
  });
  return overdue;
}

void TKivoxAdmission::DropOverdue() {
  for (const auto& session : OverdueSessions()) {
    server_.Log("No login within the admission time - dropped " + session->Connection->PeerAddress());
    session->Connection->Disconnect();
  }
}

void TKivoxAdmission::Execute(std::stop_token token) {
  const auto period = std::chrono::milliseconds(std::max<int32_t>(1, timing_.AdmissionScanMs));
  while (SleepUnlessStopped(token, period)) {
    // A failed scan (a log that cannot be written) must not end the watchdog.
    try {
      DropOverdue();
    } catch (const std::exception&) {
    }
  }
}
