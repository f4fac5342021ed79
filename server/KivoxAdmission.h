#pragma once
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "net/KivoxTiming.h"
#include "server/KivoxSession.h"

class TKivox;

// The admission rule: a connection must complete its first join or log in
// as administrator within AdmissionDeadlineMs of its accept, and at most
// MaxPendingConnections may be waiting for that at once. The read time-out
// is per wait, so without this a client that trickles bytes or never logs in
// holds a thread for as long as it likes.
//
// Locks: the scans take the TCP server's peer list lock and, under it, one
// SessionLock at a time; nothing else. Disconnects and log lines happen after
// the peer list lock is released.
class TKivoxAdmission {
 public:
  // Main thread. Starts the watchdog, which scans every AdmissionScanMs.
  TKivoxAdmission(TKivox& server, const TKivoxTiming& timing);
  ~TKivoxAdmission();  // stops
  TKivoxAdmission(const TKivoxAdmission&) = delete;
  TKivoxAdmission& operator=(const TKivoxAdmission&) = delete;

  // Main thread. Requests the stop and joins the watchdog; call before the
  // TCP server is deactivated, so that no scan races the shutdown.
  void Stop();

  // Peer thread of a new session, without any lock held. Answers false, and
  // logs, when more connections than the cap await admission among this one
  // and those accepted before it, and no place came free within
  // AdmissionGraceMs; the caller then closes it.
  bool AcceptPending(TKivoxSession& session);

  // Any thread; takes the session's lock. True once the session has
  // completed its first join or logged in as administrator.
  static bool Admitted(TKivoxSession& session);

  // Any thread; takes the peer list lock. Open connections still awaiting
  // admission.
  size_t PendingCount();

 private:
  void Execute(std::stop_token token);
  // Disconnects and logs every open connection past its deadline.
  void DropOverdue();
  std::vector<TKivoxSessionPtr> OverdueSessions();
  // Takes the peer list lock. Open connections awaiting admission that were
  // accepted no later than the given session, itself included.
  size_t PendingUpTo(TKivoxSession& session);

  TKivox& server_;
  const TKivoxTiming& timing_;
  std::jthread thread_;
};
