#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/KivoxLinkOutbox.h"
#include "server/KivoxLinkWire.h"
#include "server/KivoxPattern.h"
#include "server/KivoxSession.h"

class TKivox;

// Totals of the link, kept by the link across server rebuilds. Relaxed
// atomics: the relay path bumps some of them.
struct TKivoxLinkCounters {
  std::atomic<uint64_t> Published{0};
  std::atomic<uint64_t> Received{0};
  std::atomic<uint64_t> Reconnects{0};
  // Dropped, by reason.
  std::atomic<uint64_t> Malformed{0};      // no well-formed message
  std::atomic<uint64_t> BusyFloor{0};      // audio or a claim while another holds the floor
  std::atomic<uint64_t> UnlinkedRoom{0};   // a room this server does not link
  std::atomic<uint64_t> UnknownMember{0};  // a member the sender never announced
  std::atomic<uint64_t> CallsignInUse{0};  // a join that lost to a member elsewhere
  std::atomic<uint64_t> NameClaimed{0};    // a server name another instance holds
  std::atomic<uint64_t> BusDown{0};        // published while the bus was away
  std::atomic<uint64_t> TooLong{0};        // texts too long to travel
  std::atomic<uint64_t> TooMany{0};        // members or servers past the bounds below
  std::atomic<uint64_t> CallsignRule{0};   // a member this server's call-sign rules refuse
};

// The one door between the rooms and the link to other servers. Rooms hand
// it their linked events under their room lock (the Joined... calls: never
// waiting, never allocating on the audio path, frames into the outbox); the
// link's receive thread hands it what other servers did (the Remote...
// calls), which it applies to the rooms as they apply a local member's
// doings. Call signs held across the link are kept here, so that a join
// with one in use elsewhere is refused like a local duplicate.
class TKivoxLinkGate {
 public:
  struct TSettings {
    std::string Name;   // this server's name on the link
    std::string Rooms;  // expression for the linked room names; empty: every room
  };
  // Main thread, in SetParams. Raises EKivoxPatternError for bad Rooms.
  TKivoxLinkGate(TKivox& server, TSettings settings, std::shared_ptr<TKivoxLinkOutbox> outbox,
                 std::shared_ptr<TKivoxLinkCounters> counters);

  // Any thread. Whether a room of that name spans the link.
  bool Links(std::string_view room) const;
  const std::string& Name() const { return settings_.Name; }

  // Under the room's lock, from the room. Each queues a frame for the
  // publisher and never waits.
  void Joined(const std::string& room, const std::string& callsign, const std::string& location,
              TKivoxSession& session);
  void Left(const std::string& room, const std::string& callsign);
  // Answers the claim that other servers compare with theirs.
  uint64_t TxStarted(const std::string& room, const std::string& callsign);
  void TxEnded(const std::string& room, const std::string& callsign);
  // The relay path: no allocation, no log line.
  void Audio(std::string_view room, std::string_view callsign, const void* packet, size_t size);
  void Silence(std::string_view room, std::string_view callsign);

  // Peer threads, without a lock held: whether a member on another server
  // holds the call sign.
  bool CallsignInUse(const std::string& callsign);

  // Link receive thread, without a server lock held. What another server
  // did; what does not fit what it announced before is dropped and counted.
  // RemoteJoin answers whether the member is (still) held here.
  bool RemoteJoin(const std::string& server, std::string_view room, std::string_view callsign,
                  std::string_view location, uint64_t stamp);
  void RemoteLeave(const std::string& server, std::string_view room, std::string_view callsign);
  void RemoteTxStart(const std::string& server, std::string_view room, std::string_view callsign,
                     uint64_t claim);
  void RemoteTxEnd(const std::string& server, std::string_view room, std::string_view callsign);
  void RemoteAudio(const std::string& server, std::string_view room, std::string_view callsign,
                   std::string_view packet);
  void RemoteSilence(const std::string& server, std::string_view room, std::string_view callsign);
  // The whole of a server's members: those not listed leave, the others
  // join (or stay).
  void RemoteState(const std::string& server, const std::vector<TKivoxLinkStateEntry>& entries);
  // The server is gone: its members leave, its floors are freed.
  void ServerGone(const std::string& server);
  // Frees remote floors held past the talk time-out (when there is one) or
  // silent for longer than quiet. Answers how many it freed.
  size_t ExpireRemoteFloors(std::chrono::milliseconds quiet);

  // Link receive thread, without a server lock held: call signs held here
  // for servers other than this one.
  size_t RemoteMembersExcept(const std::string& server);

  // Link publisher thread: the local members of the linked rooms, for the
  // state announced to other servers.
  std::vector<TKivoxLinkStateEntry> LocalState();

  // Members held for other servers at most: what the bus can make this
  // server keep is bounded while it is taken.
  static constexpr size_t MaxRemoteMembers = 20000;

  // Any thread.
  TKivoxLinkOutbox& Outbox() { return *outbox_; }
  TKivoxLinkCounters& Counters() { return *counters_; }

 private:
  struct TClaim {
    std::string Server;  // empty: a member of this server
    uint64_t Stamp = 0;
    std::string Room;
  };
  // Who keeps a call sign two servers both let in: the earlier join, the
  // smaller server name on a tie; the same answer everywhere.
  static bool JoinBeats(uint64_t stamp, std::string_view server, uint64_t otherStamp,
                        std::string_view otherServer);
  void Push(TKivoxLinkKind kind, std::string_view room, std::string_view callsign);
  // Sends the local duplicate's refusal and drops the session; never waits.
  void Refuse(TKivoxSession& session);

  TKivox& server_;
  const TSettings settings_;
  std::unique_ptr<TKivoxPattern> rooms_;  // none: every room
  std::shared_ptr<TKivoxLinkOutbox> outbox_;
  std::shared_ptr<TKivoxLinkCounters> counters_;
  std::mutex claimsLock_;  // guards claims_; a leaf
  std::map<std::string, TClaim> claims_;  // by call sign in capitals
};

// Any thread. Microseconds on the wall clock: claims and joins of servers
// on different machines are compared by it.
uint64_t LinkClockMicros();
