/*
 * Builds and runs the server object. The constructor connects the TCP server's callbacks to the
 * session handlers and loads the restriction store. SetParams reads the room file and settings,
 * then starts listening and the background threads. The destructor tears down in an order that
 * keeps the lists alive until every peer thread has ended. Each connection passes through
 * Admission when it is made; HandleConnect resets its session, HandleMessage dispatches one type
 * byte per call, and HandleDisconnect or HandleException take it out of the lists.
 */
#include "server/KivoxClasses.h"

#include <algorithm>
#include <fstream>

#include "net/IdException.h"
#include "net/TickCount.h"
#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"
#include "server/CallsignList.h"
#include "server/KivoxAdmission.h"
#include "server/KivoxAdmins.h"
#include "server/KivoxCallsignRules.h"
#include "server/KivoxTalkTimer.h"
#include "server/KivoxLinkGate.h"
#include "server/KivoxLoginGuard.h"
#include "server/KivoxMonitor.h"
#include "server/KivoxParrot.h"
#include "server/KivoxRestrictions.h"
#include "server/KivoxRoomList.h"
#include "server/KivoxTime.h"

namespace {

// Names in xroomlist.txt longer than this are skipped with a log line; a name of exactly 10
// characters is kept.
constexpr size_t MaxStaticRoomName = 10;

// The peer was made by PeerFactory as a TKivoxSession, which the static cast relies on; the shared
// pointer keeps the session alive through the handler.
TKivoxSessionPtr SessionOf(TIdPeerThread& peer) {
  return std::static_pointer_cast<TKivoxSession>(peer.shared_from_this());
}

}  // namespace

TKivox::TKivox(const TKivoxTiming& timing, TKivoxDirectoryAddress directory)
    : Timing(timing), logFile_("xlog.txt"), Server(timing), directory_(std::move(directory)) {
  logFile_.WriteRaw("Creating Kivo Server " + TimeOfDayText());
  logFile_.WriteRaw("Created Kivo Server");
  logFile_.WriteRaw("Creating CS's and StaticRooms List");
  logFile_.WriteRaw("Setting Kivo Server events");
  // Every accepted connection becomes a TKivoxSession whose address is recorded before Admission
  // sees it; until SetParams creates Admission, that step is skipped.
  Server.PeerFactory = [this](TIdTCPServer& server,
                              std::unique_ptr<TIdTCPServerConnection> connection) {
    auto session = std::make_shared<TKivoxSession>(server, std::move(connection));
    session->AcceptedFrom = session->Connection->PeerAddress();
    if (Admission) Admission->Arrived(*session);
    return session;
  };
  Server.OnExecute = [this](TIdPeerThread& peer) { HandleMessage(peer); };
  Server.OnListenException = [this](TIdListenerThread& listener, const std::exception& error) {
    HandleListenException(listener, error);
  };
  Server.OnDisconnect = [this](TIdPeerThread& peer) {
    // Admission is made in SetParams before the server listens, so it exists by the time any peer
    // disconnects.
    Admission->Release(static_cast<TKivoxSession&>(peer));
    HandleDisconnect(peer);
  };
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
  try {
    // Constructing the store may throw; the reason is written to the log before the constructor
    // fails.
    Restrictions = std::make_unique<TKivoxServerRestrictions>("restrictions.kivox", Timing);
  } catch (const std::exception& error) {
    // Serving without the stored bars would let barred clients in.
    logFile_.WriteRaw(error.what());
    throw;
  }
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
  // Created here but resumed only in SetParams, and only when the directory is enabled.
  monitorThread_ = std::make_unique<MonitorServerThread>(*this, Timing);
}

TKivox::~TKivox() {
  // The server's own timed senders (the admin list, each session's pings)
  // stop first, so that none of them follows the courtesy byte. The writes
  // happen outside the peer list lock.
  adminUpdater_.reset();
  talkTimer_.reset();
  std::vector<std::shared_ptr<TIdPeerThread>> peers;
  Server.ForEachPeer([&](TIdPeerThread& peer) { peers.push_back(peer.shared_from_this()); });
  // Queued, not waited on: one member draining a long queue slowly must not
  // hold up the shutdown; what its socket has not taken goes with the close.
  const uint8_t courtesy = MT_COURTESY;
  for (const auto& peer : peers) {
    peer->PingThread.Stop();
    if (peer->Connection->IsConnected()) peer->Connection->WriteOrDrop(&courtesy, 1);
  }
  // Dropping these references lets each session be freed as its thread ends.
  peers.clear();
  if (MonitorClient.IsConnected()) MonitorClient.Disconnect();
  monitorThread_.reset();
  if (Admission) Admission->Stop();
  try {
    // A failure to deactivate is logged rather than thrown, since it happens inside a destructor.
    Server.SetActive(false);
  } catch (const std::exception& error) {
    Log(error.what());
  }
  // A session still ending past the terminate wait uses the lists and the
  // log in its disconnect handling; they go only after it has ended.
  Server.JoinPeers();
  // The log closes last, after everything that could still write to it.
  Restrictions.reset();
  RoomList.reset();
  logFile_.Close();
}

bool TKivox::SetParams(const TKivoxServerSettings& settings) {
  Log("Creating RoomList");
  // Each call makes a fresh room list, replacing any earlier one, and empties the call-sign list.
  RoomList = std::make_unique<TKivoxRoomList>("xrooms.txt");
  RoomList->SetPlane(Events.get(), Counters.get());
  // A room log that cannot be created is reported and tolerated; serving goes on without room
  // events.
  if (const std::string why = RoomList->LogFileError(); !why.empty())
    Log("Cannot create xrooms.txt: " + why + "; room events are not logged");
  CallsignList->Clear();
  // ReadStaticRooms runs outside the try below, so a missing xroomlist.txt escapes SetParams as an
  // exception instead of a false answer.
  StaticRooms = ReadStaticRooms(true);
  try {
    Server.DefaultPort = settings.Port;
    Port = settings.Port;
    {
      // The texts, password and guard objects change together under SettingsLock, so peer threads
      // reading through the Current... calls see one consistent set.
      std::lock_guard settingsGuard(SettingsLock);
      ServerDomain = settings.ServerDomain;
      ServerComment = settings.ServerComment;
      ServerEmail = settings.ServerEmail;
      Password = settings.Password;
      // Throws on a bad call-sign expression; the catch below turns that into a false answer with
      // StartFailure set.
      BuildGuardLocked(settings.Guard);
    }
    VoxHold = settings.VoxHold;
    MaxUsers = settings.MaxUsers;
    // Both factors are widened to 32 bits before multiplying; for example, a TalkTimeout of 30 at
    // 1000 ms a second gives 30000 ms.
    TalkTimeoutMs = static_cast<uint32_t>(settings.Guard.TalkTimeout) *
                    static_cast<uint32_t>(Timing.TalkTimeoutSecondMs);
    guardSettings_ = settings.Guard;
    if (!settings.Guard.ParrotRoom.empty()) {
      Parrot = std::make_unique<TKivoxParrot>(settings.Guard.ParrotRoom, Timing.ParrotRecordMs,
                                              Counters.get(),
                                              [this](const std::string& line) { Log(line); });
      RoomList->SetParrot(Parrot.get());
      // The parrot room is added to the static rooms, so it exists even when xroomlist.txt does
      // not list it.
      KeepParrotRoom(StaticRooms);
      Log("Parrot room : " + Parrot->Name());
    }
    // Always there, idle without TalkTimeout: a reload may set the limit.
    talkTimer_ = std::make_unique<TKivoxTalkTimer>(
        [this](const TKivoxSessionPtr& session, std::chrono::steady_clock::time_point start) {
          ReleaseLongTalker(session, start);
        });
    // The link gate is built only when the settings enable the link and the main thread supplied
    // both the outbox and the counters; otherwise rooms run unlinked.
    if (settings.Link.Enabled && LinkOutbox && LinkCounters) {
      LinkGate = std::make_unique<TKivoxLinkGate>(
          *this, TKivoxLinkGate::TSettings{settings.Link.Name, settings.Link.Rooms}, LinkOutbox,
          LinkCounters);
      RoomList->SetLink(LinkGate.get());
    }
    RoomList->AddStaticRooms(StaticRooms);
    Log("Launching server");
    // Admission must exist before SetActive, because PeerFactory, HandleConnect and the disconnect
    // callback use it.
    if (!Admission) Admission = std::make_unique<TKivoxAdmission>(*this, Timing);
    Server.SetActive(true);
    // With port 0 the system picks a free port; the bound one is read back so that Port reports
    // it.
    if (Port == 0) Port = Server.BoundPort();
    // Started on the first successful call only; a later call leaves the running thread in place.
    if (!adminUpdater_) {
      adminUpdater_ = std::make_unique<AdminUpdateThread>(*this, Timing);
      adminUpdater_->Start();
    }
    if (directory_.Enabled)
      monitorThread_->Resume();
    else
      Log("Directory=off: this server is not announced to a directory server");
  } catch (const std::exception& error) {
    StartFailure = error.what();
    Log("Server start failed: " + StartFailure);
    return false;
  }
  return true;
}

std::vector<std::string> TKivox::ReadStaticRooms(bool logAdded) {
  std::ifstream roomFile("xroomlist.txt");
  if (!roomFile) throw std::runtime_error("File not found: xroomlist.txt");
  std::vector<std::string> rooms;
  std::string line;
  while (std::getline(roomFile, line)) {
    // A trailing carriage return is dropped, so a file with CRLF line ends gives the same names.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines and lines starting with '#' are skipped.
    if (line.empty() || line[0] == '#') continue;
    // For example, an 11-character name is logged as skipped and never added.
    if (line.size() > MaxStaticRoomName) {
      Log("Skipping Room : " + line + " (longer than " + std::to_string(MaxStaticRoomName) +
          " characters)");
      continue;
    }
    rooms.push_back(line);
    if (logAdded) Log("Adding Room : " + line);
  }
  return rooms;
}

void TKivox::KeepParrotRoom(std::vector<std::string>& rooms) const {
  if (!Parrot) return;
  // The duplicate test uses SameName, so a listed name that SameName judges equal to the parrot's
  // keeps its listed form and no second entry is added.
  if (std::none_of(rooms.begin(), rooms.end(),
                   [&](const std::string& name) { return SameName(name, Parrot->Name()); }))
    rooms.push_back(Parrot->Name());
}

void TKivox::BuildGuardLocked(const TKivoxGuardSettings& guard) {
  std::shared_ptr<TKivoxCallsignRules> rules;
  // The rules are built into a local first, so a bad expression throws before CallsignRules or
  // LoginGuard is replaced.
  try {
    rules = std::make_shared<TKivoxCallsignRules>(guard.AllowCallsigns, guard.DenyCallsigns);
  } catch (const EKivoxPatternError& error) {
    throw std::runtime_error("AllowCallsigns or DenyCallsigns is no regular expression: " +
                             std::string(error.what()));
  }
  CallsignRules = std::move(rules);
  // The lock-out length is minutes times Timing.AdminLockoutMinuteMs in 64 bits; for example, 15
  // minutes at 60000 ms gives 900000 ms.
  LoginGuard = std::make_shared<TKivoxLoginGuard>(
      guard.AdminFailures,
      std::chrono::milliseconds(int64_t{guard.AdminLockoutMinutes} * Timing.AdminLockoutMinuteMs),
      guard.PasswordChecksPerSecond);
}

void TKivox::Log(const std::string& message) { logFile_.Log(message); }

uint16_t TKivox::ListeningPort() const { return Server.BoundPort(); }

void TKivox::HandleConnect(TIdPeerThread& peer) {
  auto& session = static_cast<TKivoxSession&>(peer);
  // A connection that Admission does not accept is dropped before any session state is set.
  if (!Admission->AcceptPending(session)) {
    session.Connection->Disconnect();
    return;
  }
  session.Connection->ReadTimeout = Timing.ReadTimeoutMs;
  session.Connection->RecvBufferSize = 12288;
  session.Connection->SendBufferSize = 49152;
  // The fields are reset under the session lock, so other threads never see a mix of old and new
  // values.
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
  bool transmitting;
  {
    std::lock_guard guard(session->SessionLock);
    callsign = session->Callsign;
    transmitting = session->Transmitting;
    // The current room name is saved as PreviousRoomName before the room is left below.
    session->PreviousRoomName = session->RoomName;
  }
  Log("DISCONNECT called by " + callsign);
  // Counted here, once, whichever writer found the queue stuck or too long.
  if (session->Connection->Stalled()) TKivoxCounters::Bump(Counters->DroppedSendLimit);
  if (transmitting) Log(LeadingClientText(callsign) + " was TXing");
  // Whatever the session was (an administrator that also joined, a member
  // with an empty call sign), nothing of it may outlive its connection: a
  // member left behind holds its room's floor and listing, and its call sign,
  // for good. The room is the one it is in, not a name it asked for. The
  // call sign goes first, so that once members hear the leave it is free.
  CallsignList->RemoveCallsign(*session);
  AdminList->RemoveAdmin(*session);
  if (RoomList) RoomList->LeaveCurrentRoom(session);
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
  Log(LeadingClientText(callsign) + " " + error.what());
  // Unlike HandleDisconnect, this calls LeaveRoom, and removes the admin entry only when the call
  // sign is "$Admin$".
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
  // A terminated peer thread reads nothing more.
  if (peer.Terminated()) return;
  bool mutedTalker;
  {
    std::lock_guard guard(session->SessionLock);
    // A session whose State is below 2 is disconnected without reading a byte.
    if (session->State < 2) {
      session->Connection->Disconnect();
      return;
    }
    mutedTalker = session->Muted && session->Transmitting && session->Room;
  }
  // The decision was taken under the session lock and is acted on after that lock is released.
  if (mutedTalker) {
    Log("Muted and Tx-ing - dropping PTT");
    EndTransmission(session);
  }
  // Each call reads one type byte and dispatches on it; types answered only by a log line read
  // nothing further here.
  const uint8_t type = ReadByte(*session->Connection);
  switch (type) {
    case MT_NULL: LogWithPeer(*session, "NULL message received "); break;
    case MT_AUDIO: HandleAudio(session); break;
    case MT_SILENCE: HandleSilence(session); break;
    case MT_BYE: Log("MT_BYE received"); break;
    case MT_JOINROOM:
      Log("MT_JOINROOM received");
      // MT_JOINROOM is answered by dropping the connection.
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
  // Admission is told after every message that reached the dispatch, whatever its type.
  Admission->MessageHandled(*session);
}
