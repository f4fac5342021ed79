#pragma once
#include <mutex>
#include <thread>

#include "net/KivoxTiming.h"

class TIdPeerThread;

// Writes the ping byte 12 to its peer every PingSlices x PingSliceMs, stamping
// PingSentAt under the session lock first; admin sessions are skipped.
// Created suspended; the server core resumes it at the first join.
class TPingThread {
 public:
  TPingThread(TIdPeerThread& peer, const TKivoxTiming& timing) : Peer(peer), timing_(timing) {}
  ~TPingThread() { Stop(); }
  TPingThread(const TPingThread&) = delete;
  TPingThread& operator=(const TPingThread&) = delete;

  // Any thread. Starts the thread once; later calls do nothing.
  void Resume();
  // Any thread but the ping thread. Requests the stop and waits for the end.
  void Stop();
  // Any thread.
  bool Started() const;

  TIdPeerThread& Peer;

 private:
  void Execute(std::stop_token token);

  const TKivoxTiming& timing_;
  mutable std::mutex lock_;  // guards started_, stopped_ and thread_
  bool started_ = false;
  bool stopped_ = false;  // a stopped ping thread is never started again
  std::jthread thread_;
};
