#include "net/IdTCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/IdException.h"

namespace {

constexpr int32_t kDefaultConnectTimeoutMs = 120000;

in_addr Resolve(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    if (status == EAI_SYSTEM) throw EIdSocketError(errno);
    throw EIdSocketError(status, gai_strerror(status));
  }
  address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return address;
}

void BindLocal(int fd, const std::string& ip, int32_t port) {
  if (ip.empty() && port == 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr = ip.empty() ? in_addr{htonl(INADDR_ANY)} : Resolve(ip);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    throw EIdSocketError(errno);
}

void SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) throw EIdSocketError(errno);
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) throw EIdSocketError(errno);
}

[[noreturn]] void RaiseConnectError(int error) {
  throw EIdConnectException(EIdSocketError(error).what());
}

// Waits for a non-blocking connect in slices of stepMs, so that the wait
// never overshoots the time-out by more than one slice of bookkeeping.
void AwaitConnect(int fd, int32_t timeoutMs, int32_t stepMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw EIdConnectTimeout();
    pollfd wait{fd, POLLOUT, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(stepMs, left.count())));
    if (ready < 0 && errno != EINTR) throw EIdSocketError(errno);
    if (ready <= 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) RaiseConnectError(error);
    return;
  }
}

}  // namespace

void TIdTCPClient::Connect(int32_t timeoutMs, int32_t stepMs) {
  if (HoldsSocket() && IsConnected()) throw EIdAlreadyConnected();
  // A socket left over from a connection that ended is the owner's to close.
  ReleaseSocket();
  if (timeoutMs <= 0) timeoutMs = kDefaultConnectTimeoutMs;
  stepMs = std::max<int32_t>(1, stepMs);

  // Every error below leaves through the handle's destructor, which closes
  // the half-made socket.
  TSocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) throw EIdSocketError(errno);
  BindLocal(socket.Get(), BoundIP, BoundPort);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(Port));
  remote.sin_addr = Resolve(Host);

  SetBlocking(socket.Get(), false);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (errno != EINPROGRESS) RaiseConnectError(errno);
    AwaitConnect(socket.Get(), timeoutMs, stepMs);
  }
  SetBlocking(socket.Get(), true);

  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
  AttachSocket(std::move(socket), text);
}
