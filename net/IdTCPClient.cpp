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
#include <cstring>
#include <vector>

#include "net/IdAddress.h"
#include "net/IdException.h"

namespace {

constexpr int32_t kDefaultConnectTimeoutMs = 120000;

// Every address the host stands for, in the resolver's order (which puts
// the ones likeliest to work first). A literal address is its own answer;
// brackets around an IPv6 literal are allowed, as operators write them.
std::vector<sockaddr_storage> Resolve(const std::string& written, int32_t port) {
  std::string host = written;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it hides ::1 on hosts whose only IPv6 address is
  // loopback, and an address of a family the host lacks fails at once and
  // hands over to the next.
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    if (status == EAI_SYSTEM) throw EIdSocketError(errno);
    throw EIdSocketError(status, gai_strerror(status));
  }
  std::vector<sockaddr_storage> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof address));
    if (address.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in&>(address).sin_port = htons(static_cast<uint16_t>(port));
    else
      reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(static_cast<uint16_t>(port));
    if (std::none_of(addresses.begin(), addresses.end(), [&](const sockaddr_storage& seen) {
          return AddressText(seen) == AddressText(address);
        }))
      addresses.push_back(address);
  }
  freeaddrinfo(found);
  if (addresses.empty()) throw EIdSocketError(EAI_NONAME, gai_strerror(EAI_NONAME));
  return addresses;
}

socklen_t LengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void BindLocal(int fd, int family, const std::string& ip, int32_t port) {
  if (ip.empty() && port == 0) return;
  sockaddr_storage local{};
  if (!ip.empty()) {
    local = Resolve(ip, port).front();
  } else if (family == AF_INET6) {
    auto& any = reinterpret_cast<sockaddr_in6&>(local);
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    auto& any = reinterpret_cast<sockaddr_in&>(local);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), LengthOf(local)) != 0)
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
  tried_.clear();

  // Each address in turn, the time-out shared out among those left, so that
  // one that swallows its SYNs cannot use up the time of the others.
  const std::vector<sockaddr_storage> addresses = Resolve(Host, Port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (size_t i = 0; i < addresses.size(); ++i) {
    const sockaddr_storage& remote = addresses[i];
    tried_.push_back(AddressText(remote));
    const bool last = i + 1 == addresses.size();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    const int32_t share = static_cast<int32_t>(
        std::max<int64_t>(1, last ? left : left / static_cast<int64_t>(addresses.size() - i)));
    try {
      // Every error below leaves through the handle's destructor, which
      // closes the half-made socket.
      TSocketHandle socket(::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!socket.Valid()) throw EIdSocketError(errno);
      BindLocal(socket.Get(), remote.ss_family, BoundIP, BoundPort);
      SetBlocking(socket.Get(), false);
      if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&remote), LengthOf(remote)) !=
          0) {
        if (errno != EINPROGRESS) RaiseConnectError(errno);
        AwaitConnect(socket.Get(), share, stepMs);
      }
      SetBlocking(socket.Get(), true);
      AttachSocket(std::move(socket), tried_.back());
      return;
    } catch (const EIdException&) {
      if (last) throw;
    }
  }
}
