#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <mutex>
#include <string>
#include <vector>

#include "server/KivoxSession.h"

class TKivoxRoomList;
class TKivoxParrot;
class TKivoxLinkGate;

// A member of a linked room that is on another server.
struct TKivoxRemoteMember {
  std::string Server;
  std::string Callsign;
  std::string Location;
  uint64_t Stamp = 0;  // when it joined, on its server's clock: racing joins compare it
  std::chrono::system_clock::time_point Since;
};

// What a floor claim from another server did to the room.
enum class TKivoxRemoteClaim { Taken, Kept, Unknown };

// One conference room: members in join order, the single floor, and every
// write to its members. Writes happen under the room lock so that members see
// the events of one room in one order; they never wait on a member: what its
// socket cannot take now is queued, and one whose queue would pass its hard
// bound is dropped (one that stops reading is dropped by the send limit), so
// a member that reads slowly or not at all never holds up the others.
//
// Every event is reported to the directory queue while the room lock is still
// held, so that a directory snapshot taken under all room locks is an exact
// cut: each event is either reflected in the snapshot or queued after it.
class TKivoxRoom : public std::enable_shared_from_this<TKivoxRoom> {
 public:
  explicit TKivoxRoom(TKivoxRoomList& owner) : owner_(owner) {}
  TKivoxRoom(const TKivoxRoom&) = delete;
  TKivoxRoom& operator=(const TKivoxRoom&) = delete;

  // Any thread: holds the room lock for the guard's lifetime.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(lock_); }

  // Takes the room lock, then member session locks; call without a session
  // lock held. Answers the new index, or -1 when already a member (the
  // announcement and the event happen in both cases).
  int AddMember(const TKivoxSessionPtr& session);
  // Takes the room lock; nothing happens for a non-member.
  void RemoveMember(const TKivoxSessionPtr& session);
  // Takes the room lock. Sends action 4, then the whole list, to one session
  // through its queue; never waits on it.
  void SendMemberList(const TKivoxSessionPtr& session);
  // Takes the room lock. Answers whether the session obtained the floor.
  bool TryStartTx(const TKivoxSessionPtr& session);
  // Takes the room lock. Marks the talker and announces it.
  void StartTx(const TKivoxSessionPtr& session);
  // Takes the room lock. Frees the floor, whoever held it, and announces it.
  void EndTx(const TKivoxSessionPtr& session);
  // Sender's thread; takes the room lock. Writes the sender's PacketBuffer to
  // every other member, then empties it.
  void RelayAudio(const TKivoxSessionPtr& session);
  // Sender's thread; takes the room lock.
  void RelaySilence(const TKivoxSessionPtr& session);

  // Any thread; take the room lock.
  size_t Count();
  bool FloorFree();
  std::vector<TKivoxSessionPtr> Members();
  // Room list only, when the room goes: forgets the members without a word.
  void Clear();
  // Room list only, before the room is shared: makes it the parrot room,
  // where each member talks to the parrot alone and sees only itself and it.
  void SetParrot(TKivoxParrot* parrot) { parrot_ = parrot; }
  // Room list only, before the room is shared: the room spans the linked
  // servers under this name.
  void SetLink(TKivoxLinkGate* link, std::string name) {
    link_ = link;
    linkName_ = std::move(name);
  }
  bool Linked() const { return link_ != nullptr; }
  const std::string& LinkName() const { return linkName_; }

  // The linked half (KivoxRoomLink.cpp): members, floor and audio from
  // other servers. Link receive thread; each takes the room lock.
  // Adds or updates the member; false when it was there already.
  bool AddRemote(const TKivoxRemoteMember& member);
  // False when no such member was there.
  bool RemoveRemote(std::string_view server, std::string_view callsign);
  bool HasRemote(std::string_view server, std::string_view callsign);
  // Every member of that server leaves; answers how many did.
  size_t RemoveServer(std::string_view server);
  // A remote member keys up with claim (its server's clock); the earlier
  // claim holds the floor, the server name breaking a tie, so that every
  // server settles on the same talker whatever order the claims arrive in.
  TKivoxRemoteClaim RemoteTxStart(std::string_view server, std::string_view callsign,
                                  uint64_t claim, std::string_view ownName);
  // False when that member did not hold the floor.
  bool RemoteTxEnd(std::string_view server, std::string_view callsign);
  // Relays a packet of the remote talker to every local member; false
  // (nothing written) when that member does not hold the floor.
  bool RemoteAudio(std::string_view server, std::string_view callsign, const void* data,
                   size_t size);
  bool RemoteSilence(std::string_view server, std::string_view callsign);
  // Frees a remote floor held since before heldBefore or silent since
  // before heardBefore; answers whether it did.
  bool ExpireRemoteFloor(std::chrono::steady_clock::time_point heldBefore,
                         std::chrono::steady_clock::time_point heardBefore);
  // Copies, for the status page and the state the link announces.
  std::vector<TKivoxRemoteMember> RemoteMembers();
  std::string RemoteTalker();
  std::string RemoteTalkerServer();
  // Takes the room lock: the claim of the local member holding the floor,
  // 0 when none does.
  uint64_t LocalClaim();

 private:
  // Room lock held. What a member cannot take now is queued for it; one
  // whose queue would pass its bound is dropped, and its own thread notices
  // the closed connection.
  // In the parrot room only the member the message is about receives it.
  void SendToMembers(const std::string& message, const TKivoxSession* except = nullptr,
                     const TKivoxSession* about = nullptr);

  // Room lock held: members_ changed; rebuilds relayTargets_.
  void MembersChanged();
  // Room lock held: the remote talker's turn ends, announced as a local one.
  void EndRemoteTx();
  bool IsRemoteTalker(std::string_view server, std::string_view callsign) const {
    return remoteTalking_ && remoteTalkerServer_ == server && remoteTalker_ == callsign;
  }

  // What a relay touches of a member, side by side: the relay runs several
  // times a second per room while the member records themselves stay cold.
  struct TRelayTarget {
    const TKivoxSession* Session;
    TIdTCPConnection* Connection;
    std::atomic<int32_t>* BytesOut;
  };

  TKivoxRoomList& owner_;
  std::recursive_mutex lock_;  // guards members_, relayTargets_, floorFree_ and all writes to members
  std::vector<TKivoxSessionPtr> members_;
  std::vector<TRelayTarget> relayTargets_;  // one per member, in the same order
  bool floorFree_ = true;
  TKivoxParrot* parrot_ = nullptr;  // set for the parrot room; outlives the room
  TKivoxLinkGate* link_ = nullptr;   // set for a linked room; outlives the room
  std::string linkName_;
  // Guarded by lock_ like the floor: the local member holding it, its claim,
  // the members on other servers and which of them holds the floor.
  const TKivoxSession* localTalker_ = nullptr;
  uint64_t localClaim_ = 0;
  std::vector<TKivoxRemoteMember> remote_;
  bool remoteTalking_ = false;
  std::string remoteTalkerServer_;
  std::string remoteTalker_;
  uint64_t remoteClaim_ = 0;
  std::chrono::steady_clock::time_point remoteSince_;
  std::chrono::steady_clock::time_point remoteHeard_;
};

// Encoded MT_MEMBERS messages of one entry.
std::string MembersPresentMessage(const std::string& callsign, const std::string& location,
                                  bool transmitting);
std::string MembersActionMessage(int32_t action, const std::string& callsign);
std::string MembersClearMessage();
