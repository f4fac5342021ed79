#pragma once
#include <thread>

#include "net/KivoxTiming.h"

class TKivox;

// Registers the server with the directory server and forwards the queued
// room events about every 8 s. While the directory cannot be reached, or
// after it was lost, it tries again every 15 s and registers anew with a
// fresh snapshot. Nothing it sends is sent under a lock that joins need.
class MonitorServerThread {
 public:
  MonitorServerThread(TKivox& server, const TKivoxTiming& timing);
  ~MonitorServerThread();  // requests the stop and joins
  // Main thread: starts the thread (it is created suspended).
  void Resume();
  // Monitor thread only (public for tests): connect and register; true when
  // still connected at the end.
  bool ConnectAndRegister();

 private:
  void Execute(std::stop_token token);
  bool ForwardQueuedEvents();
  void DropConnection();
  bool WaitRetry(std::stop_token token);

  TKivox& server_;
  const TKivoxTiming& timing_;
  std::jthread thread_;
};
