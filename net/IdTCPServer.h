#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/IdPeerThread.h"
#include "net/KivoxTiming.h"
#include "net/PingScheduler.h"
#include "net/SocketHandle.h"

class TIdTCPServer;

// Accepts connections on the listening sockets and starts a peer thread for
// each.
class TIdListenerThread {
 public:
  // Most sockets one listener waits on.
  static constexpr size_t MaxListening = 16;
  TIdListenerThread(TIdTCPServer& server, std::vector<TSocketHandle> listening);
  ~TIdListenerThread();  // stops and joins
  void Start();
  void Stop();  // requests the stop and joins; any thread but this one
  TIdTCPServer& Server;

 private:
  void Execute(std::stop_token token);
  std::vector<TSocketHandle> listening_;
  size_t firstLook_ = 0;  // the socket looked at first next pass; listener thread only
  std::jthread thread_;
};

using TPeerFactory = std::function<std::shared_ptr<TIdPeerThread>(
    TIdTCPServer&, std::unique_ptr<TIdTCPServerConnection>)>;

// The multi-threaded TCP server: one listener thread, one thread per peer.
// Handlers run on the peer's own thread in the order OnConnect, OnExecute
// again and again, OnException for every escaping error, OnDisconnect.
class TIdTCPServer {
 public:
  explicit TIdTCPServer(const TKivoxTiming& timing = {});
  ~TIdTCPServer();  // deactivates, then joins every thread it started

  // Owner thread. Binds DefaultPort (0: any free port) on each address of
  // Bindings, or with none on every IPv4 and IPv6 address (IPv4 alone where
  // the host has no IPv6, which FallbackNote then says), listens and starts
  // the listener. Raises EIdSocketError when the default cannot be bound,
  // EIdException naming the address and the reason when one of Bindings
  // cannot. Deactivating stops the listener, shuts every peer's socket down
  // and waits for the peer list to empty (raises
  // EIdTerminateThreadTimeout if it does not within TerminateWaitTime).
  void SetActive(bool active);
  bool Active() const { return active_; }
  // The port actually listened on, once active.
  uint16_t BoundPort() const { return boundPort_; }
  // Owner thread, once active. Why the default listens on IPv4 only; empty
  // when it listens on both families or Bindings chose.
  const std::string& FallbackNote() const { return fallbackNote_; }

  // Any thread; takes the peer list lock for the whole walk. The callback must
  // not take locks that a peer thread holds while it ends (list or room locks).
  void ForEachPeer(const std::function<void(TIdPeerThread&)>& visit);
  // Any thread.
  size_t PeerCount();
  // Owner thread, after deactivation: waits until every peer thread this
  // server started has ended, stragglers past the terminate wait included,
  // so that nothing a handler uses is freed under it.
  void JoinPeers();

  int32_t DefaultPort = 0;
  // Numeric addresses to listen on, without brackets ("0.0.0.0", "::",
  // "::1"); empty: the default above. At most MaxListening.
  std::vector<std::string> Bindings;
  int32_t ListenQueue = 15;
  int32_t TerminateWaitTime = 5000;

  std::function<void(TIdPeerThread&)> OnConnect;
  std::function<void(TIdPeerThread&)> OnExecute;
  std::function<void(TIdPeerThread&)> OnDisconnect;
  std::function<void(TIdPeerThread&, const std::exception&)> OnException;
  std::function<void(TIdListenerThread&, const std::exception&)> OnListenException;
  // Builds the session object for an accepted connection; by default a plain
  // TIdPeerThread. Set before activation.
  TPeerFactory PeerFactory;

  const TKivoxTiming& Timing() const { return timing_; }
  // Any thread. The one thread that writes every session's pings.
  const std::shared_ptr<TPingScheduler>& PingScheduler() const { return pingScheduler_; }

  // Listener thread only: adds a peer and starts its thread.
  void StartPeer(std::shared_ptr<TIdPeerThread> peer);

 private:
  void RunPeer(const std::shared_ptr<TIdPeerThread>& peer);
  bool ExecuteStep(TIdPeerThread& peer);
  void ReapFinished();
  void Deactivate();

  TKivoxTiming timing_;
  // Shared with the sessions, which may outlive the server in other lists.
  std::shared_ptr<TPingScheduler> pingScheduler_;
  std::atomic<bool> active_{false};
  uint16_t boundPort_ = 0;
  std::string fallbackNote_;
  std::unique_ptr<TIdListenerThread> listener_;
  std::recursive_mutex peersLock_;  // guards peers_, threads_ and finished_
  std::vector<std::shared_ptr<TIdPeerThread>> peers_;
  std::vector<std::pair<TIdPeerThread*, std::jthread>> threads_;
  std::vector<std::jthread> finished_;  // ended peer threads awaiting join
  friend class TIdListenerThread;
};
