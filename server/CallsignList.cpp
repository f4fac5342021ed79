/*
 * Keeps the server's list of joined call signs, each tied to its session and guarded by one list
 * lock, and builds messages from it. AddCallsign refuses names already matched by SameName and
 * joins beyond MaxUsers. Wherever a session's fields are read or changed, its SessionLock is taken
 * inside the list lock, so the order is list first, then session. FillClientInfo turns one session
 * into the wire record used by the restriction list, and RefreshAdminCache encodes the admin user
 * list into the admin cache.
 */
#include "server/CallsignList.h"

#include <algorithm>

#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"
#include "server/KivoxAdmins.h"
#include "server/KivoxRestrictions.h"
#include "server/KivoxRoomList.h"

namespace {

// Byte counters above this value are reset to zero when the admin cache is refreshed.
constexpr int32_t CounterResetAbove = 1000000;

struct TAdminInfo {
  int32_t BytesOut;
  int32_t BytesIn;
  std::string Callsign;
  std::string RoomName;
  bool Transmitting;
  int32_t ClientVersion;
  int32_t PingTime;
};

// Case-insensitive "a > b", the order of the admin list.
bool NameGreater(const std::string& a, const std::string& b) { return CompareIgnoringCase(a, b) > 0; }

}  // namespace

TClientInfo FillClientInfo(TKivoxSession& session) {
  TClientInfo info;
  // An address that is none raises, as it always has, and fails the list.
  const auto address =
      session.Peer.HasNumbers ? session.Peer.Numbers : ParseIPv4(session.Connection->PeerAddress());
  std::lock_guard guard(session.SessionLock);
  info.ClientID = session.ClientID;
  for (int i = 0; i < 4; ++i) info.Address[i] = address[i];
  // Kind 1 marks a muted session; any other session gets 0.
  info.Kind = session.Muted ? 1 : 0;
  info.Expiry = session.MuteUntil;
  info.Callsign.Assign(session.Callsign);
  info.Location.Assign(session.Location);
  info.RoomName.Assign(session.RoomName);
  return info;
}

// Linear scan that callers must run with lock_ held; answers -1 when no entry matches.
int TCallsignList::IndexOfLocked(const std::string& callsign) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (SameName(entries_[i].Callsign, callsign)) return static_cast<int>(i);
  }
  return -1;
}

TCallsignList::TAddResult TCallsignList::AddCallsign(const std::string& callsign,
                                                     const TKivoxSessionPtr& session,
                                                     int32_t maxUsers) {
  std::lock_guard guard(lock_);
  // Compared signed: a negative MaxUsers refuses every join rather than
  // wrapping round to no limit.
  if (maxUsers != 0 && static_cast<int64_t>(entries_.size()) >= maxUsers) return arFull;
  if (IndexOfLocked(callsign) != -1) return arTaken;
  entries_.push_back({callsign, session});
  return arAdded;
}

void TCallsignList::RemoveCallsign(const TKivoxSession& session) {
  std::lock_guard guard(lock_);
  // Entries are matched by session identity, not by name, so a renamed entry is still found, and
  // every entry of that session goes.
  std::erase_if(entries_, [&](const TEntry& entry) { return entry.Session.get() == &session; });
}

void TCallsignList::RenameCallsign(const TKivoxSession& session, const std::string& callsign) {
  std::lock_guard guard(lock_);
  // The rename happens only when the new name is free or already held by this session; otherwise
  // the old name stays and nothing is reported.
  const int holder = IndexOfLocked(callsign);
  for (auto& entry : entries_) {
    if (entry.Session.get() != &session) continue;
    if (holder == -1 || entries_[holder].Session.get() == &session) entry.Callsign = callsign;
    return;
  }
}

size_t TCallsignList::Count() {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void TCallsignList::Clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

TKivoxSessionPtr TCallsignList::Find(const std::string& callsign) {
  std::lock_guard guard(lock_);
  const int index = IndexOfLocked(callsign);
  return index == -1 ? nullptr : entries_[index].Session;
}

void TCallsignList::RefreshAdminCache(TKivoxAdminList& admins) {
  // Figures are copied under the list and session locks; sorting and encoding run after the list
  // lock is released.
  std::vector<TAdminInfo> records;
  {
    std::lock_guard guard(lock_);
    records.reserve(entries_.size());
    for (const auto& entry : entries_) {
      TKivoxSession& session = *entry.Session;
      std::lock_guard sessionGuard(session.SessionLock);
      int32_t bytesOut = session.BytesOut.load(std::memory_order_relaxed);
      // Example: a BytesOut of 1,200,000 is reported as 0 and that amount subtracted, so 500 bytes
      // added meanwhile remain counted.
      if (bytesOut > CounterResetAbove) {
        // Bytes a relay adds meanwhile are kept.
        session.BytesOut.fetch_sub(bytesOut, std::memory_order_relaxed);
        bytesOut = 0;
      }
      if (session.BytesIn > CounterResetAbove) session.BytesIn = 0;
      records.push_back({bytesOut, session.BytesIn, session.Callsign, session.RoomName,
                         session.Transmitting, session.ClientVersion, session.PingTime});
    }
  }
  // Neighbours swap only when the left name is strictly greater, so users of
  // one room keep their list order.
  std::stable_sort(records.begin(), records.end(), [](const TAdminInfo& a, const TAdminInfo& b) {
    // Returns whether a's room sorts below b's, giving ascending room order ignoring case.
    return NameGreater(b.RoomName, a.RoomName);
  });
  TMemoryStream message;
  // Each user takes call sign, room, a transmitting byte, client version, two zero int32s, ping
  // time, bytes out and bytes in; strings use the in-memory form.
  WriteByte(message, MT_ADMINLIST);
  WriteInt32(message, static_cast<int32_t>(records.size()));
  for (const auto& record : records) {
    WriteStringToStream(message, record.Callsign);
    WriteStringToStream(message, record.RoomName);
    WriteByte(message, record.Transmitting ? 1 : 0);
    WriteInt32(message, record.ClientVersion);
    WriteInt32(message, 0);
    WriteInt32(message, 0);
    WriteInt32(message, record.PingTime);
    WriteInt32(message, record.BytesOut);
    WriteInt32(message, record.BytesIn);
  }
  admins.ReplaceCache(message.Bytes());
}

void TCallsignList::ApplyRestriction(const TClientInfo& record) {
  std::lock_guard guard(lock_);
  // Only the first matching session is changed; an unknown call sign changes nothing.
  const int index = IndexOfLocked(record.Callsign.Str());
  if (index == -1) return;
  TKivoxSession& session = *entries_[index].Session;
  std::lock_guard sessionGuard(session.SessionLock);
  // A muted record also sets the expiry, the two barring kinds change only the state, and any
  // other kind changes nothing.
  switch (record.Kind) {
    case rkMuted:
      session.Muted = true;
      session.MuteUntil = record.Expiry;
      break;
    case rkBarredUntil:
      session.State = ssBarredUntil;
      break;
    case rkBarred:
      session.State = ssBarred;
      break;
    default:
      break;
  }
}

void TCallsignList::LiftMute(const TClientInfo& record) {
  // Clears the mute whatever the record's kind says.
  std::lock_guard guard(lock_);
  const int index = IndexOfLocked(record.Callsign.Str());
  if (index == -1) return;
  TKivoxSession& session = *entries_[index].Session;
  std::lock_guard sessionGuard(session.SessionLock);
  session.Muted = false;
  session.MuteUntil = 0;
}

void TCallsignList::SendRestrictionList(TKivoxSession& requester,
                                        const TKivoxServerRestrictions& store) {
  // The message is complete before the write starts, so no list or session lock is held during it.
  requester.Connection->WriteWholeStream(RestrictionListMessage(store));
}

TMemoryStream TCallsignList::RestrictionListMessage(const TKivoxServerRestrictions& store) {
  // Stored records are read before lock_ is taken.
  const std::vector<TClientInfo> stored = store.ReadStoredRecords();
  std::vector<TClientInfo> connected;
  {
    std::lock_guard guard(lock_);
    for (const auto& entry : entries_) {
      TKivoxSession& session = *entry.Session;
      bool listed;
      {
        std::lock_guard sessionGuard(session.SessionLock);
        // A session is listed when it is not muted, has a state of 2 or more and has a room.
        listed = !session.Muted && session.State >= 2 && session.Room;
      }
      // FillClientInfo takes SessionLock itself, hence the call sits after the inner block has
      // released it.
      if (listed) connected.push_back(FillClientInfo(session));
    }
  }
  TMemoryStream message;
  WriteByte(message, MT_LISTRESTRICTIONS);
  // Connected sessions come first, then the stored records, and the count covers both.
  WriteInt32(message, static_cast<int32_t>(connected.size() + stored.size()));
  for (const auto& info : connected) WriteClientInfo(message, info);
  for (const auto& info : stored) WriteClientInfo(message, info);
  return message;
}
