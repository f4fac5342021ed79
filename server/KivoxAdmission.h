#pragma once
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/KivoxTiming.h"
#include "server/KivoxSession.h"

class TKivox;

// The admission rule, in two parts.
//
// Places: from its accept until it has sent its first join whole or logged
// in as administrator, a connection holds a place; at most
// MaxPendingPerAddress places per address, MaxPendingTotal in all (0: a
// quarter of the open-file limit), exist at once. A version or login message
// does not give the place back: a client that sends one now and then is
// still one the server waits on. A connection whose join is in, waiting its
// turn for a busy room say, holds no place, so a burst of honest clients is
// not turned away behind it. Places are given out in order of accept, by the
// listener. When every place is taken, a connection from an address holding
// fewer than the address holding most takes the place of that address's
// oldest connection, which is closed: idle connections spread over a few
// addresses cannot keep everybody else out.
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
  // free (or can be made free), so that places go by order of accept.
  void Arrived(TKivoxSession& session);
  // Peer thread of a new session, without any lock held. Answers true once
  // the session holds a place. One without waits for one while places come
  // free (an honest burst moves on), and gives up when none did for
  // AdmissionGraceMs (idle connections hold them all): it then answers
  // false and logs the refusal with the peer address (the caller closes the
  // connection).
  bool AcceptPending(TKivoxSession& session);
  // Session's thread, at its end: gives its place back, if it holds one.
  void Release(TKivoxSession& session);

  // Session's thread: a message is read whole and the server works on it
  // (until MessageHandled); the deadline stops for that time.
  void ServerWorkBegins(TKivoxSession& session);
  // Session's thread, after each message.
  void MessageHandled(TKivoxSession& session);

  // Session's thread, once its join is read whole: the deadline no longer
  // applies to it, and its place is given back.
  void JoinReceived(TKivoxSession& session);
  // Session's thread, once it has logged in as administrator: its place is
  // given back.
  void AdminLoggedIn(TKivoxSession& session);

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
    std::list<std::weak_ptr<TKivoxSession>> Holders;  // oldest first
    size_t Waiting = 0;
    std::condition_variable Freed;
  };
  using TVictims = std::vector<TKivoxSessionPtr>;
  // Place lock held. Closes nothing itself: a connection that has to give
  // its place up goes into victims, to be closed after the lock is released.
  bool TakePlaceLocked(TKivoxSession& session, TAddressPlaces& address, TVictims& victims);
  bool MakeRoomLocked(const TAddressPlaces& address, TVictims& victims);
  void AddHolderLocked(TKivoxSession& session, TAddressPlaces& address);
  void RemoveHolderLocked(const std::weak_ptr<TKivoxSession>& holder, const std::string& address);
  void GiveBack(TKivoxSession& session);
  void CloseVictims(const TVictims& victims, const std::string& newcomer);
  TAddressPlaces& AddressLocked(const std::string& address);
  void ForgetIdleLocked(const std::string& address);

  TKivox& server_;
  const TKivoxTiming& timing_;
  const size_t addressCap_;
  const size_t totalCap_;
  std::mutex placeLock_;  // guards the counts; a leaf
  std::condition_variable totalFreed_;  // for waiters held back by the total cap
  std::map<std::string, std::unique_ptr<TAddressPlaces>> perAddress_;
  // Where each place holder is in its address's list, by owner: a session
  // gone without giving its place back is still found.
  std::map<std::weak_ptr<TKivoxSession>, std::list<std::weak_ptr<TKivoxSession>>::iterator,
           std::owner_less<std::weak_ptr<TKivoxSession>>>
      positions_;
  // (places held, address) of every address holding one: the one holding
  // most is the last.
  std::set<std::pair<size_t, std::string>> byHeld_;
  size_t total_ = 0;
  std::jthread thread_;
};
