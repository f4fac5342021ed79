#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/KivoxTiming.h"
#include "server/KivoxLinkGate.h"
#include "server/KivoxLinkStatus.h"
#include "server/KivoxSettings.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

// This server's link to the others over a NATS bus. Owned by the daemon and
// kept across server rebuilds, like the plane: each server it is attached
// to hands it the events of its linked rooms through the gate's outbox, and
// it enters that server's rooms through the gate alone.
//
// Two threads of its own: "link publish" alone writes to the bus (so what
// this server says arrives in the order it happened), "link receive" reads
// the bus, applies what other servers did and keeps time (heartbeats, peers
// that went silent, remote floors held too long). The bus library's own
// threads only set flags here. What arrives from the bus is never
// published again, so no message can go round.
class TKivoxLink {
 public:
  // Main thread. settings.Name must already be a valid link name.
  TKivoxLink(TKivoxLinkSettings settings, const TKivoxTiming& timing);
  // Main thread: says goodbye on the bus, stops the threads, closes.
  ~TKivoxLink();
  TKivoxLink(const TKivoxLink&) = delete;
  TKivoxLink& operator=(const TKivoxLink&) = delete;

  // Main thread, once, in the serving process. Starts reaching for the bus
  // (an unreachable bus is no failure: it keeps trying) and the threads.
  // Raises when the bus library refuses the settings.
  void Start();

  // Main thread: what a server needs before SetParams to hand events over.
  std::shared_ptr<TKivoxLinkOutbox> Outbox() const { return outbox_; }
  std::shared_ptr<TKivoxLinkCounters> Counters() const { return counters_; }
  // Main thread. Attach after the server's SetParams; Detach before it is
  // freed (waits for the link's threads to leave it).
  void Attach(TKivox& server);
  void Detach();

  // Any thread; link locks only.
  TKivoxLinkStatus Status();
  const std::string& Name() const { return settings_.Name; }

 private:
  struct TPeer {
    uint64_t Instance = 0;
    uint64_t Since = 0;
    std::chrono::steady_clock::time_point Heard;
    std::chrono::system_clock::time_point HeardWall;
  };

  void PublishLoop(std::stop_token stop);
  void ReceiveLoop(std::stop_token stop);
  // Receive thread, no lock held.
  void Handle(const uint8_t* data, size_t size);
  void Tick();
  // Receive thread: sends the member list for the hellos heard, at most
  // once a second.
  void AnswerHello(std::chrono::steady_clock::time_point now);
  // With peersLock_: forgets the server's state under way.
  void DropPendingLocked(const std::string& server);
  // Publish thread.
  void Publish(const std::string& body);
  void PublishRaw(const uint8_t* body, size_t size);
  bool Usable() const;
  // Any thread without a link lock: one line of the attached server's log.
  void Log(const std::string& line);
  // With serverLock_ shared: the attached server's gate, or null.
  TKivoxLinkGate* GateLocked();

  static void OnConnected(__natsConnection* connection, void* closure);
  static void OnDisconnected(__natsConnection* connection, void* closure);
  static void OnClosed(__natsConnection* connection, void* closure);

  const TKivoxLinkSettings settings_;
  const TKivoxTiming timing_;
  const std::string subject_;
  const uint64_t instance_;
  const uint64_t since_;
  const std::string header_;
  std::shared_ptr<TKivoxLinkOutbox> outbox_ = std::make_shared<TKivoxLinkOutbox>();
  std::shared_ptr<TKivoxLinkCounters> counters_ = std::make_shared<TKivoxLinkCounters>();

  std::shared_mutex serverLock_;  // guards server_: shared while used, exclusive to change
  TKivox* server_ = nullptr;
  // Lines the link logged while no server was attached (the bus may answer
  // before the first attach, or during a rebuild), written at the next
  // attach; bounded, later ones are lost.
  std::mutex heldLock_;  // guards heldLines_; a leaf, taken inside serverLock_
  std::vector<std::string> heldLines_;
  static constexpr size_t MaxHeldLines = 64;

  std::mutex peersLock_;  // guards peers_, states_, hellos_, nameHolderHeard_; a leaf
  std::map<std::string, TPeer> peers_;
  struct TPendingState {
    std::vector<TKivoxLinkStateEntry> Entries;
    std::chrono::steady_clock::time_point Started;
  };
  std::map<std::string, TPendingState> states_;  // state under way, by server
  size_t pendingEntries_ = 0;                    // all of states_' entries together
  std::vector<std::string> hellos_;  // servers to ask for their state
  std::chrono::steady_clock::time_point nameHolderHeard_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> everConnected_{false};
  std::atomic<bool> connectedEvent_{false};
  std::atomic<bool> disconnectedEvent_{false};
  std::atomic<bool> nameInUse_{false};
  std::atomic<bool> helloAll_{false};
  std::atomic<bool> stateDue_{false};
  std::atomic<bool> beatDue_{false};
  std::atomic<uint64_t> slowConsumer_{0};
  std::chrono::steady_clock::time_point nextBeat_;     // receive thread only
  uint64_t beats_ = 0;                                 // receive thread only
  bool helloHeard_ = false;                            // receive thread only: unanswered
  std::chrono::steady_clock::time_point lastHelloAnswer_;  // receive thread only
  std::chrono::steady_clock::time_point connectedAt_;  // receive thread only: first on the bus

  // The library calls back on a thread of its own, even after the
  // connection is closed; the closed call is its last, and the destructor
  // waits for it before the link's memory goes.
  std::mutex closedLock_;  // guards closed_; a leaf
  std::condition_variable closedSignal_;
  bool closed_ = false;
  __natsConnection* connection_ = nullptr;
  __natsSubscription* subscription_ = nullptr;
  // Last: they stop (and are joined) before anything above goes.
  std::jthread receiver_;
  std::jthread publisher_;
};

// Any thread. The name a server links under when LinkName is not given:
// ServerDomain, else the host name.
std::string DefaultLinkName(const std::string& serverDomain);
