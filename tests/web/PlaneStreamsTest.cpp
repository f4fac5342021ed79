// The plane's event streams in process, with a short heartbeat and a small
// replay ring, over real HTTP: what the watch thread and a suspended stream
// do between events, and how the plane ends with streams still open.
#include "tests/server/ServerFixture.h"
#include "tests/web/PlaneRawHttp.h"
#include "tests/web/PlaneTestSupport.h"
#include "web/KivoxPlane.h"

namespace {

using namespace std::chrono;
using PlaneStreamsTest = ServerFixture;

// Only the call sign varies between events, so each published event can be found in the stream
// text by it.
TKivoxEvent JoinEvent(const std::string& callsign) {
  TKivoxEvent event;
  event.Kind = TKivoxEventKind::Join;
  event.Time = system_clock::now();
  event.Room = "LOBBY";
  event.Callsign = callsign;
  return event;
}

// Only sends the request; the caller reads the reply. A non-empty lastId adds Last-Event-ID, as a
// reconnecting page sends it.
TSocketHandle Subscribe(uint16_t port, const std::string& lastId = "") {
  TSocketHandle socket = ConnectFrom(port);
  SendAll(socket, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n" +
                      (lastId.empty() ? "" : "Last-Event-ID: " + lastId + "\r\n") + "\r\n");
  return socket;
}

TEST_F(PlaneStreamsTest, AnIdleStreamGetsHeartbeatsThenEventsWithIdsAndAResetOnceTheRingMovedOn) {
  TKivoxPlaneSettings settings;
  settings.HttpPort = DaemonProcess::FreePort();
  const uint16_t http = uint16_t(settings.HttpPort);
  TKivoxPlaneLimits limits;
  // A 200 ms heartbeat makes an idle stream ping quickly, and Replay 4 lets the ring hold only
  // four events.
  limits.Streams.Heartbeat = milliseconds(200);
  limits.Streams.Replay = 4;
  TKivoxPlane plane(settings, "test", limits);
  plane.Bind();
  plane.Start([](const std::string&) {});
  plane.StartHttp();

  TSocketHandle stream = Subscribe(http);
  // A ping arriving on an idle stream shows that the suspended connection was woken for its
  // heartbeat.
  const std::string greeted = ReadUntil(stream, ": ping\n\n", 10000);
  ASSERT_NE(greeted.find("HTTP/1.1 200"), std::string::npos) << greeted;
  ASSERT_NE(greeted.find(": ping\n\n"), std::string::npos) << greeted;

  plane.Events()->Publish(JoinEvent("G0ONE"));
  const std::string first = ReadUntil(stream, "G0ONE", 10000);
  const auto idAt = first.rfind("id: ");
  ASSERT_NE(idAt, std::string::npos) << first;
  // The text after "id: " up to the line end, in the "<epoch>-<n>" form, is later sent back as
  // Last-Event-ID.
  const std::string id = first.substr(idAt + 4, first.find('\n', idAt) - idAt - 4);
  EXPECT_NE(first.find("event: join\n", idAt), std::string::npos) << first;

  // Three more fit in the ring: a reconnect with the first id gets them.
  for (const char* callsign : {"G0TWO", "G0THR", "G0FOU"}) plane.Events()->Publish(JoinEvent(callsign));
  // Waiting for the last of them puts all four in the ring before the reconnect.
  ASSERT_NE(ReadUntil(stream, "G0FOU", 10000).find("G0FOU"), std::string::npos);
  {
    // The ring holds G0ONE to G0FOU and G0ONE's id is its oldest, so Open replays from the event
    // after it with no reset.
    TSocketHandle back = Subscribe(http, id);
    const std::string replayed = ReadUntil(back, "G0FOU", 10000);
    EXPECT_NE(replayed.find("G0TWO"), std::string::npos) << replayed;
    EXPECT_EQ(replayed.find("event: reset"), std::string::npos) << replayed;
  }
  // Four more push them out: the same id now asks for a reload.
  for (const char* callsign : {"G0FIV", "G0SIX", "G0SEV", "G0EIG"})
    plane.Events()->Publish(JoinEvent(callsign));
  // Now the ring holds G0FIV to G0EIG, and the event after G0ONE is below first_, so Open sends a
  // reset instead.
  ASSERT_NE(ReadUntil(stream, "G0EIG", 10000).find("G0EIG"), std::string::npos);
  TSocketHandle late = Subscribe(http, id);
  const std::string reset = ReadUntil(late, "event: reset\n", 10000);
  EXPECT_NE(reset.find("event: reset\n"), std::string::npos) << reset;
  // A reset starts the stream at the next event, so nothing older is sent.
  EXPECT_EQ(reset.find("G0FIV"), std::string::npos) << reset;
}

TEST_F(PlaneStreamsTest, ThePlaneEndsAtOnceWithStreamsOpenAndTheirPeersSeeTheEnd) {
  TKivoxPlaneSettings settings;
  settings.HttpPort = DaemonProcess::FreePort();
  const uint16_t http = uint16_t(settings.HttpPort);
  // A unique_ptr lets reset() destroy the plane while the streams stay open, and the test times
  // it.
  auto plane = std::make_unique<TKivoxPlane>(settings, "test");
  plane->Bind();
  plane->Start([](const std::string&) {});
  plane->StartHttp();
  std::vector<TSocketHandle> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(Subscribe(http));
    // Every stream opens with this comment line, so each one is registered before the plane goes.
    ASSERT_NE(ReadUntil(streams.back(), "kivox events").find("kivox events"), std::string::npos);
  }
  const auto stopping = steady_clock::now();
  plane.reset();
  EXPECT_LT(steady_clock::now() - stopping, seconds(5));
  for (auto& stream : streams) {
    bool closed = false;
    // The text is never sent, so ReadUntil returns only when the peer closes or the read times
    // out.
    ReadUntil(stream, "never sent", 5000, &closed);
    EXPECT_TRUE(closed);
  }
}

}  // namespace
