// Feeds each input to a live server object as the whole byte stream of one
// client: a fresh loopback connection, the input, then end of stream, so
// that a truncated message fails at once instead of waiting for the read
// time-out. The server lives across inputs, as it does across clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "net/SocketHandle.h"
#include "server/KivoxClasses.h"
#include "tests/fuzz/FuzzDir.h"

namespace {

// Longer than this and the session is taken to hang; libFuzzer's own
// -timeout reports it with the input.
constexpr auto SessionEndLimit = std::chrono::seconds(8);

TKivoxTiming FuzzTiming() {
  TKivoxTiming timing;
  timing.ReadTimeoutMs = 2000;
  timing.PingSliceMs = 10;  // pings every 50 ms, so they interleave with input
  timing.PingSlices = 5;
  timing.TerminateWaitMs = 5000;
  timing.SendTimeoutMs = 1000;
  timing.SocketSendBufferBytes = 4096;
  timing.AdminUpdateSliceMs = 10;  // admin list every 50 ms
  timing.AdminUpdateSlices = 5;
  timing.PurgeSliceMs = 50;
  timing.PurgeSlices = 4;
  timing.AdmissionDeadlineMs = 3000;
  timing.AdmissionScanMs = 100;
  return timing;
}

class FuzzServer {
 public:
  FuzzServer() {
    std::ofstream("xroomlist.txt") << "101\nLOBBY\nAUDIO_TEST\n";
    TKivoxServerSettings settings;
    settings.Port = 0;
    settings.VoxHold = 100;
    // Nothing listens on port 1: the directory thread only retries.
    server_ = std::make_unique<TKivox>(FuzzTiming(), TKivoxDirectoryAddress{"127.0.0.1", 1});
    if (!server_->SetParams(settings)) std::abort();
    port_ = server_->ListeningPort();
  }

  void Feed(const uint8_t* data, size_t size) {
    TSocketHandle client = Connect();
    Exchange(client.Get(), data, size);
    // The server releases the session before it closes the socket, so once
    // the end of stream is read the session is gone from the peer list.
    while (server_->Server.PeerCount() != 0) std::this_thread::yield();
  }

 private:
  // Retried for a while: right after a busy test run the loopback's source
  // ports can all be in TIME_WAIT for a moment, which says nothing of the
  // server.
  TSocketHandle Connect() const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 200; ++attempt) {
      TSocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (socket.Valid() &&
          ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return socket;
      if (errno != EADDRNOTAVAIL && errno != EAGAIN) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::abort();
  }

  // Writes the input while draining whatever the server sends, so that
  // neither side blocks on a full buffer; then half-closes and reads until
  // the server closes.
  static void Exchange(int fd, const uint8_t* data, size_t size) {
    const auto limit = std::chrono::steady_clock::now() + SessionEndLimit;
    size_t sent = 0;
    bool halfClosed = false;
    char sink[65536];
    while (std::chrono::steady_clock::now() < limit) {
      if (sent == size && !halfClosed) {
        ::shutdown(fd, SHUT_WR);
        halfClosed = true;
      }
      pollfd wait{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      if (wait.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
      }
      if (!halfClosed && (wait.revents & POLLOUT)) {
        const ssize_t put = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) sent += static_cast<size_t>(put);
        // The server may close first (a refused message): the rest is moot.
        if (put < 0 && errno != EAGAIN && errno != EINTR) sent = size;
      }
    }
    std::abort();  // the session outlived every time-out it has
  }

  std::unique_ptr<TKivox> server_;
  uint16_t port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir;
  static FuzzServer server;
  server.Feed(data, size);
  return 0;
}
