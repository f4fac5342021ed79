#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "net/KivoxTiming.h"

class TKivox;

// Registers the server with the directory server and forwards the queued
// room events about every 8 s. While the directory cannot be reached, or
// after it was lost, it tries again every 15 s and registers anew with a
// fresh snapshot. Nothing it sends is sent under a lock that joins need.
// A run of failed connects is logged at its first failure, then once per
// MonitorSummaryMs with the count of attempts, and once when it ends.
class MonitorServerThread {
 public:
  MonitorServerThread(TKivox& server, const TKivoxTiming& timing);
  ~MonitorServerThread();  // requests the stop and joins
  // Main thread: starts the thread (it is created suspended).
  void Resume();
  // Monitor thread only (public for tests): connect and register; true when
  // still connected at the end.
  bool ConnectAndRegister(bool quiet = false);
  // Any thread. The server's description changed: register anew at once.
  void Reregister() { reregister_.store(true, std::memory_order_relaxed); }

 private:
  void Execute(std::stop_token token);
  bool ForwardQueuedEvents();
  void DropConnection();
  bool WaitRetry(std::stop_token token);

  TKivox& server_;
  const TKivoxTiming& timing_;
  // A connect failed, the next one is a retry that nobody needs to read about.
  void CountFailure();
  void CountSuccess();

  std::atomic<bool> reregister_{false};
  // Monitor thread only: the current run of failed connects.
  uint64_t failures_ = 0;
  uint64_t failuresSinceSummary_ = 0;
  std::chrono::steady_clock::time_point lastSummary_;
  std::jthread thread_;
};
