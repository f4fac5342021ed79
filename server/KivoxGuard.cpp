// Abuse control: password guessing, call-sign rules, stuck talkers, and the
// audit trail of what administrators did.
#include "net/TickCount.h"
#include "protocol/KivoxIO.h"
#include "server/KivoxCallsignRules.h"
#include "server/KivoxClasses.h"
#include "server/KivoxLoginGuard.h"
#include "server/KivoxRoom.h"

namespace {

std::string AddressText(const int32_t (&address)[4]) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

}  // namespace

TKivox::TPasswordCheck TKivox::CheckAdminPassword(TKivoxSession& session,
                                                  const std::string& password, const char* path) {
  const std::string address = session.Connection->PeerAddress();
  TKivoxAuditRecord record;
  record.AdminAddress = address;
  // The guard and password of this moment: a reload may replace them.
  const std::shared_ptr<TKivoxLoginGuard> loginGuard = CurrentLoginGuard();
  // The lock-out, the server-wide bound and this attempt's count are one
  // step, so that simultaneous attempts cannot all pass the check before any
  // of them is counted.
  // Counted per network: an IPv6 guesser would otherwise take a fresh
  // address of its /64 for every few guesses.
  const std::string& network = session.Peer.Network;
  const TKivoxLoginGuard::TAttempt attempt = loginGuard->Attempt(network);
  switch (attempt.Verdict) {
    case TKivoxLoginGuard::TVerdict::Compare:
      break;
    case TKivoxLoginGuard::TVerdict::LockedOut:
      TKivoxCounters::Bump(Counters->AdminRefusedLockedOut);
      Log("Admin login from " + address + " refused: locked out");
      record.Action = AuditLockedOut;
      RecordAdminAction(std::move(record));
      return TPasswordCheck::LockedOut;
    case TKivoxLoginGuard::TVerdict::Throttled:
      // Counted, not logged or audited one by one: a flood of them from
      // rotating addresses would otherwise flood the log and the history.
      TKivoxCounters::Bump(Counters->AdminRefusedRateBound);
      if (attempt.FirstOfBurst)
        Log("Admin login from " + address + " refused: over " +
            std::to_string(loginGuard->ChecksPerSecond()) +
            " password checks a second; refusals are not logged again until checks slow down");
      return TPasswordCheck::Throttled;
  }
  if (ConstantTimeEquals(password, CurrentPassword())) {
    loginGuard->Succeeded(network);
    return TPasswordCheck::Right;
  }
  TKivoxCounters::Bump(Counters->AdminLoginFailures);
  record.Action = AuditWrongPassword;
  RecordAdminAction(std::move(record));
  if (attempt.StartsLockout) {
    TKivoxCounters::Bump(Counters->AdminLockouts);
    // The one line a log watcher (fail2ban) matches: fixed words, the
    // address alone in its place, once per lock-out.
    Log("Admin lockout: " + address + " after " + std::to_string(loginGuard->MaxFailures()) +
        " wrong passwords (" + path + ")");
  }
  return TPasswordCheck::Wrong;
}

void TKivox::RecordAdminAction(TKivoxAuditRecord record) {
  record.Time = std::chrono::system_clock::now();
  std::string line = "Audit: " + record.Action + " from " + record.AdminAddress;
  if (record.Action == AuditRestrictionAdded || record.Action == AuditRestrictionRemoved) {
    line += " kind " + std::to_string(record.Kind) + " callsign '" + record.Callsign + "' client " +
            std::to_string(record.ClientID) + " address " + record.Address + " expiry " +
            std::to_string(record.Expiry);
  }
  Log(line);
  if (Audit) Audit(record);
}

void TKivox::RecordRestriction(TKivoxSession& session, const char* action,
                               const TClientInfo& restriction) {
  TKivoxAuditRecord record;
  record.Action = action;
  record.AdminAddress = session.Connection->PeerAddress();
  record.Kind = restriction.Kind;
  record.Callsign = restriction.Callsign.Str();
  record.ClientID = restriction.ClientID;
  record.Address = AddressText(restriction.Address);
  record.Expiry = restriction.Expiry;
  RecordAdminAction(std::move(record));
}

bool TKivox::RefusedByCallsignRule(TKivoxSession& session, const std::string& callsign) {
  {
    std::lock_guard guard(session.SessionLock);
    if (session.IsAdmin) return false;
  }
  const std::string why = CurrentCallsignRules()->Refusal(callsign);
  if (why.empty()) return false;
  TKivoxCounters::Bump(Counters->RefusedCallsignRule);
  Log("Client " + callsign + " from " + session.Connection->PeerAddress() + " refused: " + why +
      " - booting");
  session.Connection->Disconnect();
  return true;
}

void TKivox::ReleaseLongTalker(const TKivoxSessionPtr& session,
                               std::chrono::steady_clock::time_point start) {
  std::shared_ptr<TKivoxRoom> room;
  {
    std::lock_guard guard(session->SessionLock);
    room = session->Room;
  }
  if (!room) return;
  std::string callsign;
  {
    auto roomGuard = room->Lock();
    {
      std::lock_guard guard(session->SessionLock);
      if (!session->Transmitting || session->Room != room || session->TalkStartedAt != start)
        return;
      callsign = session->DirectoryCallsign;
      session->TalkTimedOut = true;
    }
    room->EndTx(session);
  }
  TKivoxCounters::Bump(Counters->TalkTimeouts);
  Log(LeadingClientText(callsign) + " held the floor past TalkTimeout - released");
}

void TKivox::EndHeldFloor(const TKivoxSessionPtr& session,
                          const std::shared_ptr<TKivoxRoom>& room) {
  auto roomGuard = room->Lock();
  {
    std::lock_guard guard(session->SessionLock);
    if (!session->Transmitting || session->Room != room) return;
  }
  room->EndTx(session);
}
