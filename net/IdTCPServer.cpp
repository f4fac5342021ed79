#include "net/IdTCPServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/IdAddress.h"
#include "net/IdException.h"
#include "net/StopSleep.h"
#include "net/ThreadName.h"

namespace {

// Opens, binds and listens one socket. A dual-stack socket takes IPv4
// connections too; any other IPv6 socket is IPv6 only, so that it can share
// the port with IPv4 sockets of the same list.
TSocketHandle OpenListeningSocket(const std::string& host, bool dualStack, int32_t port,
                                  int32_t backlog, uint16_t& boundPort) {
  const bool v6 = IsIPv6Text(host);
  TSocketHandle socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) throw EIdSocketError(errno);
  int reuse = 1;
  setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_storage address{};
  socklen_t length;
  if (v6) {
    int only = dualStack ? 0 : 1;
    if (setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0)
      throw EIdSocketError(errno);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) throw EIdSocketError(EINVAL);
    length = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &in4.sin_addr) != 1) throw EIdSocketError(EINVAL);
    length = sizeof in4;
  }
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
    throw EIdSocketError(errno);
  if (::listen(socket.Get(), backlog) != 0) throw EIdSocketError(errno);
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw EIdSocketError(errno);
  boundPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                       : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return socket;
}

// Why this host cannot take IPv6 connections, or empty when it can: a kernel
// without IPv6, or not one interface with an IPv6 address (IPv6 turned off,
// a container without it). Such a host still binds "::", but nothing would
// ever arrive there but IPv4.
std::string IPv6Missing() {
  TSocketHandle probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) return std::strerror(errno);
  ifaddrs* list = nullptr;
  // getifaddrs needs a netlink socket, which the service unit does not
  // allow: the dual-stack socket is then used, and serves IPv4 all the same.
  if (::getifaddrs(&list) != 0) return {};
  bool found = false;
  for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next)
    found = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET6;
  ::freeifaddrs(list);
  return found ? std::string() : std::string("no interface has an IPv6 address");
}

// Failures that concern one incoming connection only, not the listener.
bool AcceptMayRetry(int error) {
  return error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO;
}

void Report(const std::function<void(TIdPeerThread&, const std::exception&)>& handler,
            TIdPeerThread& peer, const std::exception& error) {
  if (!handler) return;
  try {
    handler(peer, error);
  } catch (...) {
    // A failing error handler must not take the peer thread down with it.
  }
}

}  // namespace

TIdListenerThread::TIdListenerThread(TIdTCPServer& server, std::vector<TSocketHandle> listening)
    : Server(server), listening_(std::move(listening)) {}

TIdListenerThread::~TIdListenerThread() { Stop(); }

void TIdListenerThread::Start() {
  thread_ = std::jthread([this](std::stop_token token) {
    NameThisThread("listener");
    Execute(token);
  });
}

void TIdListenerThread::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

// A failed accept (out of descriptors, out of memory) leaves the pending
// connection in the queue, so retrying at once would only spin and fill the
// log. The listener reports the first failure of a burst, pauses, and goes
// on: the server serves again as soon as the cause has passed.
void TIdListenerThread::Execute(std::stop_token token) {
  const int slice = std::max<int32_t>(1, Server.timing_.ListenSliceMs);
  const auto pause = std::chrono::milliseconds(std::max<int32_t>(1, Server.timing_.AcceptPauseMs));
  bool failing = false;
  auto reportOnce = [&](const std::exception& error) {
    if (!failing && Server.OnListenException) Server.OnListenException(*this, error);
    failing = true;
  };
  while (!token.stop_requested()) {
    Server.ReapFinished();
    std::array<pollfd, MaxListening> wait{};
    for (size_t i = 0; i < listening_.size(); ++i) wait[i] = {listening_[i].Get(), POLLIN, 0};
    int ready = ::poll(wait.data(), listening_.size(), slice);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // One connection per pass, the sockets taking turns at being looked at
    // first, so that a flood on one address never starves another.
    int from = listening_[0].Get();
    for (size_t n = 0; n < listening_.size(); ++n) {
      const size_t i = (firstLook_ + n) % listening_.size();
      if (wait[i].revents != 0) {
        from = wait[i].fd;
        firstLook_ = i + 1;
        break;
      }
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ready < 0 ? -1
                       : ::accept4(from, reinterpret_cast<sockaddr*>(&address), &length,
                                   SOCK_CLOEXEC);
    if (fd < 0) {
      if (ready > 0 && AcceptMayRetry(errno)) continue;
      reportOnce(EIdSocketError(errno));
      SleepUnlessStopped(token, pause);
      continue;
    }
    try {
      TSocketHandle accepted(fd);
      const TKivoxTiming& timing = Server.timing_;
      auto connection = std::make_unique<TIdTCPServerConnection>(
          Server, std::move(accepted), AddressText(address), timing.SendTimeoutMs,
          timing.SocketSendBufferBytes);
      auto peer = Server.PeerFactory ? Server.PeerFactory(Server, std::move(connection))
                                     : std::make_shared<TIdPeerThread>(Server, std::move(connection));
      Server.StartPeer(std::move(peer));
      failing = false;
    } catch (const std::exception& error) {
      // No thread or memory for this connection: it is closed, and the
      // next ones wait a moment for the shortage to pass.
      reportOnce(error);
      SleepUnlessStopped(token, pause);
    }
  }
}

TIdTCPServer::TIdTCPServer(const TKivoxTiming& timing)
    : timing_(timing), pingScheduler_(std::make_shared<TPingScheduler>(timing)) {}

TIdTCPServer::~TIdTCPServer() {
  try {
    Deactivate();
  } catch (const EIdTerminateThreadTimeout&) {
    // Joining below waits for the stragglers instead.
  }
  JoinPeers();
  pingScheduler_->Stop();
}

void TIdTCPServer::JoinPeers() {
  for (;;) {
    std::vector<std::jthread> joining;
    {
      std::lock_guard lock(peersLock_);
      for (auto& entry : threads_) joining.push_back(std::move(entry.second));
      for (auto& thread : finished_) joining.push_back(std::move(thread));
      threads_.clear();
      finished_.clear();
    }
    if (joining.empty()) break;
    for (auto& thread : joining) thread.join();
  }
}

void TIdTCPServer::SetActive(bool active) {
  if (active == active_) return;
  if (!active) {
    Deactivate();
    return;
  }
  std::vector<TSocketHandle> listening;
  uint16_t port = 0;
  fallbackNote_.clear();
  if (Bindings.empty()) {
    // The default: every address of both families on one dual-stack socket,
    // or IPv4 alone where IPv6 is missing. Its bind errors read as they
    // always have.
    if (const std::string why = IPv6Missing(); why.empty()) {
      listening.push_back(OpenListeningSocket("::", true, DefaultPort, ListenQueue, port));
    } else {
      fallbackNote_ = "IPv6 is not available on this host (" + why + "): listening on IPv4 only";
      listening.push_back(OpenListeningSocket("0.0.0.0", false, DefaultPort, ListenQueue, port));
    }
  } else {
    if (Bindings.size() > TIdListenerThread::MaxListening) throw EIdException("too many addresses to listen on");
    // "::" takes IPv4 too unless the list names IPv4 addresses of its own.
    const bool ipv4Named = std::any_of(Bindings.begin(), Bindings.end(),
                                       [](const std::string& host) { return !IsIPv6Text(host); });
    int32_t next = DefaultPort;
    for (const std::string& host : Bindings) {
      uint16_t bound = 0;
      try {
        listening.push_back(
            OpenListeningSocket(host, host == "::" && !ipv4Named, next, ListenQueue, bound));
      } catch (const EIdSocketError& error) {
        throw EIdException("cannot listen on " + EndpointText(host, next) + ": " +
                           std::strerror(error.LastError()));
      }
      // With port 0 the first address picks the port and the others follow.
      if (listening.size() == 1) port = bound;
      next = port;
    }
  }
  boundPort_ = port;
  listener_ = std::make_unique<TIdListenerThread>(*this, std::move(listening));
  listener_->Start();
  active_ = true;
}

void TIdTCPServer::Deactivate() {
  if (!active_) return;
  active_ = false;
  listener_.reset();
  {
    std::lock_guard lock(peersLock_);
    for (auto& peer : peers_) {
      peer->Terminate();
      peer->Connection->CloseSocket();
    }
  }
  const int32_t check = std::max<int32_t>(1, timing_.TerminateCheckMs);
  const int32_t checks = std::max<int32_t>(1, TerminateWaitTime / check);
  bool empty = false;
  for (int32_t i = 0; i < checks && !empty; ++i) {
    empty = PeerCount() == 0;
    if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(check));
  }
  ReapFinished();
  if (!empty) throw EIdTerminateThreadTimeout();
}

void TIdTCPServer::ForEachPeer(const std::function<void(TIdPeerThread&)>& visit) {
  std::lock_guard lock(peersLock_);
  for (auto& peer : peers_) visit(*peer);
}

size_t TIdTCPServer::PeerCount() {
  std::lock_guard lock(peersLock_);
  return peers_.size();
}

void TIdTCPServer::StartPeer(std::shared_ptr<TIdPeerThread> peer) {
  std::lock_guard lock(peersLock_);
  peers_.push_back(peer);
  // Started under the lock, so that the thread finds its own entry in
  // threads_ when it ends, however fast that is.
  try {
    threads_.emplace_back(peer.get(), std::jthread([this, peer] {
                          NameThisThread("peer");
                          RunPeer(peer);
                        }));
  } catch (...) {
    peers_.pop_back();
    throw;
  }
}

void TIdTCPServer::RunPeer(const std::shared_ptr<TIdPeerThread>& peer) {
  bool connected = true;
  try {
    if (OnConnect) OnConnect(*peer);
  } catch (...) {
    connected = false;
  }
  if (connected) {
    if (!peer->Connection->IsConnected()) peer->Terminate();
    while (!peer->Terminated() && ExecuteStep(*peer)) {
    }
    try {
      if (OnDisconnect) OnDisconnect(*peer);
    } catch (...) {
      // The session ends regardless; the release below must run.
    }
    peer->PingThread.Stop();
  }
  {
    std::lock_guard lock(peersLock_);
    std::erase(peers_, peer);
    auto self = std::find_if(threads_.begin(), threads_.end(),
                             [&](const auto& entry) { return entry.first == peer.get(); });
    // A thread cannot join itself: the listener or the server's end joins it.
    if (self != threads_.end()) {
      finished_.push_back(std::move(self->second));
      threads_.erase(self);
    }
  }
  peer->Connection->ReleaseSocket();
}

// Answers false when the session must leave its loop: the handler failed in
// a way that says nothing about the connection.
bool TIdTCPServer::ExecuteStep(TIdPeerThread& peer) {
  try {
    if (OnExecute) {
      OnExecute(peer);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(timing_.ListenSliceMs));
    }
  } catch (const EIdSocketError& error) {
    Report(OnException, peer, error);
    if (error.LastError() == ECONNABORTED || error.LastError() == ECONNRESET)
      peer.Connection->Disconnect();
  } catch (const EIdClosedSocket& error) {
    Report(OnException, peer, error);
  } catch (const EIdConnClosedGracefully& error) {
    Report(OnException, peer, error);
  } catch (const std::exception& error) {
    Report(OnException, peer, error);
    return false;
  } catch (...) {
    Report(OnException, peer, EIdException("Unknown exception"));
    return false;
  }
  if (!peer.Connection->IsConnected()) peer.Terminate();
  return true;
}

void TIdTCPServer::ReapFinished() {
  std::vector<std::jthread> joining;
  {
    std::lock_guard lock(peersLock_);
    joining.swap(finished_);
  }
  for (auto& thread : joining) thread.join();
}
