#pragma once
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/KivoxTiming.h"
#include "server/KivoxSession.h"

class TKivox;

// The admission rule, in two parts.
//
// Places: the server waits on a connection until its first complete message
// has arrived; only such connections hold a place, and at most
// MaxPendingPerAddress of them from one address, MaxPendingTotal in all (0:
// a quarter of the open-file limit), may exist at once. A connection whose
// first message is in, a join waiting its turn for a busy room say, waits on
// the server and holds no place, so a burst of honest clients is never
// turned away. Places are given out in order of accept, by the listener.
//
// Deadline: a connection must send its first join whole or log in as
// administrator within AdmissionDeadlineMs of its accept. The read time-out
// is per wait, so without this a client that trickles bytes or never logs in
// holds a thread for as long as it likes.
//
// Locks: the place counts have a lock of their own, a leaf. The deadline scan
// takes the TCP server's peer list lock and, under it, one SessionLock at a
// time; disconnects and log lines happen after it is released.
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

  // Listener thread, as the session is built: gives it a place if one is
  // free, so that places go by order of accept.
  void Arrived(TKivoxSession& session);
  // Peer thread of a new session, without any lock held. Answers true once
  // the session holds a place. One without waits for one while places come
  // free (an honest burst moves on), and gives up when none did for
  // AdmissionGraceMs (idle connections hold them all): it then answers
  // false and logs the refusal with the peer address (the caller closes the
  // connection).
  bool AcceptPending(TKivoxSession& session);
  // Session's thread, once a whole message is read; also at its end. Gives
  // its place back, if it holds one.
  void Release(TKivoxSession& session);

  // Session's thread: a message is read whole and the server works on it
  // (until the next Release); the deadline stops for that time.
  void ServerWorkBegins(TKivoxSession& session);

  // Session's thread, once its join is read whole: the deadline no longer
  // applies to it, and its place is given back.
  void JoinReceived(TKivoxSession& session);

  // Any thread; takes the session's lock. True once the session has
  // completed its first join or logged in as administrator, or its first
  // join is read and waits its turn.
  static bool Admitted(TKivoxSession& session);

  // Any thread. Connections the server is waiting on (places held).
  size_t PendingCount();
  // Any thread. The cap over all addresses.
  size_t TotalCap() const { return totalCap_; }

 private:
  void Execute(std::stop_token token);
  // Disconnects and logs every open connection past its deadline.
  void DropOverdue();
  std::vector<TKivoxSessionPtr> OverdueSessions();
  // Places of one address, and the connections from it waiting for one.
  struct TAddressPlaces {
    size_t Held = 0;
    size_t Waiting = 0;
    std::condition_variable Freed;
  };
  // Place lock held.
  bool TakePlaceLocked(TKivoxSession& session, TAddressPlaces& address);
  TAddressPlaces& AddressLocked(const std::string& address);
  void ForgetIdleLocked(const std::string& address);

  TKivox& server_;
  const TKivoxTiming& timing_;
  const size_t addressCap_;
  const size_t totalCap_;
  std::mutex placeLock_;  // guards the counts; a leaf
  std::condition_variable totalFreed_;  // for waiters held back by the total cap
  std::map<std::string, std::unique_ptr<TAddressPlaces>> perAddress_;
  size_t total_ = 0;
  std::jthread thread_;
};
