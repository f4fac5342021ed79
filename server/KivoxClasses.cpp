#include "server/KivoxClasses.h"

#include <fstream>

#include "net/IdException.h"
#include "net/TickCount.h"
#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"
#include "server/CallsignList.h"
#include "server/KivoxAdmission.h"
#include "server/KivoxAdmins.h"
#include "server/KivoxMonitor.h"
#include "server/KivoxRestrictions.h"
#include "server/KivoxRoomList.h"
#include "server/KivoxTime.h"

namespace {

constexpr int32_t MinimumClientVersion = 120;
constexpr int32_t AutoListBelowVersion = 9000;
constexpr size_t MaxStaticRoomName = 10;

TKivoxSessionPtr SessionOf(TIdPeerThread& peer) {
  return std::static_pointer_cast<TKivoxSession>(peer.shared_from_this());
}

std::string UpperCaseRoom(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

}  // namespace

TKivox::TKivox(const TKivoxTiming& timing, TKivoxDirectoryAddress directory)
    : Timing(timing), logFile_("xlog.txt"), Server(timing), directory_(std::move(directory)) {
  logFile_.WriteRaw("Creating Kivo Server " + TimeOfDayText());
  logFile_.WriteRaw("Created Kivo Server");
  logFile_.WriteRaw("Creating CS's and StaticRooms List");
  logFile_.WriteRaw("Setting Kivo Server events");
  Server.PeerFactory = [](TIdTCPServer& server, std::unique_ptr<TIdTCPServerConnection> connection) {
    return std::make_shared<TKivoxSession>(server, std::move(connection));
  };
  Server.OnExecute = [this](TIdPeerThread& peer) { HandleMessage(peer); };
  Server.OnListenException = [this](TIdListenerThread& listener, const std::exception& error) {
    HandleListenException(listener, error);
  };
  Server.OnDisconnect = [this](TIdPeerThread& peer) { HandleDisconnect(peer); };
  Server.OnConnect = [this](TIdPeerThread& peer) { HandleConnect(peer); };
  Server.OnException = [this](TIdPeerThread& peer, const std::exception& error) {
    HandleException(peer, error);
  };
  Server.TerminateWaitTime = Timing.TerminateWaitMs;
  // The connection layer's backlog of 15 overflows when many clients
  // (re)connect at once, after a restart say, and each overflow costs the
  // client a SYN retry of 1, 3, 7 s. The kernel caps it at somaxconn.
  Server.ListenQueue = 4096;
  logFile_.WriteRaw("Creating restrictions object");
  Restrictions = std::make_unique<TKivoxServerRestrictions>("restrictions.kivox", Timing);
  logFile_.WriteRaw("Creating Section Lock");
  logFile_.WriteRaw("Creating Admin List");
  AdminList = std::make_unique<TKivoxAdminList>();
  logFile_.WriteRaw("Creating Room List");
  logFile_.WriteRaw("Creating Callsign List");
  CallsignList = std::make_unique<TCallsignList>();
  logFile_.WriteRaw("Creating Monitor Server Object");
  MonitorClient.Host = directory_.Host;
  MonitorClient.Port = directory_.Port;
  logFile_.WriteRaw("Creating Monitor Server thread");
  monitorThread_ = std::make_unique<MonitorServerThread>(*this, Timing);
}

TKivox::~TKivox() {
  Server.ForEachPeer([](TIdPeerThread& peer) {
    try {
      if (peer.Connection->IsConnected()) WriteByte(*peer.Connection, MT_COURTESY);
    } catch (const std::exception&) {
    }
  });
  if (MonitorClient.IsConnected()) MonitorClient.Disconnect();
  adminUpdater_.reset();
  monitorThread_.reset();
  if (Admission) Admission->Stop();
  try {
    Server.SetActive(false);
  } catch (const std::exception& error) {
    Log(error.what());
  }
  Restrictions.reset();
  RoomList.reset();
  logFile_.Close();
}

bool TKivox::SetParams(const TKivoxServerSettings& settings) {
  Log("Creating RoomList");
  RoomList = std::make_unique<TKivoxRoomList>("xrooms.txt");
  CallsignList->Clear();
  std::ifstream roomFile("xroomlist.txt");
  if (!roomFile) throw std::runtime_error("File not found: xroomlist.txt");
  std::string line;
  while (std::getline(roomFile, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line.size() > MaxStaticRoomName) continue;
    StaticRooms.push_back(line);
    Log("Adding Room : " + line);
  }
  try {
    Server.DefaultPort = settings.Port;
    Port = settings.Port;
    ServerDomain = settings.ServerDomain;
    ServerComment = settings.ServerComment;
    ServerEmail = settings.ServerEmail;
    Password = settings.Password;
    VoxHold = settings.VoxHold;
    MaxUsers = settings.MaxUsers;
    RoomList->AddStaticRooms(StaticRooms);
    Log("Launching server");
    if (!Admission) Admission = std::make_unique<TKivoxAdmission>(*this, Timing);
    Server.SetActive(true);
    if (Port == 0) Port = Server.BoundPort();
    if (!adminUpdater_) {
      adminUpdater_ = std::make_unique<AdminUpdateThread>(*this, Timing);
      adminUpdater_->Start();
    }
    monitorThread_->Resume();
  } catch (const std::exception& error) {
    Log(std::string("Server start failed: ") + error.what());
    return false;
  }
  return true;
}

void TKivox::Log(const std::string& message) { logFile_.Log(message); }

uint16_t TKivox::ListeningPort() const { return Server.BoundPort(); }

void TKivox::HandleConnect(TIdPeerThread& peer) {
  auto& session = static_cast<TKivoxSession&>(peer);
  if (!Admission->AcceptPending(session)) {
    session.Connection->Disconnect();
    return;
  }
  session.Connection->ReadTimeout = Timing.ReadTimeoutMs;
  session.Connection->RecvBufferSize = 12288;
  session.Connection->SendBufferSize = 49152;
  std::lock_guard guard(session.SessionLock);
  session.ClientID = 0;
  session.ClientVersion = 0;
  session.Room.reset();
  session.State = ssConnected;
  session.IsAdmin = false;
  session.FirstJoin = true;
  session.SilenceCount = 0;
  session.PingSentAt = TickCount();
  session.PingTime = 0;
}

void TKivox::HandleDisconnect(TIdPeerThread& peer) {
  const TKivoxSessionPtr session = SessionOf(peer);
  std::string callsign;
  bool isAdmin, transmitting, neverEntered;
  std::shared_ptr<TKivoxRoom> room;
  {
    std::lock_guard guard(session->SessionLock);
    callsign = session->Callsign;
    isAdmin = session->IsAdmin;
    transmitting = session->Transmitting;
    neverEntered = session->State == ssConnected && !session->Room;
    room = session->Room;
    session->PreviousRoomName = session->RoomName;
  }
  // A refused join (a wrong "ADMIN" password) has already stored the name it
  // asked for, so leave the room the session really is in, not that name.
  const std::string roomIn = room && RoomList ? RoomList->NameOf(*room) : std::string();
  if (!roomIn.empty()) {
    std::lock_guard guard(session->SessionLock);
    session->PreviousRoomName = roomIn;
  }
  Log("DISCONNECT called by " + callsign);
  if (transmitting) Log(callsign + " was TXing");
  if (callsign.empty()) return;
  if (!isAdmin) {
    if (!neverEntered) RoomList->LeaveRoom(session);
    CallsignList->RemoveCallsign(*session);
  }
  if (isAdmin) AdminList->RemoveAdmin(*session);
  std::lock_guard guard(session->SessionLock);
  session->State = ssConnected;
}

void TKivox::HandleException(TIdPeerThread& peer, const std::exception& error) {
  const TKivoxSessionPtr session = SessionOf(peer);
  std::string callsign;
  {
    std::lock_guard guard(session->SessionLock);
    callsign = session->Callsign;
  }
  Log(callsign + " " + error.what());
  CallsignList->RemoveCallsign(*session);
  if (RoomList) RoomList->LeaveRoom(session);
  if (callsign == "$Admin$") AdminList->RemoveAdmin(*session);
}

void TKivox::HandleListenException(TIdListenerThread&, const std::exception& error) {
  Log(std::string("Listen exception ") + error.what());
}

void TKivox::LogWithPeer(TKivoxSession& session, const std::string& text) {
  Log(text + session.Connection->PeerAddress());
}

void TKivox::HandleMessage(TIdPeerThread& peer) {
  const TKivoxSessionPtr session = SessionOf(peer);
  if (peer.Terminated()) return;
  bool mutedTalker;
  {
    std::lock_guard guard(session->SessionLock);
    if (session->State < 2) {
      session->Connection->Disconnect();
      return;
    }
    mutedTalker = session->Muted && session->Transmitting && session->Room;
  }
  if (mutedTalker) {
    Log("Muted and Tx-ing - dropping PTT");
    EndTransmission(session);
  }
  const uint8_t type = ReadByte(*session->Connection);
  switch (type) {
    case MT_NULL: LogWithPeer(*session, "NULL message received "); break;
    case MT_AUDIO: HandleAudio(session); break;
    case MT_SILENCE: HandleSilence(session); break;
    case MT_BYE: Log("MT_BYE received"); break;
    case MT_JOINROOM:
      Log("MT_JOINROOM received");
      session->Connection->Disconnect();
      break;
    case MT_ROOMLIST: LogWithPeer(*session, "ROOMLIST message received "); break;
    case MT_TALKING: LogWithPeer(*session, "TALKING message received "); break;
    case MT_SENDID: LogWithPeer(*session, "SENDID message received "); break;
    case MT_COURTESY: LogWithPeer(*session, "COURTESY message received "); break;
    case MT_IDLEID: LogWithPeer(*session, "IDLEID message received "); break;
    case MT_VERSION: HandleVersion(*session); break;
    case MT_TEXT: LogWithPeer(*session, "TEXT message received "); break;
    case MT_PING: HandlePingReply(*session); break;
    case MT_ENDTX: HandleEndTx(session); break;
    case MT_ADMINREQUEST: HandleAdminRequest(*session); break;
    case MT_LISTRESTRICTIONS: Log("MT_LISTRESTRICTIONS recived"); break;
    case MT_GETRESTRICTIONS: HandleGetRestrictions(*session); break;
    case MT_ADDRESTRICTION: HandleAddRestriction(*session); break;
    case MT_REMOVERESTRICTIONS: HandleRemoveRestrictions(*session); break;
    case MT_LOGIN: HandleLogin(*session); break;
    case MT_JOIN: HandleJoin(session); break;
    default: HandleUnknown(*session, type); break;
  }
}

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
    room->EndTx(session);
  }
  if (firstJoin) {
    switch (CallsignList->AddCallsign(callsign, session, MaxUsers)) {
      case TCallsignList::arAdded:
        break;
      case TCallsignList::arFull:
        SendText(*session, "Sorry the Server has reached it's maximum user count");
        session->Connection->Disconnect();
        return;
      case TCallsignList::arTaken:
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
  if (roomName == "ADMIN" && password != Password) {
    SendText(*session, "That room is password protected. ");
    session->Connection->Disconnect();
    CallsignList->RemoveCallsign(*session);
    return;
  }
  EnterRoom(session);
}

void TKivox::EnterRoom(const TKivoxSessionPtr& session) {
  std::string callsign, previous, roomName;
  bool firstJoin;
  {
    std::lock_guard guard(session->SessionLock);
    callsign = session->Callsign;
    previous = session->PreviousRoomName;
    roomName = session->RoomName;
    firstJoin = session->FirstJoin;
  }
  if (!firstJoin && previous != roomName) {
    RoomList->LeaveRoom(session);
    Log(callsign + " leaves : " + previous);
  }
  const auto room = RoomList->JoinRoom(roomName, session);
  Log(callsign + " joins room : " + roomName);
  {
    // Cleared before the list is written: a client that is gone by then
    // must not have its next buffered join taken for a first one.
    std::lock_guard guard(session->SessionLock);
    session->FirstJoin = false;
  }
  if (previous != roomName) room->SendMemberList(session);
}

void TKivox::EndTransmission(const TKivoxSessionPtr& session) {
  std::shared_ptr<TKivoxRoom> room;
  {
    std::lock_guard guard(session->SessionLock);
    room = session->Room;
  }
  if (room) room->EndTx(session);
}

void TKivox::HandleAudio(const TKivoxSessionPtr& session) {
  std::string callsign;
  {
    std::lock_guard guard(session->SessionLock);
    callsign = session->Callsign;
  }
  TMemoryStream& packet = session->PacketBuffer;
  packet.Clear();
  WriteByte(packet, MT_AUDIO);
  try {
    session->Connection->ReadIntoStream(packet, AudioPayloadSize);
    if (packet.Size() != AudioPayloadSize + 1) throw EIdConnClosedGracefully();
  } catch (const std::exception&) {
    Log("Exception raised building audio packet " + callsign);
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
  } else if (room->TryStartTx(session)) {
    Log(callsign + " is Tx-ing");
    room->RelayAudio(session);
  } else {
    packet.Clear();
  }
}

void TKivox::HandleSilence(const TKivoxSessionPtr& session) {
  std::shared_ptr<TKivoxRoom> room;
  {
    std::lock_guard guard(session->SessionLock);
    if (!session->Room || !session->Transmitting) return;
    room = session->Room;
  }
  room->RelaySilence(session);
  session->SilenceCount += 1;
  if (session->SilenceCount > VoxHold / 50) {
    room->EndTx(session);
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
  Log(callsign + " ENDTX");
  if (!inRoom) return;
  bool heldFloor;
  {
    std::lock_guard guard(session->SessionLock);
    session->SilenceCount = 0;
    heldFloor = session->Transmitting;
    if (session->Muted) {
      try {
        WriteByte(*session->Connection, MT_COURTESY);
      } catch (const std::exception&) {
        session->Connection->Disconnect();
      }
    }
  }
  Log(" " + callsign + " stops Tx-ing");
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
  if (password != Password) {
    Log("Incorrect Admin password");
    session.Connection->Disconnect();
    return;
  }
  {
    std::lock_guard guard(session.SessionLock);
    session.IsAdmin = true;
    session.Connection->ReadTimeout = Timing.AdminReadTimeoutMs;
    session.Callsign = "$Admin$";
  }
  Log("Succesful Admin login");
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
  std::lock_guard adminGuard(AdminLock);
  CallsignList->SendRestrictionList(session, *Restrictions);
}

void TKivox::HandleAddRestriction(TKivoxSession& session) {
  Log("MT_ADDRESTRICTION received");
  if (RefuseNonAdmin(session, "MT_ADDRESTRICTION")) return;
  {
    std::lock_guard adminGuard(AdminLock);
    const TClientInfo record = ReadClientInfo(session);
    if (Restrictions->AddRestriction(record)) CallsignList->ApplyRestriction(record);
  }
  SendRestrictionListIfOld(session);
}

void TKivox::HandleRemoveRestrictions(TKivoxSession& session) {
  Log("MT_REMOVERESTRICTIONS received");
  if (RefuseNonAdmin(session, "MT_REMOVERESTRICTIONS")) return;
  const TClientInfo record = ReadClientInfo(session);
  {
    std::lock_guard adminGuard(AdminLock);
    Restrictions->RemoveRestriction(record);
  }
  CallsignList->LiftMute(record);
  SendRestrictionListIfOld(session);
}
