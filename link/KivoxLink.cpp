#include "link/KivoxLink.h"

#include <nats/nats.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "net/ThreadName.h"
#include "server/KivoxClasses.h"

namespace {

uint64_t RandomInstance() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(::getpid());
}

uint64_t WallMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

constexpr size_t MaxPeers = 256;  // linked servers heard at once
constexpr uint64_t StateEveryBeats = 5;  // heartbeats between whole member lists

// The older claim to a name holds it; equal times go to the smaller
// instance, the same answer on every server.
bool Older(uint64_t since, uint64_t instance, uint64_t otherSince, uint64_t otherInstance) {
  if (since != otherSince) return since < otherSince;
  return instance < otherInstance;
}

// How far another machine's clock may be from ours, in microseconds.
constexpr uint64_t ClockSkewMicros = 60'000'000;

// Whether a join stamp or floor claim of a server linked since linkedSince
// (ms) could be true: not zero, not ahead of our clock, not from before the
// server linked; a claim of a turn beginning now (live) not long past
// either. An unlikely one would beat every member and talker here.
bool FairStamp(uint64_t stamp, uint64_t linkedSince, bool live) {
  const uint64_t now = LinkClockMicros();
  if (stamp == 0 || stamp > now + ClockSkewMicros) return false;
  const uint64_t since = linkedSince > UINT64_MAX / 1000 ? UINT64_MAX : linkedSince * 1000;
  if (since > ClockSkewMicros && stamp < since - ClockSkewMicros) return false;
  return !live || now < ClockSkewMicros || stamp >= now - ClockSkewMicros;
}

void Check(natsStatus status, const char* what) {
  if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

}  // namespace

std::string DefaultLinkName(const std::string& serverDomain) {
  if (!serverDomain.empty()) return serverDomain;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

TKivoxLink::TKivoxLink(TKivoxLinkSettings settings, const TKivoxTiming& timing)
    : settings_(std::move(settings)),
      timing_(timing),
      subject_(settings_.Subject + ".v1"),
      instance_(RandomInstance()),
      since_(WallMillis()),
      header_(EncodeLinkHeader(settings_.Name, instance_, since_)) {}

TKivoxLink::~TKivoxLink() {
  // A clean stop tells the others at once, rather than after the time-out.
  if (connection_ != nullptr && Usable()) {
    const std::string bye = header_ + EncodeLinkSimple(TKivoxLinkKind::Bye);
    natsConnection_Publish(connection_, subject_.c_str(), bye.data(), static_cast<int>(bye.size()));
    natsConnection_FlushTimeout(connection_, 500);
  }
  receiver_ = {};
  publisher_ = {};
  if (subscription_ != nullptr) natsSubscription_Destroy(subscription_);
  if (connection_ != nullptr) {
    natsConnection_Close(connection_);
    std::unique_lock guard(closedLock_);
    closedSignal_.wait_for(guard, std::chrono::seconds(10), [this]() { return closed_; });
    guard.unlock();
    natsConnection_Destroy(connection_);
  }
}

void TKivoxLink::Start() {
  natsOptions* options = nullptr;
  Check(natsOptions_Create(&options), "bus options");
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> owned(options, natsOptions_Destroy);
  std::vector<const char*> urls;
  for (const auto& url : settings_.Urls) urls.push_back(url.c_str());
  Check(natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size())), "Link");
  if (!settings_.Token.empty()) Check(natsOptions_SetToken(options, settings_.Token.c_str()), "LinkToken");
  const std::string clientName = "kivoxd " + settings_.Name;
  natsOptions_SetName(options, clientName.c_str());
  // Our own messages never come back to us: nothing we say is taken for
  // another server's.
  natsOptions_SetNoEcho(options, true);
  natsOptions_SetAllowReconnect(options, true);
  natsOptions_SetMaxReconnect(options, -1);
  natsOptions_SetReconnectWait(options, timing_.LinkReconnectWaitMs);
  natsOptions_SetReconnectJitter(options, timing_.LinkReconnectWaitMs / 4, timing_.LinkReconnectWaitMs / 4);
  // Audio that waited for a reconnect would arrive too late to be heard:
  // while the bus is away the publisher drops, so the buffer stays small.
  natsOptions_SetReconnectBufSize(options, 256 * 1024);
  natsOptions_SetTimeout(options, 2000);
  natsOptions_SetPingInterval(options, 2000);
  natsOptions_SetMaxPingsOut(options, 2);
  // The publisher thread writes each message at once: a relayed packet
  // must not wait for the library's flusher.
  natsOptions_SetSendAsap(options, true);
  natsOptions_SetDisconnectedCB(options, &TKivoxLink::OnDisconnected, this);
  natsOptions_SetClosedCB(options, &TKivoxLink::OnClosed, this);
  natsOptions_SetReconnectedCB(options, &TKivoxLink::OnConnected, this);
  natsOptions_SetRetryOnFailedConnect(options, true, &TKivoxLink::OnConnected, this);
  const natsStatus status = natsConnection_Connect(&connection_, options);
  if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED)
    throw std::runtime_error(std::string("Link: ") + natsStatus_GetText(status));
  if (status == NATS_OK) OnConnected(connection_, this);
  Check(natsConnection_SubscribeSync(&subscription_, connection_, subject_.c_str()), "bus subscription");
  // Far more than a second of every room's audio; past it the library drops
  // (counted as a slow consumer) rather than grow.
  natsSubscription_SetPendingLimits(subscription_, 65536, 64 << 20);
  receiver_ = std::jthread([this](std::stop_token stop) { ReceiveLoop(stop); });
  publisher_ = std::jthread([this](std::stop_token stop) { PublishLoop(stop); });
}

void TKivoxLink::OnConnected(natsConnection*, void* closure) {
  auto* link = static_cast<TKivoxLink*>(closure);
  link->connected_ = true;
  link->connectedEvent_ = true;
}

void TKivoxLink::OnDisconnected(natsConnection*, void* closure) {
  auto* link = static_cast<TKivoxLink*>(closure);
  link->connected_ = false;
  link->disconnectedEvent_ = true;
}

void TKivoxLink::OnClosed(natsConnection*, void* closure) {
  auto* link = static_cast<TKivoxLink*>(closure);
  // Notified under the lock: once the destructor sees closed_, this thread
  // touches the link no more.
  std::lock_guard guard(link->closedLock_);
  link->closed_ = true;
  link->closedSignal_.notify_all();
}

void TKivoxLink::Attach(TKivox& server) {
  {
    std::unique_lock guard(serverLock_);
    server_ = &server;
    // Written before any line of the attached server's own, in order.
    std::lock_guard held(heldLock_);
    for (const auto& line : heldLines_) server.Log(line);
    heldLines_.clear();
  }
  // The new server's members are news to the others, and theirs to it.
  stateDue_ = true;
  helloAll_ = true;
  outbox_->Wake();
}

void TKivoxLink::Detach() {
  std::unique_lock guard(serverLock_);
  server_ = nullptr;
}

TKivoxLinkGate* TKivoxLink::GateLocked() {
  return server_ != nullptr ? server_->LinkGate.get() : nullptr;
}

void TKivoxLink::Log(const std::string& line) {
  std::shared_lock guard(serverLock_);
  if (server_ != nullptr) {
    server_->Log(line);
    return;
  }
  std::lock_guard held(heldLock_);
  if (heldLines_.size() < MaxHeldLines) heldLines_.push_back(line);
}

bool TKivoxLink::Usable() const { return connected_ && !nameInUse_; }

void TKivoxLink::PublishRaw(const uint8_t* body, size_t size) {
  if (!Usable()) {
    counters_->BusDown.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Header and body in one buffer on the stack: no allocation per packet.
  uint8_t message[3 + 1 + LinkNameMax + 16 + TKivoxLinkOutbox::FrameBytes];
  if (header_.size() + size > sizeof message) return;
  std::memcpy(message, header_.data(), header_.size());
  std::memcpy(message + header_.size(), body, size);
  if (natsConnection_Publish(connection_, subject_.c_str(), message,
                             static_cast<int>(header_.size() + size)) == NATS_OK)
    counters_->Published.fetch_add(1, std::memory_order_relaxed);
  else
    counters_->BusDown.fetch_add(1, std::memory_order_relaxed);
}

void TKivoxLink::Publish(const std::string& body) {
  if (!Usable()) return;
  const std::string message = header_ + body;
  natsConnection_Publish(connection_, subject_.c_str(), message.data(),
                         static_cast<int>(message.size()));
}

void TKivoxLink::PublishLoop(std::stop_token stop) {
  NameThisThread("link publish");
  std::stop_callback wake(stop, [this]() { outbox_->Wake(); });
  while (!stop.stop_requested()) {
    const uint32_t mark = outbox_->Mark();
    if (Usable()) {
      if (helloAll_.exchange(false)) Publish(EncodeLinkHello({}));
      std::vector<std::string> hellos;
      {
        std::lock_guard guard(peersLock_);
        hellos.swap(hellos_);
      }
      for (const auto& name : hellos) Publish(EncodeLinkHello(name));
      if (stateDue_.exchange(false)) {
        std::vector<TKivoxLinkStateEntry> entries;
        {
          std::shared_lock guard(serverLock_);
          if (auto* gate = GateLocked()) entries = gate->LocalState();
        }
        for (const auto& body : EncodeLinkState(entries)) Publish(body);
      }
      if (beatDue_.exchange(false)) Publish(EncodeLinkSimple(TKivoxLinkKind::Beat));
    }
    while (outbox_->Pop([this](const TKivoxLinkOutbox::TFrame& frame) {
      PublishRaw(frame.Body, frame.Size);
    })) {
    }
    if (stop.stop_requested()) break;
    outbox_->Wait(mark);
  }
}

void TKivoxLink::ReceiveLoop(std::stop_token stop) {
  NameThisThread("link receive");
  auto nextTick = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    natsMsg* message = nullptr;
    if (natsSubscription_NextMsg(&message, subscription_, 50) == NATS_OK && message != nullptr) {
      counters_->Received.fetch_add(1, std::memory_order_relaxed);
      Handle(reinterpret_cast<const uint8_t*>(natsMsg_GetData(message)),
             static_cast<size_t>(natsMsg_GetDataLength(message)));
      natsMsg_Destroy(message);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      Tick();
      nextTick = now + std::chrono::milliseconds(50);
    }
  }
}

void TKivoxLink::Tick() {
  const auto now = std::chrono::steady_clock::now();
  bool attached;
  {
    std::shared_lock guard(serverLock_);
    attached = server_ != nullptr;
  }
  // The connection is told once a server is attached, so that its log has
  // the line even when the bus answered first.
  if (attached && connectedEvent_.exchange(false)) {
    if (everConnected_.exchange(true))
      counters_->Reconnects.fetch_add(1, std::memory_order_relaxed);
    else
      connectedAt_ = now;
    Log("Link: connected to the bus as " + settings_.Name);
    helloAll_ = true;
    stateDue_ = true;
    beatDue_ = true;
    outbox_->Wake();
  }
  if (helloHeard_) AnswerHello(now);
  if (disconnectedEvent_.exchange(false) && everConnected_)
    Log("Link: the bus is away; trying again (local service goes on)");
  if (now >= nextBeat_) {
    nextBeat_ = now + std::chrono::milliseconds(timing_.LinkHeartbeatMs);
    beatDue_ = true;
    // The whole member list now and then: a leave or an end of turn lost on
    // the bus is mended within a few heartbeats on every other server.
    if (++beats_ % StateEveryBeats == 0) stateDue_ = true;
    outbox_->Wake();
  }
  const auto timeout = std::chrono::milliseconds(timing_.LinkPeerTimeoutMs);
  std::vector<std::string> gone;
  bool nameFreed = false;
  {
    std::lock_guard guard(peersLock_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (now - it->second.Heard > timeout) {
        gone.push_back(it->first);
        DropPendingLocked(it->first);
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
    // A member list begun and never finished holds memory for nothing.
    for (auto it = states_.begin(); it != states_.end();) {
      if (now - it->second.Started > timeout) {
        pendingEntries_ -= it->second.Entries.size();
        it = states_.erase(it);
      } else {
        ++it;
      }
    }
    if (nameInUse_ && now - nameHolderHeard_ > timeout) {
      nameInUse_ = false;
      nameFreed = true;
    }
  }
  for (const auto& name : gone)
    Log("Link: linked server " + name + " not heard for " + std::to_string(timeout.count() / 1000) +
        " s; its members leave");
  if (nameFreed) {
    Log("Link: the name " + settings_.Name + " is free again; linking");
    helloAll_ = true;
    stateDue_ = true;
    outbox_->Wake();
  }
  std::shared_lock guard(serverLock_);
  auto* gate = GateLocked();
  if (gate == nullptr) return;
  for (const auto& name : gone) gate->ServerGone(name);
  gate->ExpireRemoteFloors(timeout);
  if (subscription_ != nullptr) {
    int64_t dropped = 0;
    if (natsSubscription_GetDropped(subscription_, &dropped) == NATS_OK && dropped >= 0)
      slowConsumer_ = static_cast<uint64_t>(dropped);
  }
}

void TKivoxLink::AnswerHello(std::chrono::steady_clock::time_point now) {
  // Anybody on the bus may ask; one answer a second serves every asker.
  if (now - lastHelloAnswer_ < std::chrono::seconds(1)) return;
  lastHelloAnswer_ = now;
  helloHeard_ = false;
  stateDue_ = true;
  outbox_->Wake();
}

void TKivoxLink::DropPendingLocked(const std::string& server) {
  const auto found = states_.find(server);
  if (found == states_.end()) return;
  pendingEntries_ -= found->second.Entries.size();
  states_.erase(found);
}

void TKivoxLink::Handle(const uint8_t* data, size_t size) {
  TKivoxLinkMessage message;
  if (!DecodeLinkMessage(data, size, message).empty()) {
    counters_->Malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::string server(message.Server);
  const auto now = std::chrono::steady_clock::now();
  // What the other servers' members already hold here, this sender's aside
  // (its complete list replaces them): read before the link's lock, which
  // is a leaf.
  size_t heldElsewhere = 0;
  if (message.Kind == TKivoxLinkKind::State) {
    std::shared_lock guard(serverLock_);
    if (auto* gate = GateLocked()) heldElsewhere = gate->RemoteMembersExcept(server);
  }
  bool newPeer = false, yielded = false;
  std::vector<std::string> leftBehind;
  std::vector<TKivoxLinkStateEntry> state;
  bool stateComplete = false;
  {
    std::lock_guard guard(peersLock_);
    if (server == settings_.Name) {
      if (message.Instance == instance_) return;
      // Only a server that has just come onto the bus gives its name up: a
      // holder would have been heard by now. Later claims are forgeries or
      // late-comers, and the late-comer gives way on its side.
      const bool fresh = !everConnected_ ||
                         now - connectedAt_ < std::chrono::milliseconds(2 * timing_.LinkHeartbeatMs);
      if ((fresh || nameInUse_) && Older(message.Since, message.Instance, since_, instance_)) {
        nameHolderHeard_ = now;
        if (!nameInUse_.exchange(true)) {
          yielded = true;
          for (const auto& peer : peers_) leftBehind.push_back(peer.first);
          peers_.clear();
          states_.clear();
          pendingEntries_ = 0;
        }
      } else {
        counters_->NameClaimed.fetch_add(1, std::memory_order_relaxed);
      }
      if (!yielded) return;
    } else if (nameInUse_) {
      return;
    } else {
      auto found = peers_.find(server);
      if (found == peers_.end()) {
        // Names are cheap to make up on a bus: the table is bounded.
        if (peers_.size() >= MaxPeers) {
          counters_->TooMany.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        newPeer = true;
        found = peers_.emplace(server, TPeer{message.Instance, message.Since, now, {}}).first;
      } else if (found->second.Instance != message.Instance) {
        // Another instance under a name that is alive: a forgery, or a
        // restarted server whose old self has not timed out yet. Either way
        // the name stays with the one we know until it falls silent.
        counters_->NameClaimed.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      found->second.Heard = now;
      found->second.HeardWall = std::chrono::system_clock::now();
      if (newPeer) hellos_.push_back(server);
      const uint64_t linkedSince = found->second.Since;
      if ((message.Kind == TKivoxLinkKind::Join &&
           !FairStamp(message.Stamp, linkedSince, false)) ||
          (message.Kind == TKivoxLinkKind::TxStart &&
           !FairStamp(message.Stamp, linkedSince, true))) {
        counters_->Malformed.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (message.Kind == TKivoxLinkKind::State) {
        std::erase_if(message.Entries, [&](const TKivoxLinkEntry& entry) {
          const bool fair = FairStamp(entry.Stamp, linkedSince, false) &&
                            (!entry.Talking || FairStamp(entry.Claim, linkedSince, false));
          if (!fair) counters_->Malformed.fetch_add(1, std::memory_order_relaxed);
          return !fair;
        });
      }
      if (message.Kind == TKivoxLinkKind::State) {
        if (message.Flags & LinkStateFirst) DropPendingLocked(server);
        // One bound for every server together: made-up names cannot
        // multiply it.
        if (pendingEntries_ + heldElsewhere + message.Entries.size() >
            TKivoxLinkGate::MaxRemoteMembers) {
          counters_->TooMany.fetch_add(1, std::memory_order_relaxed);
          DropPendingLocked(server);
          return;
        }
        auto found = states_.find(server);
        if (found == states_.end()) found = states_.emplace(server, TPendingState{{}, now}).first;
        auto& pending = found->second.Entries;
        for (const auto& entry : message.Entries)
          pending.push_back({std::string(entry.Room), std::string(entry.Callsign),
                             std::string(entry.Location), entry.Talking, entry.Stamp,
                             entry.Claim});
        pendingEntries_ += message.Entries.size();
        if (message.Flags & LinkStateLast) {
          pendingEntries_ -= pending.size();
          state = std::move(pending);
          states_.erase(found);
          stateComplete = true;
        }
      }
      if (message.Kind == TKivoxLinkKind::Bye) {
        peers_.erase(server);
        DropPendingLocked(server);
      }
    }
  }
  if (yielded) {
    Log("Link: another server links as " + settings_.Name +
        "; this server does not link while it does (it keeps serving its own clients)");
  }
  if (newPeer) Log("Link: linked server " + server + " heard");
  if (newPeer) outbox_->Wake();
  if (message.Kind == TKivoxLinkKind::Hello &&
      (message.Target.empty() || message.Target == settings_.Name)) {
    helloHeard_ = true;
    AnswerHello(now);
  }
  std::shared_lock guard(serverLock_);
  auto* gate = GateLocked();
  if (gate == nullptr) return;
  for (const auto& name : leftBehind) gate->ServerGone(name);
  if (yielded) return;
  switch (message.Kind) {
    case TKivoxLinkKind::Hello:
    case TKivoxLinkKind::Beat:
      break;
    case TKivoxLinkKind::State:
      if (stateComplete) gate->RemoteState(server, state);
      break;
    case TKivoxLinkKind::Join:
      gate->RemoteJoin(server, message.Room, message.Callsign, message.Location, message.Stamp);
      break;
    case TKivoxLinkKind::Leave:
      gate->RemoteLeave(server, message.Room, message.Callsign);
      break;
    case TKivoxLinkKind::TxStart:
      gate->RemoteTxStart(server, message.Room, message.Callsign, message.Stamp);
      break;
    case TKivoxLinkKind::TxEnd:
      gate->RemoteTxEnd(server, message.Room, message.Callsign);
      break;
    case TKivoxLinkKind::Audio:
      gate->RemoteAudio(server, message.Room, message.Callsign, message.Packet);
      break;
    case TKivoxLinkKind::Silence:
      gate->RemoteSilence(server, message.Room, message.Callsign);
      break;
    case TKivoxLinkKind::Bye:
      gate->ServerGone(server);
      Log("Link: linked server " + server + " stopped");
      break;
  }
}

TKivoxLinkStatus TKivoxLink::Status() {
  TKivoxLinkStatus status;
  status.Enabled = true;
  status.Name = settings_.Name;
  status.Up = Usable();
  status.State = nameInUse_ ? "name in use" : connected_ ? "up" : "connecting";
  {
    std::lock_guard guard(peersLock_);
    for (const auto& [name, peer] : peers_) status.Peers.push_back({name, peer.HeardWall});
  }
  auto read = [](const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  status.PacketsPublished = read(counters_->Published);
  status.PacketsReceived = read(counters_->Received);
  status.Reconnects = read(counters_->Reconnects);
  status.Dropped = {
      {"malformed", read(counters_->Malformed)},
      {"busy floor", read(counters_->BusyFloor)},
      {"queue full", outbox_->Full()},
      {"unlinked room", read(counters_->UnlinkedRoom)},
      {"unknown member", read(counters_->UnknownMember)},
      {"callsign in use", read(counters_->CallsignInUse)},
      {"name claimed", read(counters_->NameClaimed)},
      {"bus down", read(counters_->BusDown)},
      {"too long", read(counters_->TooLong)},
      {"slow consumer", slowConsumer_.load(std::memory_order_relaxed)},
      {"too many", read(counters_->TooMany)},
      {"callsign rule", read(counters_->CallsignRule)},
  };
  return status;
}
