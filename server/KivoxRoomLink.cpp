// The linked half of a room: members on other servers, a floor held from
// there, and their audio. Everything a client sees of it is built here from
// checked values, in the same messages a local member causes.
#include <algorithm>

#include "protocol/MessageTypes.h"
#include "server/KivoxEventFeed.h"
#include "server/KivoxRoom.h"
#include "server/KivoxRoomList.h"

namespace {

// Members are matched on server and call sign together, so the same call sign on two servers stays
// two separate members.
bool Same(const TKivoxRemoteMember& member, std::string_view server, std::string_view callsign) {
  return member.Server == server && member.Callsign == callsign;
}

// The earlier claim wins; equal claims go to the smaller server name, which
// every server compares the same way.
bool ClaimBeats(uint64_t claim, std::string_view server, uint64_t otherClaim,
                std::string_view otherServer) {
  // A lower claim is the earlier key-up. Claims 100 and 250 give the floor to 100. With both at
  // 100, server "alpha" beats "bravo" by plain byte comparison, with no case folding.
  if (claim != otherClaim) return claim < otherClaim;
  return server < otherServer;
}

}  // namespace

// A known member whose location is unchanged only has its stamp refreshed, and nobody is told. A
// changed location is announced again like a rejoin, with its floor flag, but it still answers
// false and publishes no join. Only a new member is appended, announced as not transmitting and
// published as a join.
bool TKivoxRoom::AddRemote(const TKivoxRemoteMember& member) {
  std::lock_guard guard(lock_);
  for (auto& known : remote_) {
    if (!Same(known, member.Server, member.Callsign)) continue;
    if (known.Location == member.Location) {
      known.Stamp = member.Stamp;
      return false;
    }
    // A new location is a new entry to the members, as a local rejoin is.
    known.Location = member.Location;
    known.Stamp = member.Stamp;
    SendToMembers(MembersPresentMessage(member.Callsign, member.Location,
                                        IsRemoteTalker(member.Server, member.Callsign)));
    return false;
  }
  remote_.push_back(member);
  SendToMembers(MembersPresentMessage(member.Callsign, member.Location, false));
  owner_.PublishRemote(TKivoxEventKind::Join, linkName_, member.Callsign, member.Location,
                       member.Server);
  return true;
}

bool TKivoxRoom::RemoveRemote(std::string_view server, std::string_view callsign) {
  std::lock_guard guard(lock_);
  auto found = std::find_if(remote_.begin(), remote_.end(),
                            [&](const auto& member) { return Same(member, server, callsign); });
  if (found == remote_.end()) return false;
  // When the leaving member holds the floor, its turn ends first. Local members then see the stop
  // before the leave, and the floor is free.
  if (IsRemoteTalker(server, callsign)) EndRemoteTx();
  // The member is moved out before the erase because the leave message and event still need its
  // call sign, location and server.
  const TKivoxRemoteMember member = std::move(*found);
  remote_.erase(found);
  SendToMembers(MembersActionMessage(maLeft, member.Callsign));
  owner_.PublishRemote(TKivoxEventKind::Leave, linkName_, member.Callsign, member.Location,
                       member.Server);
  return true;
}

bool TKivoxRoom::HasRemote(std::string_view server, std::string_view callsign) {
  std::lock_guard guard(lock_);
  return std::any_of(remote_.begin(), remote_.end(),
                     [&](const auto& member) { return Same(member, server, callsign); });
}

size_t TKivoxRoom::RemoveServer(std::string_view server) {
  std::lock_guard guard(lock_);
  // Call signs are collected first because RemoveRemote erases from remote_ and would break a loop
  // over it. RemoveRemote retakes the recursive room lock, so each member gets its own floor end,
  // leave message and event.
  std::vector<std::string> leaving;
  for (const auto& member : remote_)
    if (member.Server == server) leaving.push_back(member.Callsign);
  for (const auto& callsign : leaving) RemoveRemote(server, callsign);
  return leaving.size();
}

TKivoxRemoteClaim TKivoxRoom::RemoteTxStart(std::string_view server, std::string_view callsign,
                                            uint64_t claim, std::string_view ownName) {
  std::lock_guard guard(lock_);
  // An unknown member answers Unknown before anything changes. A repeated start from the current
  // talker answers Taken with no new announcement.
  if (!std::any_of(remote_.begin(), remote_.end(),
                   [&](const auto& member) { return Same(member, server, callsign); }))
    return TKivoxRemoteClaim::Unknown;
  if (IsRemoteTalker(server, callsign)) return TKivoxRemoteClaim::Taken;
  if (localTalker_ != nullptr) {
    // The remote claim is weighed against the local talker's claim under this server's own name.
    // Remote 500 against local 700 wins, and the local member is ended through EndTx. Remote 700
    // against local 500 answers Kept.
    if (!ClaimBeats(claim, server, localClaim_, ownName)) return TKivoxRemoteClaim::Kept;
    // Both keyed up before either heard of the other: the local talker
    // gives way, as every other server decides too.
    for (const auto& member : members_) {
      if (member.get() == localTalker_) {
        EndTx(member);
        break;
      }
    }
  } else if (remoteTalking_) {
    // A server gives its floor to one member at a time: a new turn from the
    // server that holds it follows its last one, whose end was lost.
    if (remoteTalkerServer_ != server &&
        !ClaimBeats(claim, server, remoteClaim_, remoteTalkerServer_))
      return TKivoxRemoteClaim::Kept;
    EndRemoteTx();
  }
  floorFree_ = false;
  remoteTalking_ = true;
  remoteTalkerServer_ = server;
  remoteTalker_ = callsign;
  remoteClaim_ = claim;
  // Both clocks restart here, so ExpireRemoteFloor measures the hold and the silence from this
  // moment.
  remoteSince_ = remoteHeard_ = std::chrono::steady_clock::now();
  SendToMembers(MembersActionMessage(maStartTx, remoteTalker_));
  std::string location;
  for (const auto& member : remote_)
    if (Same(member, server, callsign)) location = member.Location;
  owner_.PublishRemote(TKivoxEventKind::TxStart, linkName_, remoteTalker_, location,
                       remoteTalkerServer_);
  return TKivoxRemoteClaim::Taken;
}

void TKivoxRoom::EndRemoteTx() {
  // The courtesy byte travels in the same write as the stop, so members get both in order. The
  // talker's names are cleared only afterwards because the message and event still need them.
  std::string message(1, static_cast<char>(MT_COURTESY));
  message += MembersActionMessage(maStopTx, remoteTalker_);
  SendToMembers(message);
  std::string location;
  for (const auto& member : remote_)
    if (Same(member, remoteTalkerServer_, remoteTalker_)) location = member.Location;
  owner_.PublishRemote(TKivoxEventKind::TxEnd, linkName_, remoteTalker_, location,
                       remoteTalkerServer_);
  remoteTalking_ = false;
  remoteTalkerServer_.clear();
  remoteTalker_.clear();
  floorFree_ = true;
}

bool TKivoxRoom::RemoteTxEnd(std::string_view server, std::string_view callsign) {
  std::lock_guard guard(lock_);
  if (!IsRemoteTalker(server, callsign)) return false;
  EndRemoteTx();
  return true;
}

bool TKivoxRoom::RemoteAudio(std::string_view server, std::string_view callsign,
                             const void* data, size_t size) {
  std::lock_guard guard(lock_);
  if (!IsRemoteTalker(server, callsign)) return false;
  remoteHeard_ = std::chrono::steady_clock::now();
  for (const TRelayTarget& target : relayTargets_) {
    // No write waits. Traffic is counted only for members whose WriteOrDrop accepted the packet.
    if (target.Connection->IsConnected() && target.Connection->WriteOrDrop(data, size))
      AddTraffic(*target.BytesOut, size);
  }
  return true;
}

bool TKivoxRoom::RemoteSilence(std::string_view server, std::string_view callsign) {
  std::lock_guard guard(lock_);
  if (!IsRemoteTalker(server, callsign)) return false;
  remoteHeard_ = std::chrono::steady_clock::now();
  // The silence marker is a single type byte and, unlike audio, is not added to traffic.
  const char silence = static_cast<char>(MT_SILENCE);
  for (const TRelayTarget& target : relayTargets_)
    if (target.Connection->IsConnected()) target.Connection->WriteOrDrop(&silence, 1);
  return true;
}

bool TKivoxRoom::ExpireRemoteFloor(std::chrono::steady_clock::time_point heldBefore,
                                   std::chrono::steady_clock::time_point heardBefore) {
  std::lock_guard guard(lock_);
  // The turn ends when either limit is passed. With heldBefore a minute ago and heardBefore five
  // seconds ago, a floor taken thirty seconds ago but last heard ten seconds ago expires for
  // silence.
  if (!remoteTalking_ || (remoteSince_ >= heldBefore && remoteHeard_ >= heardBefore)) return false;
  EndRemoteTx();
  return true;
}

std::vector<TKivoxRemoteMember> TKivoxRoom::RemoteMembers() {
  std::lock_guard guard(lock_);
  return remote_;
}

std::string TKivoxRoom::RemoteTalker() {
  std::lock_guard guard(lock_);
  return remoteTalking_ ? remoteTalker_ : std::string();
}

std::string TKivoxRoom::RemoteTalkerServer() {
  std::lock_guard guard(lock_);
  return remoteTalking_ ? remoteTalkerServer_ : std::string();
}

uint64_t TKivoxRoom::LocalClaim() {
  std::lock_guard guard(lock_);
  // The stored claim is reported only while localTalker_ is set.
  return localTalker_ != nullptr ? localClaim_ : 0;
}
