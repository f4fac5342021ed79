/*
 * Keeps the server's rooms under case-insensitive names. Rooms are created on first join, and a
 * non-static room is deleted when its last member leaves; each new room is marked as the parrot
 * room or a linked room. Joins and leaves take the list lock before the room lock, so a room
 * cannot vanish between lookup and membership change. Events go to an optional feed, counters and
 * directory queue. Snapshot and QueueAllMembers hold every room lock at once for an exact cut.
 * Lifecycle lines go to a log that rolls into one ".1" generation.
 */
#include "server/KivoxRoomList.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"
#include "server/KivoxLinkGate.h"
#include "server/KivoxLog.h"
#include "server/KivoxTime.h"

namespace {

// This counts lines written since the last rotation; the 251st line triggers a rotation.
constexpr int32_t RoomLogMaxLines = 250;

std::string RoomLogLine(const std::string& text) {
  std::string line = EscapeControls(text);
  // Control characters are escaped and the text is padded to 45 columns so the dates line up.
  // "Deleting Room A" (15 characters) gets 30 spaces, then four more before the date. Longer text
  // is not cut.
  if (line.size() < 45) line.resize(45, ' ');
  return line + "    " + DateTimeText();
}

}  // namespace

bool SameName(const std::string& a, const std::string& b) {
  // The length test rejects most names cheaply. Equal-length names then compare without case, so
  // "Net" and "NET" name one room.
  return a.size() == b.size() && CompareIgnoringCase(a, b) == 0;
}

TKivoxRoomList::TKivoxRoomList(std::string logFileName) : logFileName_(std::move(logFileName)) {
  // Mode "w" empties any earlier log. When opening fails, the reason is kept for LogFileError and
  // every later log line is skipped.
  logFile_ = std::fopen(logFileName_.c_str(), "w");
  if (logFile_ != nullptr) {
    std::fprintf(logFile_, "Room Logfile reset %s\n", DateTimeText().c_str());
    std::fflush(logFile_);
  } else {
    logFileError_ = std::strerror(errno);
  }
}

std::string TKivoxRoomList::LogFileError() {
  std::lock_guard guard(logLock_);
  return logFileError_;
}

TKivoxRoomList::~TKivoxRoomList() {
  {
    std::lock_guard guard(logLock_);
    // The log is closed under its own lock, which is released before the list lock is taken, so
    // the two are never held together here.
    if (logFile_ != nullptr) std::fclose(logFile_);
    logFile_ = nullptr;
  }
  std::lock_guard guard(listLock_);
  // Sessions point back at their rooms; forgetting the members here breaks
  // any cycle a session left behind.
  for (auto& entry : entries_) entry.Room->Clear();
  entries_.clear();
}

// The caller holds listLock_. A linear scan answers the first matching index, or -1.
int TKivoxRoomList::IndexOfLocked(const std::string& name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (SameName(entries_[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

bool TKivoxRoomList::IsStatic(const std::string& name) const {
  return std::any_of(staticNames_.begin(), staticNames_.end(),
                     [&](const std::string& s) { return SameName(s, name); });
}

int TKivoxRoomList::AddRoom(const std::string& name) {
  std::lock_guard guard(listLock_);
  // The room is marked while listLock_ is held, so no thread reaches it through the list unmarked.
  // A name matching the parrot becomes the parrot room even if the link also covers it.
  entries_.push_back({name, std::make_shared<TKivoxRoom>(*this)});
  if (parrot_ != nullptr && SameName(name, parrot_->Name())) entries_.back().Room->SetParrot(parrot_);
  else if (link_ != nullptr && link_->Links(name)) entries_.back().Room->SetLink(link_, name);
  return static_cast<int>(entries_.size()) - 1;
}

void TKivoxRoomList::Delete(int index) {
  std::lock_guard guard(listLock_);
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
  // This copy keeps the room alive while its lock is taken and released, and past the erase for
  // any thread still holding the room.
  auto room = entries_[index].Room;
  {
    // Wait until no other thread is still inside the room.
    auto roomGuard = room->Lock();
  }
  entries_.erase(entries_.begin() + index);
}

std::shared_ptr<TKivoxRoom> TKivoxRoomList::FindLinkedRoom(std::string_view name, bool create) {
  std::lock_guard guard(listLock_);
  const std::string wanted(name);
  int index = IndexOfLocked(wanted);
  if (index == -1) {
    // A new room is made only when create is set and the link gate covers the name. An existing
    // room with that name that is not linked answers nullptr.
    if (!create || link_ == nullptr || !link_->Links(wanted)) return nullptr;
    index = AddRoom(wanted);
  }
  const auto& room = entries_[index].Room;
  return room->Linked() ? room : nullptr;
}

bool TKivoxRoomList::DeleteIfUnusedLocked(TKivoxRoom& room) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].Room.get() != &room) continue;
    // Static rooms stay even when empty, and a room not in the list answers false.
    if (room.Count() != 0 || IsStatic(entries_[i].Name)) return false;
    LogRoomEvent("Deleting Room " + entries_[i].Name);
    Delete(static_cast<int>(i));
    return true;
  }
  return false;
}

void TKivoxRoomList::PublishRemote(TKivoxEventKind kind, const std::string& room,
                                   const std::string& callsign, const std::string& location,
                                   const std::string& server) {
  if (feed_ == nullptr) return;
  // Remote events carry client version 0 and a server name. Local ones carry the client version
  // and an empty server.
  feed_->Publish({kind, std::chrono::system_clock::now(), room, callsign, location, 0, server});
}

void TKivoxRoomList::SetParrot(TKivoxParrot* parrot) {
  std::lock_guard guard(listLock_);
  parrot_ = parrot;
}

int TKivoxRoomList::IndexOf(const std::string& name) {
  std::lock_guard guard(listLock_);
  return IndexOfLocked(name);
}

void TKivoxRoomList::AddStaticRooms(const std::vector<std::string>& names) {
  std::lock_guard guard(listLock_);
  for (const auto& name : names) {
    AddRoom(name);
    staticNames_.push_back(name);
  }
}

TKivoxStaticRoomChange TKivoxRoomList::SetStaticRooms(const std::vector<std::string>& names) {
  std::lock_guard guard(listLock_);
  TKivoxStaticRoomChange change;
  // Worked case: old {A, B} and new {B, C} give Removed {A} and Added {C}. Added is checked
  // against the old names, before staticNames_ is replaced. A removed room that still has members
  // is kept and goes later through LeaveAtLocked.
  for (const auto& name : staticNames_) {
    if (std::any_of(names.begin(), names.end(), [&](const auto& n) { return SameName(n, name); }))
      continue;
    change.Removed.push_back(name);
  }
  for (const auto& name : names) {
    if (IsStatic(name)) continue;
    change.Added.push_back(name);
    if (IndexOfLocked(name) == -1) AddRoom(name);
  }
  staticNames_ = names;
  for (const auto& name : change.Removed) {
    const int index = IndexOfLocked(name);
    if (index != -1 && entries_[index].Room->Count() == 0) Delete(index);
  }
  return change;
}

std::shared_ptr<TKivoxRoom> TKivoxRoomList::JoinRoom(const std::string& name,
                                                     const TKivoxSessionPtr& session) {
  std::shared_ptr<TKivoxRoom> room;
  {
    std::lock_guard guard(listLock_);
    int index = IndexOfLocked(name);
    if (index == -1) index = AddRoom(name);
    room = entries_[index].Room;
    // AddMember runs under listLock_, so Delete, which needs that lock, cannot remove the room
    // between lookup and join.
    room->AddMember(session);
  }
  // The session lock is taken only after the list lock is gone, because AddMember must be called
  // without it.
  std::lock_guard sessionGuard(session->SessionLock);
  session->State = ssInRoom;
  return room;
}

void TKivoxRoomList::LeaveRoom(const TKivoxSessionPtr& session) {
  std::string previous;
  {
    // The room is found by the session's PreviousRoomName, read under the session lock. That lock
    // is released before the list lock is taken, and an unknown name does nothing more after
    // logging.
    std::lock_guard sessionGuard(session->SessionLock);
    previous = session->PreviousRoomName;
  }
  std::lock_guard guard(listLock_);
  const int index = IndexOfLocked(previous);
  LogRoomEvent(std::to_string(index));
  if (index == -1) return;
  LeaveAtLocked(index, session);
}

void TKivoxRoomList::LeaveCurrentRoom(const TKivoxSessionPtr& session) {
  std::lock_guard guard(listLock_);
  std::shared_ptr<TKivoxRoom> room;
  {
    // Unlike LeaveRoom, this matches the room pointer stored in the session. The session lock
    // nests inside the list lock, and a room no longer listed is left alone.
    std::lock_guard sessionGuard(session->SessionLock);
    room = session->Room;
  }
  if (!room) return;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].Room != room) continue;
    LogRoomEvent(std::to_string(i));
    LeaveAtLocked(static_cast<int>(i), session);
    return;
  }
}

void TKivoxRoomList::LeaveAtLocked(int index, const TKivoxSessionPtr& session) {
  auto room = entries_[index].Room;
  room->RemoveMember(session);
  // Count is read after the removal, so the leave that empties a non-static room deletes it.
  if (room->Count() == 0 && !IsStatic(entries_[index].Name)) {
    LogRoomEvent("Deleting Room " + entries_[index].Name);
    Delete(index);
  }
}

void TKivoxRoomList::SendRoomList(TKivoxSession& session) {
  std::vector<std::string> names;
  {
    std::lock_guard guard(listLock_);
    for (const auto& entry : entries_) {
      // ADMIN is hidden from clients, compared exactly rather than through SameName.
      if (entry.Name != "ADMIN") names.push_back(entry.Name);
    }
  }
  // Names were copied so the write happens outside listLock_. The message is a type byte, an int32
  // count, then each name.
  TMemoryStream message;
  WriteByte(message, MT_ROOMNAMES);
  WriteInt32(message, static_cast<int32_t>(names.size()));
  for (const auto& name : names) WriteString(message, name);
  if (session.Connection->IsConnected()) session.Connection->WriteWholeStream(message);
}

size_t TKivoxRoomList::Count() {
  std::lock_guard guard(listLock_);
  return entries_.size();
}

std::vector<std::string> TKivoxRoomList::Names() {
  std::lock_guard guard(listLock_);
  std::vector<std::string> names;
  for (const auto& entry : entries_) names.push_back(entry.Name);
  return names;
}

std::shared_ptr<TKivoxRoom> TKivoxRoomList::RoomAt(int index) {
  std::lock_guard guard(listLock_);
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return nullptr;
  return entries_[index].Room;
}

std::string TKivoxRoomList::NameOf(const TKivoxRoom& room) {
  std::lock_guard guard(listLock_);
  for (const auto& entry : entries_) {
    if (entry.Room.get() == &room) return entry.Name;
  }
  return {};
}

void TKivoxRoomList::LogRoomEvent(const std::string& text) {
  const std::string line = RoomLogLine(text);
  std::lock_guard guard(logLock_);
  if (logFile_ == nullptr) return;
  std::fprintf(logFile_, "%s\n", line.c_str());
  std::fflush(logFile_);
  // Past the limit, the file is closed, renamed to ".1" and reopened empty. If reopening fails,
  // logging stops.
  if (++logLineCount_ > RoomLogMaxLines) {
    std::fclose(logFile_);
    // One generation of history, as for xlog.txt.
    std::rename(logFileName_.c_str(), (logFileName_ + ".1").c_str());
    logFile_ = std::fopen(logFileName_.c_str(), "w");
    logLineCount_ = 0;
  }
}

void TKivoxRoomList::SetPlane(TKivoxEventFeed* feed, TKivoxCounters* counters) {
  feed_ = feed;
  counters_ = counters;
}

void TKivoxRoomList::QueueEvent(int32_t event, TKivoxSession& session) {
  bool directory;
  {
    std::lock_guard guard(queueLock_);
    directory = queue_.Enabled;
  }
  // With no directory queue, feed or counters there is nothing to tell, so the session lock is
  // never taken.
  if (!directory && feed_ == nullptr && counters_ == nullptr) return;
  std::string room, callsign, location;
  bool transmitting;
  int32_t clientVersion;
  {
    std::lock_guard sessionGuard(session.SessionLock);
    // Named as the directory was told at the join: a member in the middle of
    // a move has already stored the room and call sign it asked for next.
    room = session.DirectoryRoomName;
    callsign = session.DirectoryCallsign;
    // A leave still passes after the session's Room is cleared, so departures are reported. Other
    // events for ADMIN or a roomless session are dropped.
    if (event != maLeft && (room == "ADMIN" || !session.Room)) return;
    location = session.Location;
    transmitting = session.Transmitting;
    clientVersion = session.ClientVersion;
  }
  PublishToPlane(event, room, callsign, location, clientVersion);
  if (!directory) return;
  std::lock_guard guard(queueLock_);
  // Enabled is checked again because SetQueueEnabled may have turned the queue off since the first
  // look. A failed Append empties the whole queue rather than leave a partial one.
  if (!queue_.Enabled) return;
  try {
    queue_.Append(event, room, callsign, location, transmitting);
  } catch (const std::exception&) {
    queue_.Clear();
  }
}

// The plane gets the same cut as the directory: this runs under the room
// lock, and the feed's queues drop rather than wait.
void TKivoxRoomList::PublishToPlane(int32_t event, const std::string& room,
                                    const std::string& callsign, const std::string& location,
                                    int32_t clientVersion) {
  if (room == "ADMIN") return;
  TKivoxEventKind kind;
  // Only these four actions become events. TxEnd is published but not counted.
  switch (event) {
    case maPresent: kind = TKivoxEventKind::Join; break;
    case maLeft: kind = TKivoxEventKind::Leave; break;
    case maStartTx: kind = TKivoxEventKind::TxStart; break;
    case maStopTx: kind = TKivoxEventKind::TxEnd; break;
    default: return;
  }
  if (counters_ != nullptr) {
    if (kind == TKivoxEventKind::Join) TKivoxCounters::Bump(counters_->Joins);
    if (kind == TKivoxEventKind::Leave) TKivoxCounters::Bump(counters_->Leaves);
    if (kind == TKivoxEventKind::TxStart) TKivoxCounters::Bump(counters_->Transmissions);
  }
  if (feed_ == nullptr) return;
  feed_->Publish({kind, std::chrono::system_clock::now(), room, callsign, location, clientVersion, {}});
}

std::vector<TKivoxRoomStatus> TKivoxRoomList::Snapshot() {
  std::vector<TKivoxRoomStatus> rooms;
  std::lock_guard guard(listLock_);
  std::vector<std::unique_lock<std::recursive_mutex>> roomGuards;
  roomGuards.reserve(entries_.size());
  // Every room lock is taken in list order under listLock_. The locks are recursive, so Members
  // and RemoteTalker can retake them.
  for (auto& entry : entries_) roomGuards.push_back(entry.Room->Lock());
  for (auto& entry : entries_) {
    if (entry.Name == "ADMIN") continue;
    TKivoxRoomStatus status;
    status.Name = entry.Name;
    status.Static = IsStatic(entry.Name);
    for (const auto& member : entry.Room->Members()) {
      std::lock_guard sessionGuard(member->SessionLock);
      // A member whose Room is already cleared is in the middle of leaving and is skipped.
      if (!member->Room) continue;
      status.Members.push_back({member->Callsign, member->Location, member->ClientVersion,
                                member->ConnectedSince, member->InRoomSince,
                                member->Transmitting, {}});
      if (member->Transmitting) status.Talker = member->Callsign;
    }
    // Talker ends up as the last talking member found, with remote members checked after local
    // ones. Remote members report version 0 and use Since for both times.
    const std::string remoteTalker = entry.Room->RemoteTalker();
    const std::string remoteTalkerServer = entry.Room->RemoteTalkerServer();
    for (const auto& member : entry.Room->RemoteMembers()) {
      const bool talking = member.Server == remoteTalkerServer && member.Callsign == remoteTalker;
      status.Members.push_back({member.Callsign, member.Location, 0, member.Since, member.Since,
                                talking, member.Server});
      if (talking) status.Talker = member.Callsign;
    }
    rooms.push_back(std::move(status));
  }
  return rooms;
}

// The snapshot is built with all locks held and then replaces the pending queue. Events queued
// before it are covered by it, and later ones follow it.
void TKivoxRoomList::QueueAllMembers() {
  TKivoxMessageQueue snapshot;
  std::lock_guard guard(listLock_);
  std::vector<std::unique_lock<std::recursive_mutex>> roomGuards;
  roomGuards.reserve(entries_.size());
  for (auto& entry : entries_) roomGuards.push_back(entry.Room->Lock());
  for (auto& entry : entries_) {
    for (const auto& member : entry.Room->Members()) {
      std::lock_guard sessionGuard(member->SessionLock);
      // A member caught in the middle of a move has already stored the name
      // it asked for; record it in the room it is still in, under the name
      // the leave event that follows will use.
      const std::string& room = member->DirectoryRoomName;
      if (room == "ADMIN" || !member->Room) continue;
      snapshot.Append(maPresent, room, member->DirectoryCallsign, member->Location,
                      member->Transmitting);
    }
  }
  std::lock_guard queueGuard(queueLock_);
  // If the queue was disabled meanwhile, the snapshot is thrown away and the queue emptied.
  if (!queue_.Enabled) {
    queue_.Clear();
    return;
  }
  snapshot.Enabled = true;
  queue_ = std::move(snapshot);
}

std::vector<uint8_t> TKivoxRoomList::TakeQueue() {
  std::lock_guard guard(queueLock_);
  return queue_.Take();
}

void TKivoxRoomList::SetQueueEnabled(bool enabled) {
  std::lock_guard guard(queueLock_);
  queue_.Enabled = enabled;
  // Disabling also drops whatever is pending.
  if (!enabled) queue_.Clear();
}

bool TKivoxRoomList::QueueEnabled() {
  std::lock_guard guard(queueLock_);
  return queue_.Enabled;
}
