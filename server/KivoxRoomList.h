#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/KivoxCounters.h"
#include "server/KivoxEventFeed.h"
#include "server/KivoxMessageQueue.h"
#include "server/KivoxParrot.h"
#include "server/KivoxRoom.h"
#include "server/KivoxSession.h"
#include "server/KivoxStatus.h"

// The register of rooms: created on first use, deleted when empty unless
// static, looked up without regard to letter case in list order. Owns the
// directory event queue and the room log "xrooms.txt".
//
// Lock order: list lock, then one room lock, then a session's lock; the queue
// lock and the log lock are taken last and nothing is taken inside them.
// Events are queued under the room lock of the room concerned (and, for joins
// and leaves, the list lock); a snapshot takes the list lock and every room
// lock, so no event can fall between the snapshot and the queue. The queue
// lock is never held while a room lock is wanted, and nothing is sent to the
// directory under any of these locks, so a directory that stops reading
// cannot stall a join.
// What a new list of static rooms changed: names now static that were not,
// and names no longer static.
struct TKivoxStaticRoomChange {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};

class TKivoxRoomList {
 public:
  // Creates the room log anew with "Room Logfile reset " and the date.
  explicit TKivoxRoomList(std::string logFileName = "xrooms.txt");
  ~TKivoxRoomList();
  TKivoxRoomList(const TKivoxRoomList&) = delete;
  TKivoxRoomList& operator=(const TKivoxRoomList&) = delete;

  // All take the list lock; call without a room or session lock held.
  int AddRoom(const std::string& name);
  void Delete(int index);
  int IndexOf(const std::string& name);
  void AddStaticRooms(const std::vector<std::string>& names);
  // Main thread, before the rooms are added: the room of this name becomes
  // the parrot room. The parrot outlives the list.
  void SetParrot(TKivoxParrot* parrot);
  // Makes names the static rooms: a new name gets its room (or an ordinary
  // room of that name becomes static); a name no longer static loses its room
  // when it is empty, and otherwise becomes an ordinary room, deleted when it
  // empties. Members and floors are untouched.
  TKivoxStaticRoomChange SetStaticRooms(const std::vector<std::string>& names);
  std::shared_ptr<TKivoxRoom> JoinRoom(const std::string& name, const TKivoxSessionPtr& session);
  // Leaves the room named by the session's PreviousRoomName.
  void LeaveRoom(const TKivoxSessionPtr& session);
  // Leaves the room the session is a member of, whatever its names say; the
  // clean-up at the end of a session, which must never leave a member behind.
  void LeaveCurrentRoom(const TKivoxSessionPtr& session);
  // Writes MT_ROOMNAMES (every room but "ADMIN") to the session; write
  // errors reach the caller.
  void SendRoomList(TKivoxSession& session);
  size_t Count();
  std::vector<std::string> Names();
  std::shared_ptr<TKivoxRoom> RoomAt(int index);
  // The name the room is listed under; empty when it is not listed.
  std::string NameOf(const TKivoxRoom& room);

  // Any thread; takes the log lock only.
  void LogRoomEvent(const std::string& text);
  // Any thread. Why the room log could not be created; empty when it was.
  std::string LogFileError();

  // Main thread, before any room exists: the link to other servers, which
  // says which rooms it spans and hears of their events.
  void SetLink(TKivoxLinkGate* link) { link_ = link; }
  // Takes the list lock: the linked room of that name (letter case aside),
  // created when create is set and it is missing; null otherwise.
  std::shared_ptr<TKivoxRoom> FindLinkedRoom(std::string_view name, bool create);
  // Takes the list lock, runs change on the linked room of that name (made
  // when missing and create is set) under it, then deletes the room if
  // nobody is left in it and it is not static: a room cannot go between the
  // look-up and the change.
  template <typename TChange>
  void ChangeLinkedRoom(std::string_view name, bool create, TChange&& change) {
    std::lock_guard guard(listLock_);
    const auto room = FindLinkedRoom(name, create);
    if (!room) return;
    change(*room);
    DeleteIfUnusedLocked(*room);
  }
  // Takes the list lock, then each room lock in turn.
  template <typename TVisit>
  void ForEachLinkedRoom(TVisit&& visit) {
    std::lock_guard guard(listLock_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      const auto room = entries_[i].Room;
      if (!room->Linked()) continue;
      visit(*room);
      if (DeleteIfUnusedLocked(*room)) --i;
    }
  }
  // Under the room lock of a linked room: an event of a member on another
  // server, for the plane alone (the directory hears of local members only).
  void PublishRemote(TKivoxEventKind kind, const std::string& room, const std::string& callsign,
                     const std::string& location, const std::string& server);

  // Main thread, before any session exists: where room events go besides the
  // directory queue, and the totals they bump. Either may be null.
  void SetPlane(TKivoxEventFeed* feed, TKivoxCounters* counters);
  // Any thread: the totals given to SetPlane, or null.
  TKivoxCounters* Counters() const { return counters_; }
  // Takes the session's lock, then the queue lock (never both at once), then
  // the feed's locks. Called under the room lock of the event's room.
  void QueueEvent(int32_t event, TKivoxSession& session);
  // Takes the list lock, every room lock in list order, then one session
  // lock at a time: the same cut as QueueAllMembers. "ADMIN" is left out.
  std::vector<TKivoxRoomStatus> Snapshot();
  // Replaces the queue with event 0 for every member of every room. Takes the
  // list lock, every room lock in list order, then the queue lock.
  void QueueAllMembers();
  // Any thread; queue lock only.
  std::vector<uint8_t> TakeQueue();
  void SetQueueEnabled(bool enabled);  // disabling also empties the queue
  bool QueueEnabled();

 private:
  struct TEntry {
    std::string Name;
    std::shared_ptr<TKivoxRoom> Room;
  };
  int IndexOfLocked(const std::string& name) const;
  void PublishToPlane(int32_t event, const std::string& room, const std::string& callsign,
                      const std::string& location, int32_t clientVersion);
  // List lock held: removes the session from the room at index, deleting the
  // room when that emptied it and it is not static.
  void LeaveAtLocked(int index, const TKivoxSessionPtr& session);
  bool IsStatic(const std::string& name) const;
  // List lock held: deletes the room when empty and not static.
  bool DeleteIfUnusedLocked(TKivoxRoom& room);

  std::recursive_mutex listLock_;  // guards entries_ and staticNames_, and rooms' existence
  std::vector<TEntry> entries_;
  std::vector<std::string> staticNames_;
  std::recursive_mutex queueLock_;  // guards queue_; innermost
  TKivoxMessageQueue queue_;
  TKivoxEventFeed* feed_ = nullptr;
  TKivoxCounters* counters_ = nullptr;
  TKivoxParrot* parrot_ = nullptr;  // guarded by listLock_
  TKivoxLinkGate* link_ = nullptr;  // set before any room exists
  std::recursive_mutex logLock_;  // guards logFile_ and logLineCount_; innermost
  std::FILE* logFile_ = nullptr;
  int32_t logLineCount_ = 0;
  std::string logFileName_;
  std::string logFileError_;  // guarded by logLock_
};

// Compares two names the way room and call-sign look-ups do.
bool SameName(const std::string& a, const std::string& b);
