#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/IdTCPClient.h"
#include "net/IdTCPServer.h"
#include "net/KivoxTiming.h"
#include "server/KivoxAudit.h"
#include "server/KivoxCounters.h"
#include "server/KivoxEventFeed.h"
#include "server/KivoxLog.h"
#include "server/KivoxSession.h"
#include "server/KivoxSettings.h"
#include "server/KivoxStatus.h"

class TKivoxRoomList;
class TKivoxAdminList;
class TCallsignList;
class TKivoxServerRestrictions;
class AdminUpdateThread;
class MonitorServerThread;
class TKivoxAdmission;
class TKivoxLoginGuard;
class TKivoxCallsignRules;
class TKivoxParrot;
class TKivoxTalkTimer;
class TKivoxLinkGate;
class TKivoxLinkOutbox;
struct TKivoxLinkCounters;
struct TClientInfo;

// The server object of kivoxd: owns the TCP server, every list, the
// restriction store, the log and the background threads, and handles every
// message a client sends. Files without a path live in the working directory.
class TKivox {
 public:
  // Main thread. Creates "xlog.txt" anew with the construction lines, the
  // restriction store (loads "restrictions.kivox", starts its purge) and the
  // directory client. Nothing listens until SetParams. Raises, with the
  // reason also logged, when "restrictions.kivox" exists but cannot be read.
  explicit TKivox(const TKivoxTiming& timing = {}, TKivoxDirectoryAddress directory = {});
  // Main thread. Sends the courtesy byte to every client, stops every thread,
  // closes the log.
  ~TKivox();
  TKivox(const TKivox&) = delete;
  TKivox& operator=(const TKivox&) = delete;

  // Main thread, once. Reads "xroomlist.txt" (raises when it cannot be
  // opened), applies the settings, starts listening and the threads. Answers
  // false when applying or listening failed.
  bool SetParams(const TKivoxServerSettings& settings);

  // Main thread, after SetParams answered true. Applies in place what can
  // change while serving: the texts, password, user limit, vox hold, static
  // rooms and guard settings; every session, floor and admin login stays.
  // The port is not applied (the caller rebuilds the server for it). A
  // changed description registers anew with the directory. Answers what
  // changed, for the log. Raises, nothing applied, when "xroomlist.txt"
  // cannot be read or a call-sign rule does not compile.
  std::vector<std::string> ApplySettings(const TKivoxServerSettings& settings);

  // Any thread; SettingsLock only. The values as the last SetParams or
  // ApplySettings left them.
  std::string CurrentPassword();
  std::string DirectoryDescription();
  std::shared_ptr<TKivoxLoginGuard> CurrentLoginGuard();
  std::shared_ptr<TKivoxCallsignRules> CurrentCallsignRules();

  // Any thread. One line of "xlog.txt".
  void Log(const std::string& message);

  // Any thread: the port listened on (useful when the settings asked for 0).
  uint16_t ListeningPort() const;

  // Any thread, after SetParams; takes the list locks one after the other
  // and the room locks as the directory snapshot does. The read-only plane's
  // only view of the server besides Events.
  TKivoxServerStatus Status();

  // Set by the main thread before SetParams, kept across rebuilds by the
  // daemon: where room events go for the plane, and the metrics totals.
  std::shared_ptr<TKivoxEventFeed> Events;
  std::shared_ptr<TKivoxCounters> Counters = std::make_shared<TKivoxCounters>();
  // Where administrator actions go besides the log (the history database);
  // none in tests that do not ask.
  TKivoxAuditSink Audit;
  // Set by the main thread before SetParams when the server is linked to
  // others; called by Status() from any thread, with no server lock held.
  std::function<TKivoxLinkStatus()> LinkStatus;
  // Set by the main thread before SetParams when Link= names a bus: where
  // linked rooms hand their events to the link, and its totals. Both are
  // the link's and outlive the server.
  std::shared_ptr<TKivoxLinkOutbox> LinkOutbox;
  std::shared_ptr<TKivoxLinkCounters> LinkCounters;

  int32_t ServerID = 0;
  // Main thread. Why the last SetParams answered false.
  std::string StartFailure;

  // The rest is the server's own machinery, public for its parts and tests.
  // Declaration order is destruction order reversed: the log goes last, the
  // TCP server (whose peer threads use the lists) before the lists.
  const TKivoxTiming Timing;

 private:
  TKivoxLogFile logFile_;

 public:
  // Guards the fields below up to CallsignRules once the server serves, as
  // a reload may change them; a leaf. Peer threads read them through the
  // Current... calls.
  std::mutex SettingsLock;
  std::string Password;
  std::string ServerDomain;
  std::string ServerComment;
  std::string ServerEmail;
  std::vector<std::string> StaticRooms;
  // Built by SetParams from the guard settings, replaced whole by a reload.
  std::shared_ptr<TKivoxLoginGuard> LoginGuard;
  std::shared_ptr<TKivoxCallsignRules> CallsignRules;
  std::atomic<double> VoxHold = 1000;
  std::atomic<int32_t> MaxUsers = 0;
  int32_t Port = 0;
  // 0: a member may hold the floor as long as it likes. Set by SetParams and
  // a reload (TalkTimeout in units of Timing.TalkTimeoutSecondMs).
  std::atomic<uint32_t> TalkTimeoutMs = 0;
  std::recursive_mutex AdminLock;  // admin login and restriction commands; taken first
  std::unique_ptr<TKivoxServerRestrictions> Restrictions;
  std::unique_ptr<TKivoxAdminList> AdminList;
  std::unique_ptr<TCallsignList> CallsignList;
  // Before RoomList: its rooms point at them.
  std::unique_ptr<TKivoxParrot> Parrot;
  // The door the link uses into the rooms; none without a link.
  std::unique_ptr<TKivoxLinkGate> LinkGate;
  std::unique_ptr<TKivoxRoomList> RoomList;
  TIdTCPClient MonitorClient;
  // Before Server, so that it outlives the peer threads that consult it.
  std::unique_ptr<TKivoxAdmission> Admission;
  TIdTCPServer Server;

  // Session events, on the session's own thread.
  void HandleConnect(TIdPeerThread& peer);
  void HandleMessage(TIdPeerThread& peer);
  void HandleDisconnect(TIdPeerThread& peer);
  void HandleException(TIdPeerThread& peer, const std::exception& error);
  void HandleListenException(TIdListenerThread& listener, const std::exception& error);

 private:
  // Message handlers, one per type, on the session's own thread.
  void HandleVersion(TKivoxSession& session);
  void HandleLogin(TKivoxSession& session);
  void HandleJoin(const TKivoxSessionPtr& session);
  void EnterRoom(const TKivoxSessionPtr& session);
  void HandleAudio(const TKivoxSessionPtr& session);
  void HandleSilence(const TKivoxSessionPtr& session);
  void HandleEndTx(const TKivoxSessionPtr& session);
  void HandlePingReply(TKivoxSession& session);
  void HandleAdminRequest(TKivoxSession& session);
  void HandleGetRestrictions(TKivoxSession& session);
  void HandleAddRestriction(TKivoxSession& session);
  void HandleRemoveRestrictions(TKivoxSession& session);
  void HandleUnknown(TKivoxSession& session, uint8_t type);
  bool RefuseNonAdmin(TKivoxSession& session, const char* command);
  void SendRestrictionListIfOld(TKivoxSession& session);
  void LogWithPeer(TKivoxSession& session, const std::string& text);
  void EndTransmission(const TKivoxSessionPtr& session);
  // Takes the floor for a new turn (stamping its start) and arms the talk
  // timer; false when the floor is taken.
  bool StartTurn(const TKivoxSessionPtr& session, const std::shared_ptr<TKivoxRoom>& room);

  // Abuse control (KivoxGuard.cpp), on the session's own thread.
  enum class TPasswordCheck { Right, Wrong, LockedOut, Throttled };
  // Counts and logs wrong passwords per address, and refuses a locked-out
  // address, or any beyond the server-wide bound on password checks, before
  // looking at the password. path names the request in the log.
  TPasswordCheck CheckAdminPassword(TKivoxSession& session, const std::string& password,
                                    const char* path);
  // Logs the action and hands it to Audit.
  void RecordAdminAction(TKivoxAuditRecord record);
  void RecordRestriction(TKivoxSession& session, const char* action, const TClientInfo& record);
  // True (and the session dropped as a barred client is) when the call sign
  // fails AllowCallsigns or DenyCallsigns; administrators pass.
  bool RefusedByCallsignRule(TKivoxSession& session, const std::string& callsign);
  // Talk timer thread: frees the floor of a member that has held it past
  // TalkTimeout, when the turn that started at start still holds it.
  void ReleaseLongTalker(const TKivoxSessionPtr& session,
                         std::chrono::steady_clock::time_point start);
  // Any thread, without a session lock held: frees the floor when the
  // session still holds it in that room, decided under the room lock, so
  // that a release by the talk timer and the member's own end never free
  // the floor another member has taken since.
  void EndHeldFloor(const TKivoxSessionPtr& session, const std::shared_ptr<TKivoxRoom>& room);

  // Reads "xroomlist.txt" (raises when it cannot be opened); logs each
  // skipped name, and each added one when logAdded.
  std::vector<std::string> ReadStaticRooms(bool logAdded);
  // SettingsLock held: the guard objects from the settings.
  void BuildGuardLocked(const TKivoxGuardSettings& guard);
  // Main thread: adds the parrot room, if any, to the static room names
  // (after those of xroomlist.txt, unless among them).
  void KeepParrotRoom(std::vector<std::string>& rooms) const;

  TKivoxGuardSettings guardSettings_;  // as applied last; main thread only
  std::unique_ptr<AdminUpdateThread> adminUpdater_;
  std::unique_ptr<TKivoxTalkTimer> talkTimer_;  // none without TalkTimeout
  std::unique_ptr<MonitorServerThread> monitorThread_;
  TKivoxDirectoryAddress directory_;
};
