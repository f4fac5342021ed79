#include "server/KivoxRoom.h"

#include <algorithm>
#include <cerrno>

#include "net/IdException.h"

#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"
#include "server/KivoxLinkGate.h"
#include "server/KivoxParrot.h"
#include "server/KivoxRoomList.h"

namespace {

void AppendPresentEntry(std::string& out, const std::string& callsign, const std::string& location,
                        bool transmitting) {
  out += EncodeInt32(maPresent);
  out += EncodeString(callsign);
  out += EncodeString(location);
  out.push_back(transmitting ? 1 : 0);
}

std::string MembersHeader(int32_t count) {
  std::string out(1, static_cast<char>(MT_MEMBERS));
  out += EncodeInt32(count);
  return out;
}

// A write that only happens while the member is connected and never waits
// on it: what its socket cannot take now is queued for it, and a member whose
// queue would pass its hard bound is dropped. The member's own thread
// notices the closed connection, ends the session and counts the drop.
// Answers whether the bytes were written or queued; a skipped or dropped
// write counts as no traffic.
bool WriteQuietly(TIdTCPConnection& connection, const void* data, size_t size) {
  return connection.IsConnected() && connection.WriteOrDrop(data, size);
}

void WriteQuietly(TKivoxSession& member, const void* data, size_t size) {
  WriteQuietly(*member.Connection, data, size);
}

// The name the room knows the member by; a member that asked for another
// one is still known by the old one until it leaves.
std::string CallsignOf(TKivoxSession& session) {
  std::lock_guard guard(session.SessionLock);
  return session.Room ? session.DirectoryCallsign : session.Callsign;
}

}  // namespace

std::string MembersPresentMessage(const std::string& callsign, const std::string& location,
                                  bool transmitting) {
  std::string out = MembersHeader(1);
  AppendPresentEntry(out, callsign, location, transmitting);
  return out;
}

std::string MembersActionMessage(int32_t action, const std::string& callsign) {
  std::string out = MembersHeader(1);
  out += EncodeInt32(action);
  out += EncodeString(callsign);
  return out;
}

std::string MembersClearMessage() {
  std::string out = MembersHeader(1);
  out += EncodeInt32(maClear);
  return out;
}

void TKivoxRoom::SendToMembers(const std::string& message, const TKivoxSession* except,
                               const TKivoxSession* about) {
  for (const auto& member : members_) {
    if (parrot_ != nullptr && member.get() != about) continue;
    if (member.get() != except)
      WriteQuietly(*member, message.data(), message.size());
  }
}

int TKivoxRoom::AddMember(const TKivoxSessionPtr& session) {
  std::string callsign, location;
  bool transmitting;
  {
    std::lock_guard guard(session->SessionLock);
    callsign = session->Callsign;
    location = session->Location;
    transmitting = session->Transmitting;
  }
  std::lock_guard guard(lock_);
  int index = -1;
  if (std::find(members_.begin(), members_.end(), session) == members_.end()) {
    members_.push_back(session);
    MembersChanged();
    index = static_cast<int>(members_.size()) - 1;
  }
  SendToMembers(MembersPresentMessage(callsign, location, transmitting), nullptr, session.get());
  {
    std::lock_guard sessionGuard(session->SessionLock);
    // A repeated join of the same room is no new entry.
    if (session->Room.get() != this) session->InRoomSince = std::chrono::system_clock::now();
    session->Room = shared_from_this();
    session->State = ssInRoom;
    session->DirectoryRoomName = session->RoomName;
    session->DirectoryCallsign = session->Callsign;
  }
  owner_.QueueEvent(maPresent, *session);
  if (link_ != nullptr) link_->Joined(linkName_, callsign, location, *session);
  return index;
}

void TKivoxRoom::RemoveMember(const TKivoxSessionPtr& session) {
  std::lock_guard guard(lock_);
  // Read under the room lock: a floor released meanwhile (the talk timer)
  // and taken by another member is not freed again here.
  bool transmitting;
  {
    std::lock_guard sessionGuard(session->SessionLock);
    transmitting = session->Transmitting;
  }
  auto found = std::find(members_.begin(), members_.end(), session);
  if (found == members_.end()) return;
  members_.erase(found);
  MembersChanged();
  if (parrot_ != nullptr) parrot_->Forget(*session);
  // A departing talker never leaves the floor taken.
  if (transmitting) EndTx(session);
  const std::string callsign = CallsignOf(*session);
  SendToMembers(MembersActionMessage(maLeft, callsign));
  if (link_ != nullptr) link_->Left(linkName_, callsign);
  {
    std::lock_guard sessionGuard(session->SessionLock);
    if (session->Room.get() == this) session->Room.reset();
    session->State = ssConnected;
  }
  owner_.QueueEvent(maLeft, *session);
}

void TKivoxRoom::SendMemberList(const TKivoxSessionPtr& session) {
  std::lock_guard guard(lock_);
  std::string message = MembersClearMessage();
  const bool listed = std::find(members_.begin(), members_.end(), session) != members_.end();
  message += MembersHeader(
      static_cast<int32_t>(parrot_ ? 1 + (listed ? 1 : 0) : members_.size() + remote_.size()));
  if (parrot_ != nullptr) AppendPresentEntry(message, parrot_->Name(), TKivoxParrot::Location, false);
  for (const auto& member : members_) {
    if (parrot_ != nullptr && member != session) continue;
    std::lock_guard memberGuard(member->SessionLock);
    AppendPresentEntry(message, member->Callsign, member->Location, member->Transmitting);
  }
  for (const auto& member : remote_)
    AppendPresentEntry(message, member.Callsign, member.Location,
                       IsRemoteTalker(member.Server, member.Callsign));
  // Two messages, back to back, queued under the room lock like every room
  // write, so that the joiner sees the list before any later event of the
  // room and a joiner that does not read holds up nobody.
  WriteQuietly(*session, message.data(), message.size());
}

bool TKivoxRoom::TryStartTx(const TKivoxSessionPtr& session) {
  std::lock_guard guard(lock_);
  if (parrot_ != nullptr) {
    // Every member has a floor of its own here, unless the parrot is full.
    if (!parrot_->BeginRecording(session)) return false;
    StartTx(session);
    return true;
  }
  const bool wasFree = floorFree_;
  if (wasFree) {
    floorFree_ = false;
    StartTx(session);
  }
  return wasFree;
}

void TKivoxRoom::StartTx(const TKivoxSessionPtr& session) {
  std::lock_guard guard(lock_);
  std::string callsign;
  {
    std::lock_guard sessionGuard(session->SessionLock);
    session->Transmitting = true;
    callsign = session->Room ? session->DirectoryCallsign : session->Callsign;
  }
  SendToMembers(MembersActionMessage(maStartTx, callsign), nullptr, session.get());
  owner_.QueueEvent(maStartTx, *session);
  if (link_ != nullptr) {
    localTalker_ = session.get();
    localClaim_ = link_->TxStarted(linkName_, callsign);
  }
}

void TKivoxRoom::EndTx(const TKivoxSessionPtr& session) {
  std::lock_guard guard(lock_);
  std::string message(1, static_cast<char>(MT_COURTESY));
  const std::string callsign = CallsignOf(*session);
  message += MembersActionMessage(maStopTx, callsign);
  SendToMembers(message, nullptr, session.get());
  if (link_ != nullptr && localTalker_ == session.get()) {
    localTalker_ = nullptr;
    link_->TxEnded(linkName_, callsign);
  }
  if (parrot_ != nullptr) parrot_->Finish(*session);
  floorFree_ = true;
  {
    std::lock_guard sessionGuard(session->SessionLock);
    session->Transmitting = false;
  }
  owner_.QueueEvent(maStopTx, *session);
}

void TKivoxRoom::RelayAudio(const TKivoxSessionPtr& session) {
  std::lock_guard guard(lock_);
  const TMemoryStream& packet = session->PacketBuffer;
  if (parrot_ != nullptr) parrot_->Record(*session, packet.Data(), packet.Size());
  if (link_ != nullptr) {
    // A claim from another server may have taken the floor since the
    // sender looked: its packet then goes nowhere, as on a busy floor.
    if (localTalker_ != session.get()) {
      session->PacketBuffer.Clear();
      return;
    }
    // Read under the room lock, which guards it as the join set it.
    link_->Audio(linkName_, session->DirectoryCallsign, packet.Data(), packet.Size());
  }
  // Every member's connection is cold here: asked for all at once, their
  // cache misses overlap instead of adding up member by member.
  for (const TRelayTarget& target : relayTargets_) {
    target.Connection->PrefetchForWrite();
    __builtin_prefetch(target.BytesOut, 1);
  }
  for (const TRelayTarget& target : relayTargets_) {
    if (target.Session == session.get() || parrot_ != nullptr) continue;
    if (WriteQuietly(*target.Connection, packet.Data(), packet.Size()))
      AddTraffic(*target.BytesOut, packet.Size());
  }
  session->PacketBuffer.Clear();
}

void TKivoxRoom::RelaySilence(const TKivoxSessionPtr& session) {
  std::lock_guard guard(lock_);
  const std::string silence(1, static_cast<char>(MT_SILENCE));
  if (parrot_ != nullptr) parrot_->Record(*session, silence.data(), silence.size());
  if (link_ != nullptr) {
    if (localTalker_ != session.get()) return;
    link_->Silence(linkName_, session->DirectoryCallsign);
  }
  SendToMembers(silence, session.get(), session.get());
}

size_t TKivoxRoom::Count() {
  std::lock_guard guard(lock_);
  return members_.size() + remote_.size();
}

bool TKivoxRoom::FloorFree() {
  std::lock_guard guard(lock_);
  return floorFree_;
}

std::vector<TKivoxSessionPtr> TKivoxRoom::Members() {
  std::lock_guard guard(lock_);
  return members_;
}

void TKivoxRoom::MembersChanged() {
  relayTargets_.clear();
  for (const auto& member : members_)
    relayTargets_.push_back({member.get(), member->Connection.get(), &member->BytesOut});
}

void TKivoxRoom::Clear() {
  std::lock_guard guard(lock_);
  members_.clear();
  relayTargets_.clear();
  remote_.clear();
  localTalker_ = nullptr;
}
