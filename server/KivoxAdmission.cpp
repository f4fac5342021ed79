#include "server/KivoxAdmission.h"

#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>

#include "net/StopSleep.h"
#include "net/ThreadName.h"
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
  return session.IsAdmin || !session.FirstJoin || session.JoinReceived;
}

size_t TKivoxAdmission::PendingCount() {
  std::lock_guard guard(placeLock_);
  return total_;
}

TKivoxAdmission::TAddressPlaces& TKivoxAdmission::AddressLocked(const std::string& address) {
  auto& places = perAddress_[address];
  if (!places) places = std::make_unique<TAddressPlaces>();
  return *places;
}

void TKivoxAdmission::ForgetIdleLocked(const std::string& address) {
  auto found = perAddress_.find(address);
  if (found != perAddress_.end() && found->second->Holders.empty() && found->second->Waiting == 0)
    perAddress_.erase(found);
}

void TKivoxAdmission::AddHolderLocked(TKivoxSession& session, TAddressPlaces& address) {
  const size_t held = address.Holders.size();
  if (held > 0) byHeld_.erase({held, session.Peer.Network});
  byHeld_.insert({held + 1, session.Peer.Network});
  address.Holders.push_back(std::static_pointer_cast<TKivoxSession>(session.shared_from_this()));
  positions_[address.Holders.back()] = std::prev(address.Holders.end());
  ++total_;
  session.HoldsPlace = true;
}

void TKivoxAdmission::RemoveHolderLocked(const std::weak_ptr<TKivoxSession>& holder,
                                         const std::string& address) {
  const auto position = positions_.find(holder);
  assert(position != positions_.end());
  TAddressPlaces& places = AddressLocked(address);
  const size_t held = places.Holders.size();
  byHeld_.erase({held, address});
  if (held > 1) byHeld_.insert({held - 1, address});
  places.Holders.erase(position->second);
  positions_.erase(position);
  --total_;
}

// Only an address holding at least two places more than the newcomer's
// gives one up: the shares move towards even and never swap back and forth.
bool TKivoxAdmission::MakeRoomLocked(const TAddressPlaces& address, TVictims& victims) {
  while (!byHeld_.empty()) {
    const auto [held, richest] = *byHeld_.rbegin();
    if (held < address.Holders.size() + 2) return false;
    const std::weak_ptr<TKivoxSession> oldest = AddressLocked(richest).Holders.front();
    RemoveHolderLocked(oldest, richest);
    ForgetIdleLocked(richest);
    // A session that is gone already held its place by mistake; it is free
    // now, and the next oldest is looked at.
    TKivoxSessionPtr victim = oldest.lock();
    if (!victim) continue;
    victim->HoldsPlace = false;
    victims.push_back(std::move(victim));
    return true;
  }
  return false;
}

bool TKivoxAdmission::TakePlaceLocked(TKivoxSession& session, TAddressPlaces& address,
                                      TVictims& victims) {
  if (session.HoldsPlace) return true;
  if (address.Holders.size() >= addressCap_) return false;
  if (total_ >= totalCap_ && !MakeRoomLocked(address, victims)) return false;
  AddHolderLocked(session, address);
  return true;
}

void TKivoxAdmission::CloseVictims(const TVictims& victims, const std::string& newcomer) {
  for (const auto& victim : victims) {
    TKivoxCounters::Bump(server_.Counters->RefusedAdmissionCap);
    server_.Log("Too many connections awaiting login - dropped the oldest from " +
                victim->AcceptedFrom + " for " + newcomer);
    victim->Connection->Disconnect();
  }
}

void TKivoxAdmission::Arrived(TKivoxSession& session) {
  TVictims victims;
  {
    std::lock_guard guard(placeLock_);
    TakePlaceLocked(session, AddressLocked(session.Peer.Network), victims);
    ForgetIdleLocked(session.Peer.Network);
  }
  CloseVictims(victims, session.AcceptedFrom);
}

// Honest clients connecting at once can outrun their own first messages
// (their threads start late on a loaded machine, behind a busy room), so a
// connection beyond a cap waits for a place as long as places keep coming
// free; only when none has for the grace time (idle connections holding
// them) is it closed. Each freed place wakes one waiter, not all of them.
bool TKivoxAdmission::AcceptPending(TKivoxSession& session) {
  const auto grace = std::chrono::milliseconds(std::max<int32_t>(0, timing_.AdmissionGraceMs));
  TVictims victims;
  bool placed = false;
  {
    std::unique_lock guard(placeLock_);
    TAddressPlaces& address = AddressLocked(session.Peer.Network);
    ++address.Waiting;
    auto giveUp = std::chrono::steady_clock::now() + grace;
    for (;;) {
      placed = TakePlaceLocked(session, address, victims);
      if (placed || !session.Connection->IsConnected()) break;
      std::condition_variable& freed =
          address.Holders.size() >= addressCap_ ? address.Freed : totalFreed_;
      if (freed.wait_until(guard, giveUp) == std::cv_status::timeout) {
        placed = TakePlaceLocked(session, address, victims);
        break;
      }
      giveUp = std::chrono::steady_clock::now() + grace;
    }
    --address.Waiting;
    // A place this waiter was woken for and did not take goes on to the next.
    if (!placed) address.Freed.notify_one();
    ForgetIdleLocked(session.Peer.Network);
  }
  CloseVictims(victims, session.AcceptedFrom);
  if (placed) return true;
  TKivoxCounters::Bump(server_.Counters->RefusedAdmissionCap);
  server_.Log("Too many connections awaiting login - refused " + session.AcceptedFrom);
  return false;
}

namespace {
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void TKivoxAdmission::ServerWorkBegins(TKivoxSession& session) {
  session.ServerBusySince = SteadyNs();
}

void TKivoxAdmission::MessageHandled(TKivoxSession& session) {
  const int64_t busySince = session.ServerBusySince.exchange(0);
  if (busySince != 0) session.ServerBusyNs += SteadyNs() - busySince;
}

void TKivoxAdmission::GiveBack(TKivoxSession& session) {
  if (!session.HoldsPlace.load(std::memory_order_relaxed)) return;
  std::lock_guard guard(placeLock_);
  if (!session.HoldsPlace) return;
  session.HoldsPlace = false;
  const bool totalWasFull = total_ >= totalCap_;
  RemoveHolderLocked(std::static_pointer_cast<TKivoxSession>(session.shared_from_this()),
                     session.Peer.Network);
  AddressLocked(session.Peer.Network).Freed.notify_one();
  if (totalWasFull) totalFreed_.notify_one();
  ForgetIdleLocked(session.Peer.Network);
}

void TKivoxAdmission::Release(TKivoxSession& session) {
  MessageHandled(session);
  GiveBack(session);
}

void TKivoxAdmission::JoinReceived(TKivoxSession& session) {
  session.JoinReceived = true;
  GiveBack(session);
}

void TKivoxAdmission::AdminLoggedIn(TKivoxSession& session) { GiveBack(session); }

std::vector<TKivoxSessionPtr> TKivoxAdmission::OverdueSessions() {
  const auto deadline = std::chrono::milliseconds(timing_.AdmissionDeadlineMs);
  const auto now = std::chrono::steady_clock::now();
  std::vector<TKivoxSessionPtr> overdue;
  server_.Server.ForEachPeer([&](TIdPeerThread& peer) {
    auto& session = static_cast<TKivoxSession&>(peer);
    // A closed connection is on its way out and was dealt with already; the
    // time the server worked for a connection is not the client's.
    if (session.ServerBusySince != 0 || !session.Connection->IsConnected()) return;
    if (now - session.ConnectedAt - std::chrono::nanoseconds(session.ServerBusyNs.load()) < deadline)
      return;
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
