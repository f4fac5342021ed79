// The echo-test room in process, with its recording bound shortened so that
// the bounds are reached in a moment.
#include "server/KivoxParrot.h"

#include "protocol/MessageTypes.h"
#include "tests/server/ServerFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Starts a server whose parrot room is ECHO, with a recording bound and a backlog size chosen by
// each test.
class ParrotRoomTest : public ServerFixture {
 protected:
  void StartParrot(int32_t recordMs = 600, int32_t backlogBytes = 65536) {
    TKivoxServerSettings settings;
    settings.Guard.ParrotRoom = "ECHO";
    TKivoxTiming timing = FastTiming();
    timing.ParrotRecordMs = recordMs;
    timing.BacklogBytes = backlogBytes;
    StartServer(settings, timing);
  }

  // True for a members message that names exactly one member with the given action and callsign.
  static bool IsAction(const ServerMessage& message, int32_t action, const std::string& callsign) {
    return message.Type == MT_MEMBERS && message.Members.size() == 1 &&
           message.Members[0].Action == action && message.Members[0].Callsign == callsign;
  }

  // The raw messages between the parrot's action 2 and its action 3.
  static std::vector<std::string> PlaybackOf(TestClient& client, bool* ended = nullptr) {
    std::vector<std::string> played;
    bool started = false;
    // Messages before action 2 are skipped. If no message arrives for 10 s, the loop ends and
    // ended is left untouched, so a caller can tell a playback that was cut off.
    for (;;) {
      auto message = client.Next(10000);
      if (!message) break;
      if (!started) {
        started = IsAction(*message, 2, "ECHO");
        continue;
      }
      if (IsAction(*message, 3, "ECHO")) {
        if (ended != nullptr) *ended = true;
        break;
      }
      played.push_back(message->Raw);
    }
    return played;
  }
};

TEST_F(ParrotRoomTest, ATransmissionLongerThanTheBoundComesBackCutAtIt) {
  StartParrot(600);
  TestClient& me = Joined("G0CUT", "ECHO");
  // Pings are answered automatically during the 1.2 s of sending.
  me.SetAutoAnswerPings(true);
  const auto began = Clock::now();
  int sent = 0;
  while (Clock::now() - began < std::chrono::milliseconds(1200)) {
    // Each packet carries its index as payload and is paced at 20 ms from the start time, so about
    // 60 packets go out in 1.2 s.
    ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(sent))));
    ++sent;
    std::this_thread::sleep_until(began + std::chrono::milliseconds(20 * sent));
  }
  ASSERT_TRUE(me.SendByte(MT_ENDTX));
  bool ended = false;
  const auto played = PlaybackOf(me, &ended);
  EXPECT_TRUE(ended);
  // Courtesy closes the playback; the rest are the kept packets, in order.
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played.back(), std::string(1, static_cast<char>(MT_COURTESY)));
  const size_t kept = played.size() - 1;
  EXPECT_GE(kept, 10u);
  EXPECT_LE(kept, 32u);  // 600 ms at 20 ms a packet, with the sender's jitter
  // Against a 600 ms bound only about half of the roughly 60 packets sent can be kept; the extra 5
  // allows for timing.
  EXPECT_LT(kept, static_cast<size_t>(sent) / 2 + 5);
  // The kept packets are the first ones sent, in order, so packet i must carry payload i.
  for (size_t i = 0; i < kept; ++i)
    EXPECT_EQ(played[i], std::string(1, static_cast<char>(MT_AUDIO)) +
                             TestClient::AudioPayload(static_cast<uint8_t>(i)));
}

TEST_F(ParrotRoomTest, SilenceIsPlayedBackAndEachPlaybackIsCounted) {
  StartParrot();
  TestClient& me = Joined("G0SIL", "ECHO");
  ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(7)));
  ASSERT_TRUE(me.SendByte(MT_SILENCE));
  ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(8)));
  ASSERT_TRUE(me.SendByte(MT_ENDTX));
  const auto played = PlaybackOf(me);
  const std::vector<std::string> expected = {
      std::string(1, static_cast<char>(MT_AUDIO)) + TestClient::AudioPayload(7),
      std::string(1, static_cast<char>(MT_SILENCE)),
      std::string(1, static_cast<char>(MT_AUDIO)) + TestClient::AudioPayload(8),
      std::string(1, static_cast<char>(MT_COURTESY))};
  // Silence keeps its place among the audio, and the playback ends with a courtesy byte.
  EXPECT_EQ(played, expected);
  // One playback is counted, and the recording's place is freed once the playback has ended.
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->ParrotPlaybacks), 1u);
  EXPECT_TRUE(WaitFor([&] { return server_->Parrot->Active() == 0; }));
}

TEST_F(ParrotRoomTest, AFloodingTalkerIsKeptToTheRecordingBoundAndLeavingFreesItsPlace) {
  // A flood is played back as a flood: the member's queue must hold it.
  StartParrot(60000, 4 << 20);
  TestClient& flood = Joined("G0FLD", "ECHO");
  std::string burst;
  // 500 packets beyond the per-recording cap, sent as one unpaced burst.
  for (size_t i = 0; i < TKivoxParrot::MaxPacketsPerRecording + 500; ++i)
    burst += std::string(1, static_cast<char>(MT_AUDIO)) + TestClient::AudioPayload(static_cast<uint8_t>(i));
  ASSERT_TRUE(flood.Send(burst));
  ASSERT_TRUE(flood.SendByte(MT_ENDTX));
  size_t audio = 0;
  bool started = false;
  for (;;) {
    auto message = flood.Next(10000);
    ASSERT_TRUE(message);
    if (IsAction(*message, 2, "ECHO")) started = true;
    if (started && message->Type == MT_AUDIO) ++audio;
    if (started && IsAction(*message, 3, "ECHO")) break;
  }
  // Exactly the cap comes back; the 500 extra packets were not recorded.
  EXPECT_EQ(audio, TKivoxParrot::MaxPacketsPerRecording);
  // A talker that leaves mid-recording takes its place with it.
  TestClient& leaver = Joined("G0LVE", "ECHO");
  ASSERT_TRUE(leaver.SendAudio(TestClient::AudioPayload(1)));
  // One packet from the leaver makes Active 1; closing mid-recording must bring it back to 0.
  ASSERT_TRUE(WaitFor([&] { return server_->Parrot->Active() == 1; }));
  leaver.Close();
  EXPECT_TRUE(WaitFor([&] { return server_->Parrot->Active() == 0; }));
}

TEST_F(ParrotRoomTest, AudioDuringTheMembersOwnPlaybackIsDroppedAsForABusyFloor) {
  StartParrot();
  TestClient& me = Joined("G0BSY", "ECHO");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i))));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(me.SendByte(MT_ENDTX));
  // Waits for the start of the playback, skipping any other member lists.
  auto start = me.NextOfType(MT_MEMBERS);
  while (start && !IsAction(*start, 2, "ECHO")) start = me.NextOfType(MT_MEMBERS);
  ASSERT_TRUE(start);
  // Sent while the member's own recording is playing back; payload 200 must never be echoed.
  ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(200)));
  for (;;) {
    auto message = me.Next(10000);
    ASSERT_TRUE(message);
    if (message->Type == MT_AUDIO) {
      EXPECT_NE(message->Raw.substr(1), TestClient::AudioPayload(200));
    }
    if (IsAction(*message, 3, "ECHO")) break;
  }
  // Nothing more was recorded or announced: the playback ends and nothing follows.
  const auto deadline = Clock::now() + std::chrono::milliseconds(700);
  while (Clock::now() < deadline) {
    auto message = me.Next(50);
    if (message) ADD_FAILURE() << "type " << int(message->Type);
  }
}

}  // namespace
