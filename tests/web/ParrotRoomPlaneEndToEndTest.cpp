// What the status plane shows of the echo-test room: the room among the
// others, its transmissions in the history, its playbacks in the metrics.
#include <gtest/gtest.h>

#include "tests/web/PlaneTestSupport.h"

namespace {

using nlohmann::json;

// Matches the whole metrics line between newlines, so "kivox_parrot_playbacks_total 1" does not
// match a value of 10; a failed request yields an empty body and false.
bool MetricsShow(uint16_t http, const std::string& line) {
  return HttpGet(http, "/metrics").Body.find("\n" + line + "\n") != std::string::npos;
}

TEST(ParrotRoomPlaneEndToEnd, ThePlaneListsTheRoomHistoryHasItsTransmissionAndMetricsCountThePlayback) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonOptions options = PlaneOptions(http);
  options.ConfLines.push_back("ParrotRoom=ECHO");
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  // Before any transmission, the playback counter must already be shown, at zero.
  EXPECT_TRUE(MetricsShow(http, "kivox_parrot_playbacks_total 0"));
  TestClient me;
  me.SetAutoAnswerPings(true);
  ASSERT_TRUE(Admit(me, daemon.Port(), "G0PLY", "ECHO", 91));
  // Five audio frames, 60 ms apart, each with a different payload byte.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i))));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  const json status = json::parse(HttpGet(http, "/api/v1/status").Body, nullptr, false);
  ASSERT_FALSE(status.is_discarded());
  std::vector<std::string> rooms;
  for (const auto& room : status["rooms"]) rooms.push_back(room["name"]);
  EXPECT_EQ(rooms, (std::vector<std::string>{"LOBBY", "101", "ECHO"})) << status.dump();
  // Ending the transmission starts the playback. The loop counts echoed audio until a one-member
  // update with action 3 from ECHO arrives, which marks the playback's end. Each wait is at most
  // 10 s.
  ASSERT_TRUE(me.SendByte(MT_ENDTX));
  int audio = 0;
  for (bool ended = false; !ended;) {
    auto message = me.Next(10000);
    ASSERT_TRUE(message);
    if (message->Type == MT_AUDIO) ++audio;
    ended = message->Type == MT_MEMBERS && message->Members.size() == 1 &&
            message->Members[0].Action == 3 && message->Members[0].Callsign == "ECHO";
  }
  EXPECT_EQ(audio, 5);
  // The metric may update after the last message, so it is polled.
  EXPECT_TRUE(Eventually([&] { return MetricsShow(http, "kivox_parrot_playbacks_total 1"); }));
  EXPECT_TRUE(MetricsShow(http, "kivox_parrot_refusals_total 0"));
  // Exactly one entry: the echoed playback adds no second one.
  ASSERT_TRUE(Eventually([&] {
    return json::parse(HttpGet(http, "/api/v1/lastheard").Body)["lastheard"].size() == 1;
  }));
  const json heard = json::parse(HttpGet(http, "/api/v1/lastheard").Body)["lastheard"];
  EXPECT_EQ(heard[0]["callsign"], "G0PLY");
  EXPECT_EQ(heard[0]["room"], "ECHO");
}

}  // namespace
