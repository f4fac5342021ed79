#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/IdPeerThread.h"
#include "net/KivoxTiming.h"
#include "net/PingScheduler.h"
#include "net/SocketHandle.h"

class TIdTCPServer;

// Accepts connections on one listening socket and starts a peer thread for
// each.
class TIdListenerThread {
 public:
  TIdListenerThread(TIdTCPServer& server, TSocketHandle listening);
  ~TIdListenerThread();  // stops and joins
  void Start();
  void Stop();  // requests the stop and joins; any thread but this one
  TIdTCPServer& Server;

 private:
  void Execute(std::stop_token token);
  TSocketHandle listening_;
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

  // Owner thread. Binds all IPv4 addresses at DefaultPort (0: any free port),
  // listens and starts the listener; raises EIdSocketError when binding
  // fails. Deactivating stops the listener, shuts every peer's socket down
  // and waits for the peer list to empty (raises
  // EIdTerminateThreadTimeout if it does not within TerminateWaitTime).
  void SetActive(bool active);
  bool Active() const { return active_; }
  // The port actually listened on, once active.
  uint16_t BoundPort() const { return boundPort_; }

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
  std::unique_ptr<TIdListenerThread> listener_;
  std::recursive_mutex peersLock_;  // guards peers_, threads_ and finished_
  std::vector<std::shared_ptr<TIdPeerThread>> peers_;
  std::vector<std::pair<TIdPeerThread*, std::jthread>> threads_;
  std::vector<std::jthread> finished_;  // ended peer threads awaiting join
  friend class TIdListenerThread;
};
