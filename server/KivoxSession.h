#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/IdPeerThread.h"
#include "server/KivoxAddressKey.h"

class TKivoxRoom;

// Admission state of a session. Values below 2 make the dispatcher drop it.
enum TSessionState : uint8_t {
  ssBarredUntil = 0,
  ssBarred = 1,
  ssInRoom = 4,
  ssConnected = 5,
};

// The session record of one client: the fields the server core keeps on top
// of the connection layer's (Connection, SessionLock, PacketBuffer,
// PingSentAt, IsAdmin, PingThread). Fields are guarded by SessionLock; those
// that only the session's own thread changes (SilenceCount, FirstJoin,
// Callsign, Room) may be read by that thread without it.
class TKivoxSession : public TIdPeerThread {
 public:
  using TIdPeerThread::TIdPeerThread;

  std::string Callsign;
  std::string Location;
  std::string JoinPassword;
  std::string RoomName;
  std::shared_ptr<TKivoxRoom> Room;  // none while outside a room
  bool Transmitting = false;
  int32_t Address[4] = {0, 0, 0, 0};
  int32_t ClientID = 0;
  int32_t PingTime = 0;
  // Relayed audio bytes written to this member: an atomic, so that a relay
  // counts them without taking every member's SessionLock.
  std::atomic<int32_t> BytesOut{0};
  int32_t BytesIn = 0;
  bool Muted = false;
  bool FirstJoin = true;
  int32_t ClientVersion = 0;
  uint32_t PingReplyAt = 0;
  double SilenceCount = 0;
  // When this member last asked for the floor (steady clock; set before
  // the floor is taken, so the talk timer never sees a turn with an older
  // start). Written by its own thread under SessionLock.
  std::chrono::steady_clock::time_point TalkStartedAt;
  // Whether TalkTimeout took the floor away (set by the talk timer); its
  // audio is then ignored until it sends an end of transmission or a
  // silence message.
  std::atomic<bool> TalkTimedOut{false};
  int32_t MuteUntil = 0;
  TSessionState State = ssConnected;
  std::string PreviousRoomName;
  // The room name this member's join was reported to the directory under,
  // set under the room lock as it joins: its leave and any snapshot name
  // the room the same way, whatever the room list spells or it asks next.
  std::string DirectoryRoomName;
  // The call sign the room and the directory were told at that join: a
  // member that joins elsewhere under a new call sign leaves under this one,
  // so that the room, the directory and the history close what they opened.
  std::string DirectoryCallsign;
  // Set when the session is built at accept; the admission deadline counts
  // from here.
  const std::chrono::steady_clock::time_point ConnectedAt = std::chrono::steady_clock::now();
  // The peer's address, set by the listener before the session is shared;
  // constant afterwards, so any thread reads it without a lock.
  std::string AcceptedFrom;
  // Its Address numbers and the network its admission place and password
  // guesses count under (an IPv6 client's /64); set and constant with
  // AcceptedFrom.
  TKivoxPeerAddress Peer;
  // Whether the session holds an admission place (the server waits on its
  // first message); changed under the admission's place lock.
  std::atomic<bool> HoldsPlace{false};
  // Set once the first join has been read whole: from then on the client
  // waits on the server (a busy room), not the other way round.
  std::atomic<bool> JoinReceived{false};
  // Time the server spent on this connection's messages before its first
  // join (a login answered behind a busy room list): the admission deadline
  // does not count it. Steady-clock nanoseconds; ServerBusySince is 0 while
  // the server is not working for it.
  std::atomic<int64_t> ServerBusySince{0};
  std::atomic<int64_t> ServerBusyNs{0};
  // The same moment and the last room entry on the wall clock, for the
  // status page.
  const std::chrono::system_clock::time_point ConnectedSince = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point InRoomSince;
};

using TKivoxSessionPtr = std::shared_ptr<TKivoxSession>;

// Traffic counters wrap instead of overflowing; the admin list resets them
// once they pass one million anyway.
inline void AddTraffic(int32_t& counter, size_t bytes) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(bytes));
}
inline void AddTraffic(std::atomic<int32_t>& counter, size_t bytes) {
  counter.fetch_add(static_cast<int32_t>(bytes), std::memory_order_relaxed);  // wraps
}
