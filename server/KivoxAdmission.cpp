#include "server/KivoxAdmission.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "net/StopSleep.h"
#include "net/ThreadName.h"
#include "server/KivoxClasses.h"

TKivoxAdmission::TKivoxAdmission(TKivox& server, const TKivoxTiming& timing)
    : server_(server), timing_(timing) {
  thread_ = std::jthread([this](std::stop_token token) {
    NameThisThread("admission");
    Execute(token);
  });
}

TKivoxAdmission::~TKivoxAdmission() { Stop(); }

void TKivoxAdmission::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool TKivoxAdmission::Admitted(TKivoxSession& session) {
  std::lock_guard guard(session.SessionLock);
  return session.IsAdmin || !session.FirstJoin;
}

size_t TKivoxAdmission::PendingCount() {
  size_t pending = 0;
  server_.Server.ForEachPeer([&](TIdPeerThread& peer) {
    // A refused or dropped connection whose thread is still ending holds no
    // place: counting it would refuse the next arrivals of a burst in turn.
    if (!peer.Connection->IsConnected()) return;
    if (!Admitted(static_cast<TKivoxSession&>(peer))) ++pending;
  });
  return pending;
}

size_t TKivoxAdmission::PendingUpTo(TKivoxSession& session) {
  size_t pending = 0;
  bool reached = false;
  server_.Server.ForEachPeer([&](TIdPeerThread& peer) {
    if (reached) return;
    if (&peer == &session) reached = true;
    if (!peer.Connection->IsConnected()) return;
    if (!Admitted(static_cast<TKivoxSession&>(peer))) ++pending;
  });
  return pending;
}

// Counted at every connect rather than kept in a counter, so that no
// handler has to report its admission and no path can leave a count behind.
// The walk is short: a few thousand sessions at most.
// Places go by order of accept (the peer list keeps it): a session counts
// only those accepted before it, so that a later arrival can never take the
// place of an earlier one whose thread happened to start late.
// A burst of honest clients connecting at once can outrun their own
// logins for a moment, so a connection beyond the cap gets a short grace to
// find a place before it is closed; while the cap stays exceeded (idle
// connections holding every place) it is closed all the same.
bool TKivoxAdmission::AcceptPending(TKivoxSession& session) {
  const size_t limit = static_cast<size_t>(std::max<int32_t>(0, timing_.MaxPendingConnections));
  const auto giveUp = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(std::max<int32_t>(0, timing_.AdmissionGraceMs));
  while (PendingUpTo(session) > limit) {
    if (std::chrono::steady_clock::now() >= giveUp || !session.Connection->IsConnected()) {
      TKivoxCounters::Bump(server_.Counters->RefusedAdmissionCap);
      server_.Log("Too many connections awaiting login - refused " +
                  session.Connection->PeerAddress());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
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
    TKivoxCounters::Bump(server_.Counters->DroppedAdmissionDeadline);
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
