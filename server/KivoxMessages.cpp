// The handlers of the messages a client sends, one per type; the dispatch
// that reaches them is TKivox::HandleMessage.
#include <mutex>

#include "net/IdException.h"
#include "net/TickCount.h"
#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"
#include "server/CallsignList.h"
#include "server/KivoxAdmission.h"
#include "server/KivoxAdmins.h"
#include "server/KivoxClasses.h"
#include "server/KivoxLinkGate.h"
#include "server/KivoxRestrictions.h"
#include "server/KivoxRoom.h"
#include "server/KivoxRoomList.h"
#include "server/KivoxTalkTimer.h"
#include "server/KivoxTime.h"

namespace {

constexpr int32_t MinimumClientVersion = 120;
constexpr int32_t AutoListBelowVersion = 9000;

std::string UpperCaseRoom(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

}  // namespace

void TKivox::HandleUnknown(TKivoxSession& session, uint8_t type) {
  Log("Message receieved of unknown type, byte - " + std::to_string(type));
  Log("Ditching client to keep server stability");
  session.Connection->Disconnect();
}

void TKivox::HandleVersion(TKivoxSession& session) {
  const int32_t version = ReadInt32(session);
  {
    std::lock_guard guard(session.SessionLock);
    session.ClientVersion = version;
  }
  if (version < MinimumClientVersion) {
    session.Connection->Disconnect();
    return;
  }
  try {
    const auto address = ParseIPv4(session.Connection->PeerAddress());
    std::lock_guard guard(session.SessionLock);
    for (int i = 0; i < 4; ++i) session.Address[i] = address[i];
  } catch (const std::exception&) {
    Log(" EXCEPTION raised by IP switch from string");
  }
  TMemoryStream reply;
  WriteByte(reply, MT_VERSION);
  WriteInt32(reply, KivoxServerVersion);
  try {
    if (session.Connection->IsConnected()) session.Connection->WriteWholeStream(reply);
  } catch (const std::exception&) {
    Log("Error sending Server Version ");
    session.Connection->Disconnect();
  }
}

void TKivox::HandleLogin(TKivoxSession& session) {
  const int32_t version = ReadInt32(session);
  int32_t announced;
  {
    std::lock_guard guard(session.SessionLock);
    announced = session.ClientVersion;
  }
  if (version != announced) {
    Log("Client Version mismatch - booted");
    session.Connection->Disconnect();
    return;
  }
  const int32_t clientId = ReadInt32(session);
  // The login is in: its answer may wait for a busy room list.
  Admission->ServerWorkBegins(session);
  {
    std::lock_guard guard(session.SessionLock);
    session.ClientID = clientId;
  }
  switch (Restrictions->CheckClient(session)) {
    case crAllowed:
      break;
    case crMuted: {
      int32_t muteUntil;
      {
        std::lock_guard guard(session.SessionLock);
        session.Muted = true;
        muteUntil = session.MuteUntil;
      }
      Log("Client joins muted");
      Log("Restrict time " + std::to_string(muteUntil));
      Log(DateTimeText(UnixToLocalTm(muteUntil)));
      break;
    }
    case crBarred:
      TKivoxCounters::Bump(Counters->RefusedBarred);
      Log("Client restricted - booting");
      session.Connection->Disconnect();
      return;
  }
  if (session.Connection->IsConnected()) RoomList->SendRoomList(session);
}

void TKivox::HandleJoin(const TKivoxSessionPtr& session) {
  const std::string callsign = ReadString(*session);
  const std::string requestedRoom = UpperCaseRoom(ReadString(*session));
  const std::string location = ReadString(*session);
  const std::string password = ReadString(*session);
  // The join is in: from here the client waits on the server (a busy room).
  Admission->JoinReceived(*session);
  bool firstJoin, heldFloor;
  std::shared_ptr<TKivoxRoom> room;
  std::string roomName;
  {
    std::lock_guard guard(session->SessionLock);
    firstJoin = session->FirstJoin;
    if (firstJoin) session->PingThread.Resume();
    session->PreviousRoomName = session->RoomName;
    session->Callsign = callsign;
    session->RoomName = requestedRoom.empty() || (firstJoin && requestedRoom == "AUDIO_TEST")
                            ? "101"
                            : requestedRoom;
    roomName = session->RoomName;
    session->Location = location;
    session->JoinPassword = password;
    heldFloor = session->Transmitting && session->Room;
    room = session->Room;
  }
  if (heldFloor) {
    Log("Was Tx-ing - resetting");
    EndHeldFloor(session, room);
  }
  if (RefusedByCallsignRule(*session, callsign)) return;
  if (firstJoin) {
    // A member on a linked server holds the call sign as a local one would.
    const bool inUseElsewhere = LinkGate && LinkGate->CallsignInUse(callsign);
    switch (inUseElsewhere ? TCallsignList::arTaken
                           : CallsignList->AddCallsign(callsign, session,
                                                       MaxUsers.load(std::memory_order_relaxed))) {
      case TCallsignList::arAdded:
        break;
      case TCallsignList::arFull:
        TKivoxCounters::Bump(Counters->RefusedUserLimit);
        SendText(*session, "Sorry the Server has reached it's maximum user count");
        session->Connection->Disconnect();
        return;
      case TCallsignList::arTaken:
        TKivoxCounters::Bump(Counters->RefusedCallsignInUse);
        SendText(*session, "Callsign in use. Please choose another.");
        session->Connection->Disconnect();
        return;
    }
  } else {
    CallsignList->RenameCallsign(*session, callsign);
  }
  bool validated;
  {
    std::lock_guard guard(session->SessionLock);
    validated = session->ClientID != 0 && session->ClientVersion != 0;
  }
  if (!validated) {
    Log("X is disconnecting a non-validated client");
    session->Connection->Disconnect();
    CallsignList->RemoveCallsign(*session);
    return;
  }
  if (roomName == "ADMIN" &&
      CheckAdminPassword(*session, password, "ADMIN room join") != TPasswordCheck::Right) {
    SendText(*session, "That room is password protected. ");
    session->Connection->Disconnect();
    CallsignList->RemoveCallsign(*session);
    return;
  }
  EnterRoom(session);
}

void TKivox::EnterRoom(const TKivoxSessionPtr& session) {
  std::string callsign, previous, roomName, knownAs;
  bool firstJoin;
  {
    std::lock_guard guard(session->SessionLock);
    callsign = session->Callsign;
    previous = session->PreviousRoomName;
    roomName = session->RoomName;
    firstJoin = session->FirstJoin;
    knownAs = session->Room ? session->DirectoryCallsign : callsign;
  }
  // A new call sign is a new member to the room, even the same room: the
  // old name leaves first, so that nobody keeps listing it.
  const bool moves = !firstJoin && (previous != roomName || knownAs != callsign);
  if (moves) {
    RoomList->LeaveRoom(session);
    Log(LeadingClientText(knownAs) + " leaves : " + previous);
  }
  const auto room = RoomList->JoinRoom(roomName, session);
  Log(LeadingClientText(callsign) + " joins room : " + roomName);
  {
    // Cleared before the list is written: a client that is gone by then
    // must not have its next buffered join taken for a first one.
    std::lock_guard guard(session->SessionLock);
    session->FirstJoin = false;
  }
  if (previous != roomName || moves) room->SendMemberList(session);
}

void TKivox::EndTransmission(const TKivoxSessionPtr& session) {
  std::shared_ptr<TKivoxRoom> room;
  {
    std::lock_guard guard(session->SessionLock);
    room = session->Room;
  }
  if (room) EndHeldFloor(session, room);
}

// The relay path: nothing here allocates or logs for a relayed packet. The
// call sign is only written by this thread, so it is read without the lock
// where a log line needs it.
void TKivox::HandleAudio(const TKivoxSessionPtr& session) {
  TMemoryStream& packet = session->PacketBuffer;
  packet.Clear();
  WriteByte(packet, MT_AUDIO);
  try {
    session->Connection->ReadIntoStream(packet, AudioPayloadSize);
    if (packet.Size() != AudioPayloadSize + 1) throw EIdConnClosedGracefully();
  } catch (const std::exception&) {
    Log("Exception raised building audio packet " + session->Callsign);
    session->Connection->Disconnect();
    return;
  }
  std::shared_ptr<TKivoxRoom> room;
  bool transmitting;
  {
    std::lock_guard guard(session->SessionLock);
    session->SilenceCount = 0;
    AddTraffic(session->BytesIn, AudioPayloadSize + 1);
    if (session->Muted || !session->Room) {
      packet.Clear();
      // The packet that finds the mute expired is still dropped.
      if (LocalNowSeconds() > UnixToLocal(session->MuteUntil)) session->Muted = false;
      return;
    }
    room = session->Room;
    transmitting = session->Transmitting;
  }
  if (transmitting) {
    room->RelayAudio(session);
  } else if (session->TalkTimedOut) {
    packet.Clear();
    return;
  } else if (StartTurn(session, room)) {
    Log(LeadingClientText(session->Callsign) + " is Tx-ing");
    room->RelayAudio(session);
  } else {
    packet.Clear();
    return;
  }
  TKivoxCounters::Bump(Counters->AudioPackets);
  TKivoxCounters::Bump(Counters->AudioBytes, AudioPayloadSize + 1);
}

// The talk timer learns of the turn only once it holds the floor; its start
// is stamped before, so that the timer never finds the new turn under the
// start of an older one.
bool TKivox::StartTurn(const TKivoxSessionPtr& session, const std::shared_ptr<TKivoxRoom>& room) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(session->SessionLock);
    session->TalkStartedAt = start;
  }
  if (!room->TryStartTx(session)) return false;
  // Relaxed: a reload may change the limit, and the next turn sees it.
  const uint32_t talkTimeoutMs = TalkTimeoutMs.load(std::memory_order_relaxed);
  if (talkTimeoutMs != 0) talkTimer_->Started(session, start, std::chrono::milliseconds(talkTimeoutMs));
  return true;
}

void TKivox::HandleSilence(const TKivoxSessionPtr& session) {
  session->TalkTimedOut = false;
  std::shared_ptr<TKivoxRoom> room;
  {
    std::lock_guard guard(session->SessionLock);
    if (!session->Room || !session->Transmitting) return;
    room = session->Room;
  }
  room->RelaySilence(session);
  session->SilenceCount += 1;
  if (session->SilenceCount > VoxHold.load(std::memory_order_relaxed) / 50) {
    EndHeldFloor(session, room);
    session->SilenceCount = 0;
  }
}

void TKivox::HandleEndTx(const TKivoxSessionPtr& session) {
  std::string callsign;
  bool inRoom;
  {
    std::lock_guard guard(session->SessionLock);
    callsign = session->Callsign;
    inRoom = static_cast<bool>(session->Room);
  }
  Log(LeadingClientText(callsign) + " ENDTX");
  session->TalkTimedOut = false;
  if (!inRoom) return;
  bool heldFloor, muted;
  {
    std::lock_guard guard(session->SessionLock);
    session->SilenceCount = 0;
    heldFloor = session->Transmitting;
    muted = session->Muted;
  }
  // Written with the session lock released: a snapshot takes that lock
  // under every room lock, and this write may wait on the client.
  if (muted) {
    try {
      WriteByte(*session->Connection, MT_COURTESY);
    } catch (const std::exception&) {
      session->Connection->Disconnect();
    }
  }
  Log(" " + LeadingClientText(callsign) + " stops Tx-ing");
  if (!heldFloor) return;
  try {
    EndTransmission(session);
  } catch (const std::exception&) {
    Log("Exception in User Rx ");
  }
}

void TKivox::HandlePingReply(TKivoxSession& session) {
  std::lock_guard guard(session.SessionLock);
  session.PingReplyAt = TickCount();
  session.PingTime = static_cast<int32_t>(session.PingReplyAt - session.PingSentAt);
}

void TKivox::HandleAdminRequest(TKivoxSession& session) {
  Log("MT_ADMINREQUEST");
  const std::string password = ReadString(session);
  switch (CheckAdminPassword(session, password, "admin request")) {
    case TPasswordCheck::Right:
      break;
    case TPasswordCheck::Wrong:
      Log("Incorrect Admin password");
      [[fallthrough]];
    case TPasswordCheck::LockedOut:
    case TPasswordCheck::Throttled:
      session.Connection->Disconnect();
      return;
  }
  {
    std::lock_guard guard(session.SessionLock);
    session.IsAdmin = true;
    session.Connection->ReadTimeout = Timing.AdminReadTimeoutMs;
    // A member keeps the call sign its room and the directory know it by,
    // so that its leave names it.
    if (!session.Room) session.Callsign = "$Admin$";
  }
  Admission->AdminLoggedIn(session);
  Log("Succesful Admin login");
  TKivoxAuditRecord login;
  login.Action = AuditLogin;
  login.AdminAddress = session.Connection->PeerAddress();
  RecordAdminAction(std::move(login));
  // Admins get no pings, but the scheduler also moves the queue that the
  // admin list broadcast may leave on a slow administrator's connection.
  session.PingThread.Resume();
  std::lock_guard adminGuard(AdminLock);
  AdminList->AddAdmin(std::static_pointer_cast<TKivoxSession>(session.shared_from_this()));
  if (AdminList->AdminCount() == 1) CallsignList->RefreshAdminCache(*AdminList);
  AdminList->BroadcastCache();
}

// The restriction commands could bar every operator or reveal stored client
// IDs and addresses, so only administrators may use them; anybody else is
// dropped before a byte of the payload is read.
bool TKivox::RefuseNonAdmin(TKivoxSession& session, const char* command) {
  bool isAdmin;
  {
    std::lock_guard guard(session.SessionLock);
    isAdmin = session.IsAdmin;
  }
  if (isAdmin) return false;
  Log(std::string(command) + " from a non-admin client - booted");
  session.Connection->Disconnect();
  return true;
}

void TKivox::SendRestrictionListIfOld(TKivoxSession& session) {
  int32_t version;
  {
    std::lock_guard guard(session.SessionLock);
    version = session.ClientVersion;
  }
  if (version < AutoListBelowVersion) CallsignList->SendRestrictionList(session, *Restrictions);
}

void TKivox::HandleGetRestrictions(TKivoxSession& session) {
  Log("MT_GETRESTRICTIONS received");
  if (RefuseNonAdmin(session, "MT_GETRESTRICTIONS")) return;
  TMemoryStream message;
  {
    std::lock_guard adminGuard(AdminLock);
    message = CallsignList->RestrictionListMessage(*Restrictions);
  }
  // Written after the admin lock is released: it may wait on this client.
  session.Connection->WriteWholeStream(message);
}

void TKivox::HandleAddRestriction(TKivoxSession& session) {
  Log("MT_ADDRESTRICTION received");
  if (RefuseNonAdmin(session, "MT_ADDRESTRICTION")) return;
  {
    std::lock_guard adminGuard(AdminLock);
    const TClientInfo record = ReadClientInfo(session);
    if (Restrictions->AddRestriction(record)) {
      RecordRestriction(session, AuditRestrictionAdded, record);
      CallsignList->ApplyRestriction(record);
    }
  }
  SendRestrictionListIfOld(session);
}

void TKivox::HandleRemoveRestrictions(TKivoxSession& session) {
  Log("MT_REMOVERESTRICTIONS received");
  if (RefuseNonAdmin(session, "MT_REMOVERESTRICTIONS")) return;
  const TClientInfo record = ReadClientInfo(session);
  {
    std::lock_guard adminGuard(AdminLock);
    // The trail names what was stored, not just the client ID the request
    // carries; the admin lock keeps the two steps together.
    TClientInfo removed = record;
    for (const auto& stored : Restrictions->ReadStoredRecords()) {
      if (stored.ClientID == record.ClientID) removed = stored;
    }
    Restrictions->RemoveRestriction(record);
    RecordRestriction(session, AuditRestrictionRemoved, removed);
  }
  CallsignList->LiftMute(record);
  SendRestrictionListIfOld(session);
}
