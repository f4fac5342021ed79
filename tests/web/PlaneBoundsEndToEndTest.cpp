// What a stranger can make the plane hold, against the real kivoxd: bytes,
// time, connections and event streams, each bounded while it is taken, and
// the HTTP details a browser or scraper relies on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <iostream>

#include "tests/web/PlaneRawHttp.h"
#include "tests/web/PlaneTestSupport.h"

namespace {

using namespace std::chrono;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Source(int n) { return "127.0.0." + std::to_string(n); }

// The plane answers for the server once it is attached, a moment after the
// voice port listens.
bool Serving(uint16_t http) {
  return Eventually([http] { return HttpGet(http, "/healthz").Status == 200; });
}

// Header lines sent until the daemon stops taking them grew it by 181 MiB.
TEST(PlaneBounds, EndlessHeaderLinesAreCutOffWhileReadAndTheDaemonDoesNotGrow) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));
  const long before = RssKiB(daemon.Pid());

  TSocketHandle socket = ConnectFrom(http);
  ASSERT_TRUE(socket.Valid());
  timeval wait{10, 0};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::string chunk;
  while (chunk.size() < (1 << 20)) chunk += "X-Filler: " + std::string(90, 'a') + "\r\n";
  size_t sent = SendAll(socket, "GET /healthz HTTP/1.1\r\nHost: x\r\n") ? 0 : 1;
  constexpr size_t Flood = size_t(100) << 20;
  while (sent < Flood && SendAll(socket, chunk)) sent += chunk.size();
  const long after = RssKiB(daemon.Pid());
  EXPECT_LT(sent, Flood) << "the daemon took every header line";
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(HttpGet(http, "/healthz").Status, 200);
}

// 10,000 short header lines (40 KB) were answered 200.
TEST(PlaneBounds, TooManyOrTooLargeHeadersAreRefusedWith431) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));
  struct Case {
    int Lines;
    size_t ValueBytes;
    int Status;
  };
  const Case cases[] = {
      {10, 1, 200},       // ordinary
      {40, 150, 200},     // 6 KB: within the limit
      {100, 1, 431},      // too many lines
      {10000, 0, 431},    // "X:" ten thousand times
      {1, 9000, 431},     // one line past 8 KiB
      {20, 1000, 431},    // 20 KB in all
  };
  for (const auto& c : cases) {
    std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < c.Lines; ++i)
      request += (c.ValueBytes == 0 ? std::string("X") : "X-" + std::to_string(i)) + ":" +
                 std::string(c.ValueBytes, 'v') + "\r\n";
    request += "\r\n";
    TSocketHandle socket = ConnectFrom(http);
    ASSERT_TRUE(socket.Valid());
    SendAll(socket, request);
    const std::string answer = ReadUntil(socket, "\r\n", 10000);
    EXPECT_EQ(StatusOf(answer), c.Status) << c.Lines << " lines of " << c.ValueBytes << ": "
                                          << answer.substr(0, 40);
  }
}

// Four 100 MiB bodies to a read-only route took the daemon to 385 MB.
TEST(PlaneBounds, ABodyIsRefusedWith413BeforeItIsSent) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));
  const std::string heads[] = {
      "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n"
      "Expect: 100-continue\r\n\r\n",
  };
  const long before = RssKiB(daemon.Pid());
  for (const auto& head : heads) {
    TSocketHandle socket = ConnectFrom(http);
    ASSERT_TRUE(socket.Valid());
    ASSERT_TRUE(SendAll(socket, head));
    // Only the head is sent: the answer must not wait for the body.
    const std::string answer = ReadUntil(socket, "\r\n\r\n", 10000);
    EXPECT_EQ(StatusOf(answer), 413) << head << answer;
    EXPECT_TRUE(Contains(answer, "Connection: close")) << answer;
  }
  // A sender that does not wait for the answer gets no further than the
  // socket buffers before the connection is closed.
  std::vector<std::jthread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([http] {
      TSocketHandle socket = ConnectFrom(http);
      timeval wait{10, 0};
      ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      SendAll(socket, "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n");
      const std::string block(1 << 20, 'b');
      for (int m = 0; m < 100 && SendAll(socket, block); ++m) {
      }
    });
  }
  senders.clear();
  EXPECT_LT(RssKiB(daemon.Pid()) - before, 16 * 1024);
  EXPECT_EQ(HttpGet(http, "/healthz").Status, 200);
}

// Eighty connections adding a header line every so often held every worker
// and /healthz got no answer; three hundred from one address did the same.
TEST(PlaneBounds, SlowHeadersHoldNoWorkerAndAreCutAtTheRequestDeadline_Slow) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));

  std::vector<TSocketHandle> slow;
  for (int i = 0; i < 80; ++i) slow.push_back(ConnectFrom(http, Source(10 + i)));
  for (int i = 0; i < 300; ++i) slow.push_back(ConnectFrom(http, Source(9)));
  for (auto& socket : slow)
    if (socket.Valid()) SendAll(socket, "GET /healthz HTTP/1.1\r\nHost: x\r\n");

  const auto start = steady_clock::now();
  int answered = 0, asked = 0;
  int64_t worst = 0;
  while (steady_clock::now() - start < seconds(14)) {
    for (auto& socket : slow)
      if (socket.Valid()) (void)::send(socket.Get(), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
    const auto asked_at = steady_clock::now();
    ++asked;
    if (StatusOf(RawGet(http, "/healthz", Source(2), 5000)) == 200) ++answered;
    worst = std::max<int64_t>(worst, duration_cast<milliseconds>(steady_clock::now() - asked_at).count());
    std::this_thread::sleep_for(milliseconds(500));
  }
  std::cout << answered << " of " << asked << " /healthz answered, the slowest in " << worst
            << " ms\n";
  EXPECT_EQ(answered, asked);

  // Every slow connection has been closed by now: a whole request may take
  // ten seconds, however it trickles.
  size_t open = 0;
  for (auto& socket : slow) {
    if (!socket.Valid()) continue;
    bool closed = false;
    ReadUntil(socket, "\r\n\r\n", 100, &closed);
    if (!closed) ++open;
  }
  EXPECT_EQ(open, 0u);
}

TEST(PlaneBounds, OneAddressOverItsConnectionCapGetsAFast503AndOthersAreServed) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));
  std::vector<TSocketHandle> held;
  for (int i = 0; i < 8; ++i) held.push_back(ConnectFrom(http, Source(2)));
  // The held ones are counted once accepted.
  ASSERT_TRUE(Eventually([&] { return StatusOf(RawGet(http, "/healthz", Source(2))) == 503; }));
  const auto asked = steady_clock::now();
  const std::string refused = RawGet(http, "/healthz", Source(2));
  EXPECT_EQ(StatusOf(refused), 503) << refused;
  EXPECT_LT(steady_clock::now() - asked, seconds(2));
  EXPECT_EQ(StatusOf(RawGet(http, "/healthz", Source(3))), 200);
  held.clear();
  EXPECT_TRUE(Eventually([&] { return StatusOf(RawGet(http, "/healthz", Source(2))) == 200; }));
}

TEST(PlaneBounds, EventStreamsAreCappedPerAddressAndInAll) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));
  auto open = [http](const std::string& source) {
    TSocketHandle socket = ConnectFrom(http, source);
    SendAll(socket, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = ReadUntil(socket, "\r\n\r\n");
    return std::pair{StatusOf(head), std::move(socket)};
  };
  std::vector<TSocketHandle> streams;
  for (int i = 0; i < 4; ++i) {
    auto [status, socket] = open(Source(2));
    EXPECT_EQ(status, 200);
    streams.push_back(std::move(socket));
  }
  EXPECT_EQ(open(Source(2)).first, 503);
  for (int i = 4; i < 64; ++i) {
    auto [status, socket] = open(Source(3 + i / 4));
    EXPECT_EQ(status, 200) << i;
    streams.push_back(std::move(socket));
  }
  EXPECT_EQ(open(Source(100)).first, 503);
}

// Sixty-four subscribers that had left still held every place for 13 s.
TEST(PlaneBounds, AStreamWhosePeerLeftFreesItsPlaceAtOnce) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));
  std::vector<TSocketHandle> streams;
  for (int i = 0; i < 64; ++i) {
    TSocketHandle socket = ConnectFrom(http, Source(2 + i / 4));
    SendAll(socket, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(StatusOf(ReadUntil(socket, "\r\n\r\n")), 200) << i;
    streams.push_back(std::move(socket));
  }
  ASSERT_EQ(StatusOf(RawGet(http, "/api/v1/events", Source(100), 2000)), 503);
  streams.clear();
  const auto left = steady_clock::now();
  TSocketHandle socket;
  ASSERT_TRUE(Eventually(
      [&] {
        socket = ConnectFrom(http, Source(100));
        SendAll(socket, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
        return StatusOf(ReadUntil(socket, "\r\n\r\n")) == 200;
      },
      5000));
  // Far below the heartbeat (15 s) that used to be the only way to notice.
  EXPECT_LT(steady_clock::now() - left, seconds(3));
  // Every place the leavers held is free again, not only the one taken.
  EXPECT_TRUE(Eventually(
      [&] { return Contains(HttpGet(http, "/metrics").Body, "\nkivox_event_subscribers 1\n"); },
      3000))
      << HttpGet(http, "/metrics").Body;
}

// Every request after the first on a connection took 44 ms.
TEST(PlaneBounds, KeepAliveAnswersDoNotWaitForADelayedAcknowledgement) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));
  TSocketHandle socket = ConnectFrom(http);
  ASSERT_TRUE(socket.Valid());
  constexpr int Requests = 40;
  std::vector<int64_t> took;
  for (int i = 0; i < Requests; ++i) {
    const auto asked = steady_clock::now();
    ASSERT_TRUE(SendAll(socket, "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = ReadAnswer(socket);
    ASSERT_EQ(StatusOf(answer), 200) << i << ": " << answer;
    took.push_back(duration_cast<microseconds>(steady_clock::now() - asked).count());
  }
  std::sort(took.begin(), took.end());
  std::cout << "keep-alive answer: median " << took[Requests / 2] << " us\n";
  // A delayed acknowledgement costs 40 ms each time; the median stays clear
  // of it even on a loaded machine under a sanitizer.
  EXPECT_LT(took[Requests / 2], 20000);
}

TEST(PlaneBounds, AnswersTellAllowOn405AndCarryJsonOn404) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));
  TSocketHandle socket = ConnectFrom(http);
  SendAll(socket, "DELETE /api/v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string refused = ReadUntil(socket, "");
  EXPECT_EQ(StatusOf(refused), 405);
  EXPECT_TRUE(Contains(refused, "\r\nAllow: GET, HEAD\r\n")) << refused;

  httplib::Client client("127.0.0.1", http);
  const auto missing = client.Get("/no/such/page");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(missing->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << missing->body;
  EXPECT_TRUE(body["error"].is_string());
}

// The id line of the event whose data names this call sign; empty for none.
std::string IdOfEventAbout(const std::string& stream, const std::string& callsign) {
  const auto data = stream.find("\"callsign\":\"" + callsign + "\"");
  if (data == std::string::npos) return {};
  const auto id = stream.rfind("id: ", data);
  if (id == std::string::npos) return {};
  return stream.substr(id + 4, stream.find('\n', id) - id - 4);
}

TEST(PlaneBounds, EventsCarryIdsAndAReconnectGetsWhatItMissedOrAReset) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  ASSERT_TRUE(Serving(http));
  // Each from an address of its own, so that none waits for the place of
  // one that has just left.
  int sources = 2;
  auto subscribe = [http, &sources](const std::string& lastId) {
    TSocketHandle socket = ConnectFrom(http, Source(sources++));
    SendAll(socket, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n" +
                        (lastId.empty() ? "" : "Last-Event-ID: " + lastId + "\r\n") + "\r\n");
    return socket;
  };

  TSocketHandle first = subscribe("");
  ASSERT_TRUE(Contains(ReadUntil(first, "kivox events"), "kivox events"));
  TestClient alpha, bravo, charlie;
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));
  const std::string seen = ReadUntil(first, "G0AAA");
  const std::string id = IdOfEventAbout(seen, "G0AAA");
  ASSERT_FALSE(id.empty()) << seen;
  first = TSocketHandle(-1);

  // Away while two more join.
  ASSERT_TRUE(Admit(bravo, daemon.Port(), "G0BBB", "101", 2));
  ASSERT_TRUE(Admit(charlie, daemon.Port(), "G0CCC", "LOBBY", 3));
  TSocketHandle back = subscribe(id);
  const std::string replayed = ReadUntil(back, "G0CCC");
  EXPECT_TRUE(Contains(replayed, "G0BBB")) << replayed;
  EXPECT_TRUE(Contains(replayed, "G0CCC")) << replayed;
  EXPECT_FALSE(Contains(replayed, "\"G0AAA\"")) << "replayed what it had seen: " << replayed;
  const std::string bravoId = IdOfEventAbout(replayed, "G0BBB");
  EXPECT_NE(bravoId, id);

  // An id from before a restart, or none we ever gave, asks for a reload.
  for (const std::string stale : {"1-1", "garbage", "99999999999999999999-1"}) {
    TSocketHandle socket = subscribe(stale);
    const std::string answer = ReadUntil(socket, "event: reset\n");
    EXPECT_TRUE(Contains(answer, "event: reset\n")) << stale << ": " << answer;
  }
}

}  // namespace
