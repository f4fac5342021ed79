#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/IdTCPConnection.h"
#include "net/MemoryStream.h"
#include "net/PingThread.h"

class TIdTCPServer;

// One accepted connection and the session it serves. The TCP server owns it
// (shared) from accept to release; lists of the server core hold further
// shared references, so no list can point at a freed session. The fields of
// the session record that only the server core uses live in a class the core
// derives from this one.
class TIdPeerThread : public std::enable_shared_from_this<TIdPeerThread> {
 public:
  TIdPeerThread(TIdTCPServer& server, std::unique_ptr<TIdTCPServerConnection> connection);
  virtual ~TIdPeerThread();
  TIdPeerThread(const TIdPeerThread&) = delete;
  TIdPeerThread& operator=(const TIdPeerThread&) = delete;

  // Owned; closed by this session's thread at release.
  const std::unique_ptr<TIdTCPServerConnection> Connection;
  // Guards the session fields (here and in derived classes). Recursive.
  std::recursive_mutex SessionLock;
  // The audio packet being relayed; the session's thread only, and the room
  // relay under the room lock.
  TMemoryStream PacketBuffer;
  // Guarded by SessionLock.
  uint32_t PingSentAt = 0;
  bool IsAdmin = false;
  TPingThread PingThread;

  // Any thread: whether this session's thread has been asked to stop.
  bool Terminated() const { return terminated_.load(); }
  // Any thread: asks the session's thread to stop after the current step.
  void Terminate() { terminated_.store(true); }

 private:
  std::atomic<bool> terminated_{false};
};
