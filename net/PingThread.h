#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

class TIdPeerThread;
class TPingScheduler;

// The pings of one session: its place in the TCP server's ping scheduler
// (one thread for every session, see TPingScheduler), which writes the ping
// byte 12 every PingSlices x PingSliceMs, stamping PingSentAt under the
// session lock first; admin sessions are skipped. Idle until the server core
// resumes it at the first join.
class TPingThread {
 public:
  TPingThread(TIdPeerThread& peer, std::shared_ptr<TPingScheduler> scheduler)
      : Peer(peer), scheduler_(std::move(scheduler)) {}
  ~TPingThread() { Stop(); }
  TPingThread(const TPingThread&) = delete;
  TPingThread& operator=(const TPingThread&) = delete;

  // Any thread. Starts the pings once; later calls do nothing.
  void Resume();
  // Any thread but the scheduler's, without the session lock held. Ends the
  // pings; once it returns, no ping of this session is written any more.
  void Stop();
  // Any thread.
  bool Started() const;

  TIdPeerThread& Peer;

 private:
  // Shared, so that a session outliving its TCP server can still stop.
  const std::shared_ptr<TPingScheduler> scheduler_;
  mutable std::mutex lock_;  // guards the fields below
  bool started_ = false;
  bool stopped_ = false;  // stopped pings never start again
  uint64_t ticket_ = 0;
};
