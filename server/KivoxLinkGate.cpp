/*
 * Decides which server keeps a call sign held on more than one linked server, turns local room
 * events into frames queued in the outbox, and applies other servers' events to the linked rooms.
 * Local events are encoded straight into outbox slots, and TooLong is counted when an encoder
 * answers 0. Remote events pass Links and the call-sign rules, then update claims_ under
 * claimsLock_, then reach the room list once that lock is released. A claim with an empty Server
 * is a local member; any other claim belongs to the named server. RemoteState and ServerGone bring
 * claims and rooms in line with a peer's full list, or clear them when the peer is lost.
 */
#include "server/KivoxLinkGate.h"

#include <set>
#include <utility>

#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"
#include "server/CallsignList.h"
#include "server/KivoxCallsignRules.h"
#include "server/KivoxClasses.h"
#include "server/KivoxLog.h"
#include "server/KivoxParrot.h"
#include "server/KivoxRoom.h"
#include "server/KivoxRoomList.h"

namespace {

constexpr const char* CallsignInUseText = "Callsign in use. Please choose another.";

// Upper-cases ASCII letters only; other bytes, UTF-8 included, pass unchanged, so "ab1c" and
// "AB1C" share a key but accented letters stay case-sensitive.
std::string Capitals(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Relaxed order is enough because these counters are plain totals that guard no other data.
void Bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The wall clock, not a steady clock, because stamps from different machines are compared; a wall
// clock set back makes later stamps look earlier.
uint64_t LinkClockMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

TKivoxLinkGate::TKivoxLinkGate(TKivox& server, TSettings settings,
                               std::shared_ptr<TKivoxLinkOutbox> outbox,
                               std::shared_ptr<TKivoxLinkCounters> counters)
    : server_(server),
      settings_(std::move(settings)),
      outbox_(std::move(outbox)),
      counters_(std::move(counters)) {
  // An empty Rooms leaves rooms_ null, and Links reads null as every room linked.
  if (!settings_.Rooms.empty()) rooms_ = std::make_unique<TKivoxPattern>(settings_.Rooms);
}

bool TKivoxLinkGate::Links(std::string_view room) const {
  // The administrators' room is this server's own; a name that cannot
  // travel cannot be linked.
  if (!ValidLinkText(room) || Capitals(room) == "ADMIN") return false;
  // The parrot's room is refused case-insensitively; with no parrot this check is skipped.
  if (server_.Parrot && Capitals(room) == Capitals(server_.Parrot->Name())) return false;
  return !rooms_ || rooms_->Matches(room);
}

// Example: stamps 100 and 200 give true whatever the names; with equal stamps 100, "alpha" beats
// "beta" by byte order; equal stamps and equal names give false.
bool TKivoxLinkGate::JoinBeats(uint64_t stamp, std::string_view server, uint64_t otherStamp,
                               std::string_view otherServer) {
  if (stamp != otherStamp) return stamp < otherStamp;
  return server < otherServer;
}

// The lambda runs inside outbox_->Push, so its captured references stay valid. A full ring is
// counted by the outbox itself; only an encoder answer of 0 counts as TooLong here.
void TKivoxLinkGate::Push(TKivoxLinkKind kind, std::string_view room, std::string_view callsign) {
  bool tooLong = false;
  outbox_->Push([&](uint8_t* out, size_t capacity) {
    const size_t size = EncodeLinkMember(out, capacity, kind, room, callsign);
    tooLong = size == 0;
    return size;
  });
  if (tooLong) Bump(counters_->TooLong);
}

// The refusal is the MT_TEXT type byte followed by the encoded text. It is written only while
// connected, but Disconnect runs either way.
void TKivoxLinkGate::Refuse(TKivoxSession& session) {
  std::string bytes(1, static_cast<char>(MT_TEXT));
  bytes += EncodeString(CallsignInUseText);
  if (session.Connection->IsConnected()) session.Connection->WriteOrDrop(bytes.data(), bytes.size());
  session.Connection->Disconnect();
  if (server_.Counters) TKivoxCounters::Bump(server_.Counters->RefusedCallsignInUse);
}

void TKivoxLinkGate::Joined(const std::string& room, const std::string& callsign,
                            const std::string& location, TKivoxSession& session) {
  // The stamp is taken before the lock and sent in the join frame, so peers weigh this join with
  // the same number.
  uint64_t stamp = LinkClockMicros();
  std::string holder;
  {
    std::lock_guard guard(claimsLock_);
    // operator[] makes an empty claim, with Stamp 0 and no Server, for a call sign not seen
    // before.
    auto& claim = claims_[Capitals(callsign)];
    // A remote claim wins when our join does not beat it. Example: our stamp 500 against its 300
    // gives JoinBeats false, so we refuse. Our 300 against its 500 overwrites the claim as local.
    if (!claim.Server.empty() && claim.Stamp != 0 &&
        !JoinBeats(stamp, settings_.Name, claim.Stamp, claim.Server)) {
      holder = claim.Server;
    } else {
      // A member moving between rooms keeps the place its first join won.
      if (claim.Server.empty() && claim.Stamp != 0) stamp = claim.Stamp;
      claim = {std::string(), stamp, room};
    }
  }
  // Logging and refusing happen after the lock is released, which keeps claimsLock_ a leaf.
  if (!holder.empty()) {
    // Both servers let the call sign in before either heard of the other;
    // the other server's member joined first.
    Bump(counters_->CallsignInUse);
    server_.Log(LeadingClientText(callsign) + " is in use on linked server " + holder +
                " - refused");
    Refuse(session);
    return;
  }
  const std::string travelling = LinkLocation(location);
  bool tooLong = false;
  outbox_->Push([&](uint8_t* out, size_t capacity) {
    const size_t size = EncodeLinkJoin(out, capacity, room, callsign, travelling, stamp);
    tooLong = size == 0;
    return size;
  });
  if (tooLong) Bump(counters_->TooLong);
}

void TKivoxLinkGate::Left(const std::string& room, const std::string& callsign) {
  {
    std::lock_guard guard(claimsLock_);
    // Only a local claim for this same room is erased. If the member's join to a new room was
    // recorded first, the old room's leave keeps the new claim. The leave frame is sent in every
    // case.
    const auto found = claims_.find(Capitals(callsign));
    if (found != claims_.end() && found->second.Server.empty() && found->second.Room == room)
      claims_.erase(found);
  }
  Push(TKivoxLinkKind::Leave, room, callsign);
}

uint64_t TKivoxLinkGate::TxStarted(const std::string& room, const std::string& callsign) {
  // Returned to the room so that it can weigh remote claims against the same value that peers
  // receive.
  const uint64_t claim = LinkClockMicros();
  bool tooLong = false;
  outbox_->Push([&](uint8_t* out, size_t capacity) {
    const size_t size = EncodeLinkTxStart(out, capacity, room, callsign, claim);
    tooLong = size == 0;
    return size;
  });
  if (tooLong) Bump(counters_->TooLong);
  return claim;
}

void TKivoxLinkGate::TxEnded(const std::string& room, const std::string& callsign) {
  Push(TKivoxLinkKind::TxEnd, room, callsign);
}

// PushAudio stops at three quarters of the ring, keeping space for joins, leaves and turns.
void TKivoxLinkGate::Audio(std::string_view room, std::string_view callsign, const void* packet,
                           size_t size) {
  bool tooLong = false;
  outbox_->PushAudio([&](uint8_t* out, size_t capacity) {
    const size_t written = EncodeLinkAudio(out, capacity, room, callsign, packet, size);
    tooLong = written == 0;
    return written;
  });
  if (tooLong) Bump(counters_->TooLong);
}

void TKivoxLinkGate::Silence(std::string_view room, std::string_view callsign) {
  bool tooLong = false;
  outbox_->PushAudio([&](uint8_t* out, size_t capacity) {
    const size_t size = EncodeLinkMember(out, capacity, TKivoxLinkKind::Silence, room, callsign);
    tooLong = size == 0;
    return size;
  });
  if (tooLong) Bump(counters_->TooLong);
}

// Local claims (empty Server) answer false.
bool TKivoxLinkGate::CallsignInUse(const std::string& callsign) {
  std::lock_guard guard(claimsLock_);
  const auto found = claims_.find(Capitals(callsign));
  return found != claims_.end() && !found->second.Server.empty();
}

bool TKivoxLinkGate::RemoteJoin(const std::string& server, std::string_view room,
                                std::string_view callsign, std::string_view location,
                                uint64_t stamp) {
  // Refusals answer false, and RemoteState then treats the member as not listed and removes any
  // copy it held.
  if (!Links(room)) {
    Bump(counters_->UnlinkedRoom);
    return false;
  }
  // Members from elsewhere meet the rules a local member meets: a call sign
  // this server refuses is not shown to its members either.
  if (const auto rules = server_.CurrentCallsignRules();
      rules && !rules->Refusal(std::string(callsign)).empty()) {
    Bump(counters_->CallsignRule);
    return false;
  }
  bool evictLocal = false;
  TClaim displaced;
  {
    std::lock_guard guard(claimsLock_);
    const std::string key = Capitals(callsign);
    // Once MaxRemoteMembers entries exist, local claims included, a new call sign is refused; a
    // key already present always passes, so moves and refreshes go on.
    if (claims_.size() >= MaxRemoteMembers && claims_.count(key) == 0) {
      Bump(counters_->TooMany);
      return false;
    }
    auto& claim = claims_[key];
    // A rival claim is local or from another server. For a local claim this server's own name
    // stands in, so the tie-break is the same everywhere. Example: local "east" at 100 against
    // "west" at 100 gives JoinBeats false, because "east" sorts first.
    if (claim.Stamp != 0 && claim.Server != server) {
      const std::string_view holder = claim.Server.empty() ? settings_.Name : claim.Server;
      if (!JoinBeats(stamp, server, claim.Stamp, holder)) {
        Bump(counters_->CallsignInUse);
        return false;
      }
      // If the remote join wins over a local member, that session is dropped; if it wins over
      // another server's member, that member is removed from its room.
      if (claim.Server.empty())
        evictLocal = true;
      else
        displaced = claim;
    } else if (claim.Stamp != 0 && claim.Room != room) {
      // The same member in another room: it moved and its leave is lost.
      displaced = claim;
    }
    // The same server joining again simply refreshes its stamp and room.
    claim = {server, stamp, std::string(room)};
  }
  // The session lookup and refusal run outside claimsLock_; if no session holds the call sign,
  // nothing is dropped.
  if (evictLocal) {
    if (const auto session = server_.CallsignList->Find(std::string(callsign))) {
      server_.Log(LeadingClientText(callsign) + " joined linked server " + server +
                  " first - dropped");
      Refuse(*session);
    }
  }
  if (!displaced.Server.empty()) {
    server_.RoomList->ChangeLinkedRoom(displaced.Room, false, [&](TKivoxRoom& linked) {
      linked.RemoveRemote(displaced.Server, callsign);
    });
  }
  TKivoxRemoteMember member{server, std::string(callsign), std::string(location), stamp,
                            std::chrono::system_clock::now()};
  // Added after any displaced copy has been removed, so the member never shows twice.
  server_.RoomList->ChangeLinkedRoom(room, true,
                                     [&](TKivoxRoom& linked) { linked.AddRemote(member); });
  return true;
}

void TKivoxLinkGate::RemoteLeave(const std::string& server, std::string_view room,
                                 std::string_view callsign) {
  {
    std::lock_guard guard(claimsLock_);
    const auto found = claims_.find(Capitals(callsign));
    // The claim is erased only while this server holds it; the room removal is tried regardless.
    if (found != claims_.end() && found->second.Server == server) claims_.erase(found);
  }
  server_.RoomList->ChangeLinkedRoom(room, false, [&](TKivoxRoom& linked) {
    linked.RemoveRemote(server, callsign);
  });
}

void TKivoxLinkGate::RemoteTxStart(const std::string& server, std::string_view room,
                                   std::string_view callsign, uint64_t claim) {
  const auto linked = server_.RoomList->FindLinkedRoom(room, false);
  const TKivoxRemoteClaim outcome =
      linked ? linked->RemoteTxStart(server, callsign, claim, settings_.Name)
             : TKivoxRemoteClaim::Unknown;
  // Kept means the room left the floor with its current holder, so the claim is counted as a busy
  // floor.
  if (outcome == TKivoxRemoteClaim::Kept) Bump(counters_->BusyFloor);
  if (outcome == TKivoxRemoteClaim::Unknown) Bump(counters_->UnknownMember);
}

void TKivoxLinkGate::RemoteTxEnd(const std::string& server, std::string_view room,
                                 std::string_view callsign) {
  // The end of a turn that lost its claim is no fault: it is not counted.
  if (const auto linked = server_.RoomList->FindLinkedRoom(room, false))
    linked->RemoteTxEnd(server, callsign);
}

void TKivoxLinkGate::RemoteAudio(const std::string& server, std::string_view room,
                                 std::string_view callsign, std::string_view packet) {
  const auto linked = server_.RoomList->FindLinkedRoom(room, false);
  // A missing room and audio the room refused are both counted as BusyFloor.
  if (!linked || !linked->RemoteAudio(server, callsign, packet.data(), packet.size()))
    Bump(counters_->BusyFloor);
}

void TKivoxLinkGate::RemoteSilence(const std::string& server, std::string_view room,
                                   std::string_view callsign) {
  const auto linked = server_.RoomList->FindLinkedRoom(room, false);
  if (!linked || !linked->RemoteSilence(server, callsign)) Bump(counters_->BusyFloor);
}

void TKivoxLinkGate::RemoteState(const std::string& server,
                                 const std::vector<TKivoxLinkStateEntry>& entries) {
  // Room names go into the sets in capitals; call signs go in as given, so listing is matched
  // case-sensitively on the call sign.
  std::set<std::pair<std::string, std::string>> listed, talking;
  for (const auto& entry : entries) {
    // Re-joining refreshes members already held. Entries that RemoteJoin refuses stay out of
    // listed, so the sweep below removes them.
    if (!RemoteJoin(server, entry.Room, entry.Callsign, entry.Location, entry.Stamp)) continue;
    // A turn under way is weighed by its own claim, as when it began.
    if (entry.Talking) RemoteTxStart(server, entry.Room, entry.Callsign, entry.Claim);
    listed.insert({Capitals(entry.Room), entry.Callsign});
    if (entry.Talking) talking.insert({Capitals(entry.Room), entry.Callsign});
  }
  std::vector<std::string> gone;
  server_.RoomList->ForEachLinkedRoom([&](TKivoxRoom& room) {
    const std::string name = Capitals(room.LinkName());
    // The end of a turn may have been lost on the way: the list says who
    // still talks.
    if (room.RemoteTalkerServer() == server) {
      const std::string talker = room.RemoteTalker();
      if (talking.count({name, talker}) == 0) room.RemoteTxEnd(server, talker);
    }
    for (const auto& member : room.RemoteMembers()) {
      if (member.Server != server || listed.count({name, member.Callsign}) != 0) continue;
      room.RemoveRemote(server, member.Callsign);
      // Stored in capitals because that is the form of the claims_ keys.
      gone.push_back(Capitals(member.Callsign));
    }
  });
  // The lock is taken only after the room sweep. A claim is erased only while this server still
  // holds it, so a newer join by another server survives.
  std::lock_guard guard(claimsLock_);
  for (const auto& callsign : gone) {
    const auto found = claims_.find(callsign);
    if (found != claims_.end() && found->second.Server == server) claims_.erase(found);
  }
}

void TKivoxLinkGate::ServerGone(const std::string& server) {
  server_.RoomList->ForEachLinkedRoom([&](TKivoxRoom& room) { room.RemoveServer(server); });
  std::lock_guard guard(claimsLock_);
  std::erase_if(claims_, [&](const auto& entry) { return entry.second.Server == server; });
}

size_t TKivoxLinkGate::ExpireRemoteFloors(std::chrono::milliseconds quiet) {
  const auto now = std::chrono::steady_clock::now();
  const uint32_t talkTimeoutMs = server_.TalkTimeoutMs.load(std::memory_order_relaxed);
  // A time-out of 0 gives the earliest time point, so no floor counts as held too long and only
  // quiet applies; 60000 frees floors taken more than a minute ago.
  const auto heldBefore = talkTimeoutMs == 0 ? std::chrono::steady_clock::time_point::min()
                                             : now - std::chrono::milliseconds(talkTimeoutMs);
  size_t freed = 0;
  server_.RoomList->ForEachLinkedRoom([&](TKivoxRoom& room) {
    if (room.ExpireRemoteFloor(heldBefore, now - quiet)) ++freed;
  });
  return freed;
}

size_t TKivoxLinkGate::RemoteMembersExcept(const std::string& server) {
  std::lock_guard guard(claimsLock_);
  size_t held = 0;
  // Local claims and those of the given server are not counted.
  for (const auto& [callsign, claim] : claims_)
    if (!claim.Server.empty() && claim.Server != server) ++held;
  return held;
}

// Locks nest as room, then session, then claimsLock_ last as the leaf.
std::vector<TKivoxLinkStateEntry> TKivoxLinkGate::LocalState() {
  std::vector<TKivoxLinkStateEntry> entries;
  server_.RoomList->ForEachLinkedRoom([&](TKivoxRoom& room) {
    auto roomGuard = room.Lock();
    for (const auto& member : room.Members()) {
      TKivoxLinkStateEntry entry;
      entry.Room = room.LinkName();
      {
        std::lock_guard sessionGuard(member->SessionLock);
        // A member whose Room is cleared has left and is skipped; the continue releases the
        // session lock.
        if (!member->Room) continue;
        entry.Callsign = member->DirectoryCallsign;
        entry.Location = member->Location;
        entry.Talking = member->Transmitting;
      }
      if (entry.Talking) {
        entry.Claim = room.LocalClaim();
        // A room without a nonzero local claim reports its member as not talking.
        if (entry.Claim == 0) entry.Talking = false;
      }
      {
        std::lock_guard guard(claimsLock_);
        const auto found = claims_.find(Capitals(entry.Callsign));
        // Members without a local claim, such as one refused as a duplicate, are left out.
        if (found == claims_.end() || !found->second.Server.empty()) continue;
        // The stamp comes from the claim, so the state carries the same value that the join frame
        // sent.
        entry.Stamp = found->second.Stamp;
      }
      entries.push_back(std::move(entry));
    }
  });
  return entries;
}
