#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/IdTCPConnection.h"
#include "net/SocketHandle.h"

// Plain-socket helpers for the connection layer tests; everything is on
// 127.0.0.1 and ports are chosen by the kernel.
namespace loopback {

inline sockaddr_in Address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline TSocketHandle Listen(int backlog, uint16_t& port) {
  TSocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Address(0);
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.Get(), backlog) != 0)
    throw std::runtime_error("listen failed");
  socklen_t length = sizeof address;
  getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return socket;
}

// A port that nothing listens on, at least for the moment.
inline uint16_t UnusedPort() {
  uint16_t port = 0;
  Listen(1, port);
  return port;
}

inline TSocketHandle Connect(uint16_t port, int receiveBuffer = 0) {
  TSocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0)
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address = Address(port);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
  return socket;
}

inline TSocketHandle Accept(int listening) {
  return TSocketHandle(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
}

inline void Send(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    done += static_cast<size_t>(sent);
  }
}

inline bool Readable(int fd, int timeoutMs) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, timeoutMs) > 0;
}

// Reads until count bytes or the end of the stream; empty on time-out.
inline std::string Receive(int fd, size_t count, int timeoutMs = 5000) {
  std::string bytes;
  while (bytes.size() < count && Readable(fd, timeoutMs)) {
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  return bytes;
}

// True when the peer closed: the stream ends within the time given.
inline bool SeesEndOfStream(int fd, int timeoutMs = 5000) {
  char byte;
  while (Readable(fd, timeoutMs)) {
    ssize_t got = ::recv(fd, &byte, 1, 0);
    if (got <= 0) return true;
  }
  return false;
}

// Closes so that the other side gets a reset instead of an end of stream.
inline void ResetClose(TSocketHandle& socket) {
  linger abort{1, 0};
  setsockopt(socket.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  socket.Reset();
}

inline int OpenDescriptorCount() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++count;
  return count;
}

// A connection on the accepted end of a loopback pair, and the plain socket
// at the other end that plays the remote peer.
struct Pair {
  TSocketHandle remote;
  std::unique_ptr<TIdTCPConnection> connection;
};

inline Pair MakePair() {
  uint16_t port = 0;
  TSocketHandle listening = Listen(1, port);
  Pair pair;
  pair.remote = Connect(port);
  pair.connection = std::make_unique<TIdTCPConnection>(Accept(listening.Get()), "127.0.0.1");
  return pair;
}

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Collects handler calls from many threads in the order they happened.
class Events {
 public:
  void Add(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool Has(const std::string& event) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      if (e == event) return true;
    return false;
  }
  size_t Count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_)
      if (e == event) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace loopback
