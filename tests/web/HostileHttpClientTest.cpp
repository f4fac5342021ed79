// Hostile HTTP clients against the real kivoxd: the voice relay goes on
// undelayed and the plane recovers once they are gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>

#include "net/SocketHandle.h"
#include "tests/web/PlaneTestSupport.h"

namespace {

using namespace std::chrono;

TSocketHandle ConnectTo(uint16_t port) {
  TSocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return TSocketHandle(-1);
  return socket;
}

void SendText(const TSocketHandle& socket, const std::string& text) {
  (void)::send(socket.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Relays a packet from talker to listener every 20 ms, like a real client,
// on its own thread, and keeps the worst delay seen since the last Take.
class TRelayProbe {
 public:
  TRelayProbe(TestClient& talker, TestClient& listener)
      : thread_([this, &talker, &listener](std::stop_token token) {
          for (int i = 0; !token.stop_requested(); ++i) {
            const auto sent = steady_clock::now();
            talker.SendAudio(TestClient::AudioPayload(uint8_t(i)));
            if (!listener.NextOfType(MT_AUDIO, 5000)) {
              lost_ = true;
              return;
            }
            const auto delay = duration_cast<milliseconds>(steady_clock::now() - sent).count();
            int64_t seen = worst_.load();
            while (delay > seen && !worst_.compare_exchange_weak(seen, delay)) {
            }
            std::this_thread::sleep_until(sent + milliseconds(20));
          }
        }) {}

  // The worst delay since the last call, in ms; -1 once a packet was lost.
  int64_t Take() { return lost_ ? -1 : worst_.exchange(0); }

 private:
  std::atomic<int64_t> worst_{0};
  std::atomic<bool> lost_{false};
  std::jthread thread_;
};

// Slow: the plane needs a while to work through the flood once it stops.
TEST(HostileHttpClient, SlowlorisHugeHeadersAndAThousandConnectionsDoNotDelayTheRelay_Slow) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, 1200u) << "the test needs 1,200 descriptors";

  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TestClient talker, listener;
  ASSERT_TRUE(Admit(talker, daemon.Port(), "G0TALK", "101", 1));
  ASSERT_TRUE(Admit(listener, daemon.Port(), "G0HEAR", "101", 2));
  // The listener only reads; answering pings keeps the server from taking
  // it for a dead client while the test runs.
  listener.SetAutoAnswerPings(true);
  TRelayProbe probe(talker, listener);
  std::this_thread::sleep_for(milliseconds(1000));
  const int64_t calm = probe.Take();
  ASSERT_GE(calm, 0);

  // A thousand idle connections, fifty slowloris ones, and a flood of
  // header-stuffed requests, all at once.
  std::vector<TSocketHandle> idle, slow;
  std::mutex socketsLock;  // guards idle and slow while the hostile threads run
  std::jthread opener([&](std::stop_token token) {
    for (int i = 0; i < 1050 && !token.stop_requested(); ++i) {
      TSocketHandle socket = ConnectTo(http);
      if (i >= 1000) SendText(socket, "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n");
      std::lock_guard guard(socketsLock);
      (i < 1000 ? idle : slow).push_back(std::move(socket));
    }
  });
  std::jthread drip([&](std::stop_token token) {
    while (!token.stop_requested()) {
      {
        std::lock_guard guard(socketsLock);
        for (auto& socket : slow) SendText(socket, "X-Slow: 1\r\n");
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
  });
  std::jthread flood([http](std::stop_token token) {
    std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 1000; ++i)
      request += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    request += "\r\n";
    while (!token.stop_requested()) {
      TSocketHandle socket = ConnectTo(http);
      if (socket.Valid()) SendText(socket, request);
    }
  });
  std::this_thread::sleep_for(milliseconds(5000));
  const int64_t busy = probe.Take();
  opener.request_stop();
  drip.request_stop();
  flood.request_stop();
  opener.join();
  drip.join();
  flood.join();
  ASSERT_GE(busy, 0) << "a relayed packet was lost\n" << daemon.ReadFile("xlog.txt");
  std::cout << "relay worst delay: calm " << calm << " ms, under hostile HTTP " << busy << " ms, "
            << idle.size() << " idle connections\n";
  // The relay never waits for the plane: far below what a stalled HTTP
  // worker (its 5 s time-outs) would cost, with room for a loaded machine.
  EXPECT_LT(busy, 1000);
  EXPECT_EQ(idle.size(), 1000u);

  // A 1 MB header line is refused; the plane answers again once the
  // hostile connections are gone.
  {
    TSocketHandle huge = ConnectTo(http);
    ASSERT_TRUE(huge.Valid());
    idle.clear();
    slow.clear();
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                std::string(1 << 20, 'a') + "\r\n\r\n";
    ::send(huge.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    timeval wait{10, 0};
    ::setsockopt(huge.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char answer[64] = {};
    const ssize_t got = ::recv(huge.Get(), answer, sizeof answer - 1, 0);
    EXPECT_TRUE(got <= 0 || std::string(answer).rfind("HTTP/1.1 4", 0) == 0) << answer;
  }
  // Every queued connection is served before the plane answers again; under
  // a sanitizer build that takes most of a minute.
  EXPECT_TRUE(Eventually([&] { return HttpGet(http, "/healthz").Status == 200; }, 150000));
}

}  // namespace
