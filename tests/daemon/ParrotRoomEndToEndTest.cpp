// The echo-test room against the real kivoxd binary: what a member hears of
// its own transmission, what the others in the room do not hear, and the
// bounds on recordings.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/KivoxConfOptions.h"
#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer the daemon's threads run several times slower on a
// loaded machine; the strict bound is for the plain build.
constexpr int64_t SpacingToleranceMs = 100;
#else
// Allowed difference in milliseconds between a packet's offset from the first packet as sent and
// its offset as heard back, checked packet by packet in the spacing test.
constexpr int64_t SpacingToleranceMs = 20;
#endif

// Builds a foreground daemon whose configuration turns HTTP off and names `room` as the parrot
// room. The bad-name test passes a name that is too long, so that start-up fails.
DaemonOptions ParrotOptions(const std::string& room = "ECHO") {
  DaemonOptions options;
  options.Foreground = true;
  options.ConfLines = {"Http=off", "ParrotRoom=" + room};
  return options;
}

// The raw bytes of an audio message as a client receives it: the MT_AUDIO type byte and then the
// payload. Playback audio is compared against this whole.
std::string AudioMessage(uint8_t seed) {
  return std::string(1, static_cast<char>(MT_AUDIO)) + TestClient::AudioPayload(seed);
}

// Only a members message with exactly one entry counts, so a full member list that happens to
// contain `callsign` with the same action never matches.
bool IsAction(const ServerMessage& message, int32_t action, const std::string& callsign) {
  return message.Type == MT_MEMBERS && message.Members.size() == 1 &&
         message.Members[0].Action == action && message.Members[0].Callsign == callsign;
}

// What one playback brought: the parrot's announcements and the audio between
// them, with the arrival time of each packet.
struct Playback {
  // Set by the parrot's action-2 message; nothing before that message is recorded.
  bool Started = false;
  // Any MT_COURTESY after the start sets this, wherever it falls in the playback.
  bool Courtesy = false;
  // Set only by the parrot's action 3. It stays false when the deadline passes or the connection
  // yields nothing.
  bool Ended = false;
  // Raw audio messages in the order they arrived. ArrivedAt holds their arrival times at the same
  // indexes, so the two vectors always have equal length.
  std::vector<std::string> Audio;
  std::vector<Clock::time_point> ArrivedAt;
};

// Reads until the parrot's action 3 (or the time runs out); anything the
// member's own transmission caused before the parrot's action 2 is skipped.
Playback ReadPlayback(TestClient& client, const std::string& parrot, int timeoutMs = 15000) {
  Playback playback;
  // The deadline is fixed once, so the whole read is bounded by `timeoutMs` however many messages
  // come.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    // The time left is recomputed on every pass. It can round to zero or go negative near the
    // deadline, so it is raised to at least 1 ms.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    auto message = client.Next(std::max(left, 1));
    // No message within the time left ends the read, leaving Ended false for the caller's checks
    // to report.
    if (!message) break;
    // Until action 2 arrives, every message is dropped, including the member's own echoes and
    // member updates. The action-2 message itself is not stored either.
    if (!playback.Started) {
      playback.Started = IsAction(*message, 2, parrot);
      continue;
    }
    if (message->Type == MT_AUDIO) {
      playback.Audio.push_back(message->Raw);
      playback.ArrivedAt.push_back(Clock::now());
    } else if (message->Type == MT_COURTESY) {
      playback.Courtesy = true;
    } else if (IsAction(*message, 3, parrot)) {
      playback.Ended = true;
      break;
    }
  }
  return playback;
}

// Messages other than pings that arrive within the time.
std::vector<ServerMessage> Drain(TestClient& client, int timeoutMs) {
  // Polls in 50 ms steps until the deadline, so it always takes the full time, possibly about 50
  // ms more, even when nothing arrives.
  std::vector<ServerMessage> messages;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    auto message = client.Next(50);
    if (message) messages.push_back(*message);
  }
  return messages;
}

// Each transmission ends with MT_ENDTX, and only then is it played back.
TEST(ParrotRoomEndToEnd, AMemberHearsItsTwentyPacketsBackWithTheirSpacingAfterItsEndOfTransmission) {
  DaemonProcess daemon(ParrotOptions());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient me;
  me.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(me, daemon.Port(), "G0ME", "ECHO", 31));
  std::vector<Clock::time_point> sentAt;
  for (int i = 0; i < 20; ++i) {
    // Uneven gaps, as a real link has: 20, 40 and 70 ms.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 70 : 20 * (i % 3)));
    // Stamped just before each send. Only offsets from the first packet are compared, so the wait
    // before playback starts does not count.
    sentAt.push_back(Clock::now());
    ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i))));
  }
  ASSERT_TRUE(me.SendByte(MT_ENDTX));
  const Playback playback = ReadPlayback(me, "ECHO");
  ASSERT_TRUE(playback.Started);
  EXPECT_TRUE(playback.Courtesy);
  EXPECT_TRUE(playback.Ended);
  // ASSERT rather than EXPECT, because the loop below indexes Audio and ArrivedAt up to 19.
  ASSERT_EQ(playback.Audio.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(playback.Audio[i], AudioMessage(static_cast<uint8_t>(i))) << "packet " << i;
    // For example, packet 3 is sent 20+40+70 = 130 ms after packet 0. In the plain build it must
    // be heard 110 to 150 ms after packet 0 is heard.
    const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(sentAt[i] - sentAt[0]);
    const auto heard =
        std::chrono::duration_cast<std::chrono::milliseconds>(playback.ArrivedAt[i] - playback.ArrivedAt[0]);
    EXPECT_NEAR(static_cast<double>(heard.count()), static_cast<double>(sent.count()),
                static_cast<double>(SpacingToleranceMs))
        << "packet " << i;
  }
}

TEST(ParrotRoomEndToEnd, TheRoomIsListedAndShowsAJoinerOnlyItselfAndTheParrot) {
  DaemonProcess daemon(ParrotOptions());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient first;
  first.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(first, daemon.Port(), "G0ONE", "ECHO", 41));
  TestClient second;
  ASSERT_TRUE(second.Connect(daemon.Port()));
  ASSERT_TRUE(second.SendVersion(120));
  // The version and login exchange is done by hand rather than through AdmitToRoom, so that the
  // room names message can be inspected.
  ASSERT_TRUE(second.NextOfType(MT_VERSION));
  ASSERT_TRUE(second.SendLogin(120, 42));
  auto rooms = second.NextOfType(MT_ROOMNAMES);
  ASSERT_TRUE(rooms);
  // The parrot room follows the rooms LOBBY and 101, which are otherwise the only rooms listed, as
  // the next test shows.
  EXPECT_EQ(rooms->RoomNames, (std::vector<std::string>{"LOBBY", "101", "ECHO"}));
  // The joiner names the room in lower case. The member list below still shows the parrot, so the
  // join lands in the parrot room.
  ASSERT_TRUE(second.SendJoin("G0TWO", "echo", "Here", ""));
  // A join brings three member messages in this order: the joiner's own entry with action 0, a
  // single entry with action 4, then the full list.
  auto self = second.NextOfType(MT_MEMBERS);
  ASSERT_TRUE(self);
  ASSERT_EQ(self->Members.size(), 1u);
  EXPECT_EQ(self->Members[0].Action, 0);
  EXPECT_EQ(self->Members[0].Callsign, "G0TWO");
  auto clear = second.NextOfType(MT_MEMBERS);
  ASSERT_TRUE(clear);
  ASSERT_EQ(clear->Members.size(), 1u);
  EXPECT_EQ(clear->Members[0].Action, 4);
  auto list = second.NextOfType(MT_MEMBERS);
  ASSERT_TRUE(list);
  // The list holds only the parrot and the joiner, with the parrot first, though G0ONE is already
  // in the room.
  ASSERT_EQ(list->Members.size(), 2u);
  EXPECT_EQ(list->Members[0].Callsign, "ECHO");
  EXPECT_EQ(list->Members[0].Location, "echo test");
  EXPECT_EQ(list->Members[0].Action, 0);
  EXPECT_EQ(list->Members[1].Callsign, "G0TWO");
  // The first member is told nothing of the second's arrival.
  for (const auto& message : Drain(first, 500)) ADD_FAILURE() << "type " << int(message.Type);
}

// With no ParrotRoom setting the room names message is byte for byte the plain one: the type byte,
// a count of 2 encoded as int32, then LOBBY and 101.
TEST(ParrotRoomEndToEnd, WithoutTheSettingTheRoomListIsTheSameBytes) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient client;
  ASSERT_TRUE(client.Connect(daemon.Port()));
  ASSERT_TRUE(client.SendVersion(120));
  ASSERT_TRUE(client.NextOfType(MT_VERSION));
  ASSERT_TRUE(client.SendLogin(120, 51));
  auto rooms = client.NextOfType(MT_ROOMNAMES);
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->Raw, std::string(1, static_cast<char>(MT_ROOMNAMES)) + TestClient::EncodeInt32(2) +
                            TestClient::EncodeString("LOBBY") + TestClient::EncodeString("101"));
}

TEST(ParrotRoomEndToEnd, TwoMembersTestingAtOnceEachHearOnlyTheirOwnAndAThirdHearsNothing) {
  DaemonProcess daemon(ParrotOptions());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient a, b, quiet;
  for (TestClient* client : {&a, &b, &quiet}) client->SetAutoAnswerPings(true);
  // The quiet member joins first, so it is already in the room for both transmissions and both
  // playbacks.
  ASSERT_TRUE(AdmitToRoom(quiet, daemon.Port(), "G0QT", "ECHO", 61));
  ASSERT_TRUE(AdmitToRoom(a, daemon.Port(), "G0AA", "ECHO", 62));
  ASSERT_TRUE(AdmitToRoom(b, daemon.Port(), "G0BB", "ECHO", 63));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i))));
    ASSERT_TRUE(b.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(100 + i))));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(a.SendByte(MT_ENDTX));
  ASSERT_TRUE(b.SendByte(MT_ENDTX));
  // A's playback is read whole before B's. B's messages wait on its socket meanwhile, and each
  // read has its own 15 s limit.
  const Playback heardByA = ReadPlayback(a, "ECHO");
  const Playback heardByB = ReadPlayback(b, "ECHO");
  ASSERT_TRUE(heardByA.Ended);
  ASSERT_TRUE(heardByB.Ended);
  ASSERT_EQ(heardByA.Audio.size(), 10u);
  ASSERT_EQ(heardByB.Audio.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(heardByA.Audio[i], AudioMessage(static_cast<uint8_t>(i)));
    // Seeds 100 to 109 set B's packets apart from A's 0 to 9, so any packet crossing between the
    // two recordings would show here.
    EXPECT_EQ(heardByB.Audio[i], AudioMessage(static_cast<uint8_t>(100 + i)));
  }
  for (const auto& message : Drain(quiet, 500)) ADD_FAILURE() << "type " << int(message.Type);
}

// 100 packets 20 ms apart make about two seconds of recording, so the member can leave partway
// through its playback.
TEST(ParrotRoomEndToEnd, AMemberThatLeavesDuringItsPlaybackHearsNoMoreOfIt) {
  DaemonProcess daemon(ParrotOptions());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient me;
  me.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(me, daemon.Port(), "G0GO", "ECHO", 71));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i))));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(me.SendByte(MT_ENDTX));
  // Into the playback, then away to another room.
  int heard = 0;
  // Loops until five audio packets have arrived after action 2. Each wait lasts up to 10 s, and
  // one that yields nothing fails the test.
  for (bool started = false; heard < 5;) {
    auto message = me.Next(10000);
    ASSERT_TRUE(message);
    if (IsAction(*message, 2, "ECHO")) started = true;
    if (started && message->Type == MT_AUDIO) ++heard;
  }
  // Joining room 101 takes the member out of ECHO while its playback is still running.
  ASSERT_TRUE(me.SendJoin("G0GO", "101", "QTH", ""));
  bool listed = false;
  for (const auto& message : Drain(me, 2500)) {
    // The single action-4 entry marks the join's member messages. Audio queued before it is
    // tolerated; anything after it counts as the playback going on.
    if (message.Type == MT_MEMBERS && message.Members.size() == 1 && message.Members[0].Action == 4)
      listed = true;
    if (listed) {
      EXPECT_NE(message.Type, MT_AUDIO) << "playback went on after the member left";
      EXPECT_FALSE(IsAction(message, 3, "ECHO"));
    }
  }
  // Without the action-4 marker the checks above never ran, so its absence fails on its own.
  EXPECT_TRUE(listed);
}

TEST(ParrotRoomEndToEnd, TheSeventeenthTalkerAtOnceIsNotRecordedAndTheOthersAreUnaffected) {
  DaemonProcess daemon(ParrotOptions());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 17; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    clients.back()->SetAutoAnswerPings(true);
    // Callsigns G0PT to G16PT with client ids 100 to 116.
    ASSERT_TRUE(AdmitToRoom(*clients.back(), daemon.Port(), "G" + std::to_string(i) + "PT", "ECHO",
                            100 + i));
  }
  // Sixteen hold recordings: each has been told it took its floor.
  for (int i = 0; i < 16; ++i) {
    // Each talker waits for its own action 2 before the next one talks, so sixteen recordings are
    // known to be held before the seventeenth tries.
    ASSERT_TRUE(clients[i]->SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i))));
    auto start = clients[i]->NextOfType(MT_MEMBERS);
    ASSERT_TRUE(start);
    ASSERT_TRUE(IsAction(*start, 2, "G" + std::to_string(i) + "PT"));
  }
  TestClient& late = *clients[16];
  ASSERT_TRUE(late.SendAudio(TestClient::AudioPayload(16)));
  // Waiting for this log line shows the daemon has dealt with and refused the seventeenth talker
  // before any transmission ends.
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "recordings in use"));
  // The late client also sends MT_ENDTX, so a playback begun for it would show in the drain below.
  for (auto& client : clients) ASSERT_TRUE(client->SendByte(MT_ENDTX));
  for (int i = 0; i < 16; ++i) {
    const Playback playback = ReadPlayback(*clients[i], "ECHO");
    EXPECT_TRUE(playback.Ended) << "member " << i;
    // Each of the sixteen hears exactly its own single packet back, unchanged by the refused
    // talker.
    ASSERT_EQ(playback.Audio.size(), 1u) << "member " << i;
    EXPECT_EQ(playback.Audio[0], AudioMessage(static_cast<uint8_t>(i)));
  }
  // In one second the late client receives nothing: no playback and no announcement.
  for (const auto& message : Drain(late, 1000)) ADD_FAILURE() << "type " << int(message.Type);
}

TEST(ParrotRoomSetting, OnlyAShortVisibleNameOtherThanAdminIsAParrotRoom) {
  const struct {
    std::string Value;
    const char* Refusal;  // nullptr: accepted
  } cases[] = {
      {"ECHO", nullptr},
      {"parrot", nullptr},
      {"TEN_CHARS!", nullptr},
      {"", "is empty"},
      {"ELEVENCHARS", "is longer than 10 characters"},
      {std::string(5000, 'E'), "is longer than 10 characters"},
      {"EC HO", "other than a visible ASCII one"},
      {std::string("EC\x01" "HO"), "other than a visible ASCII one"},
      {"\xc3\xa9" "CHO", "other than a visible ASCII one"},
      {"#ECHO", "starts with #"},
      {"admin", "administrators' room"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = {"", "", "", "", "", "", "", "ParrotRoom=" + c.Value};
    TKivoxPlaneSettings plane;
    TKivoxGuardSettings guard;
    // An accepted value is stored exactly as written, for example "parrot" keeps its lower case.
    if (c.Refusal == nullptr) {
      ParseOptionalSettings(lines, 7, plane, guard);
      EXPECT_EQ(guard.ParrotRoom, c.Value);
      continue;
    }
    // A refusal must be an EKivoxOptionError whose text names the file, the line and the setting
    // together with the reason. Any other exception escapes and fails the test.
    try {
      ParseOptionalSettings(lines, 7, plane, guard);
      ADD_FAILURE() << "accepted: " << c.Value;
    } catch (const EKivoxOptionError& error) {
      EXPECT_NE(std::string(error.what()).find("kivoxd.conf line 8: ParrotRoom"), std::string::npos);
      EXPECT_NE(std::string(error.what()).find(c.Refusal), std::string::npos) << error.what();
    }
  }
  // A line feed cannot reach the value: the file is read line by line.
  TKivoxPlaneSettings plane;
  TKivoxGuardSettings guard;
  // With no ParrotRoom line at all, the setting is left empty.
  ParseOptionalSettings({"", "", "", "", "", "", ""}, 7, plane, guard);
  EXPECT_EQ(guard.ParrotRoom, "");
}

TEST(ParrotRoomEndToEnd, ABadParrotRoomNameStopsTheStartNamingTheLine) {
  // A 19-character name is past the 10-character limit. The start must fail within 5 s and quote
  // the value on standard error.
  DaemonOptions options = ParrotOptions("FAR_TOO_LONG_A_NAME");
  options.Foreground = true;
  DaemonProcess daemon(options);
  EXPECT_FALSE(daemon.Start(5000));
  EXPECT_NE(daemon.StartErr().find("kivoxd.conf line 9: ParrotRoom 'FAR_TOO_LONG_A_NAME'"),
            std::string::npos)
      << daemon.StartErr();
}

TEST(ParrotRoomEndToEnd, AReloadKeepsTheParrotRoomAndLeavesANewNameForTheNextStart) {
  DaemonProcess daemon(ParrotOptions());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  std::string conf = daemon.ReadFile("kivoxd.conf");
  const auto at = conf.find("ParrotRoom=ECHO");
  ASSERT_NE(at, std::string::npos);
  // The configuration is changed on disk to name a different parrot room before the reload.
  conf.replace(at, std::string("ParrotRoom=ECHO").size(), "ParrotRoom=OTHER");
  daemon.WriteFile("kivoxd.conf", conf);
  const RunResult reload = daemon.RunControl({"-reload"});
  // The reload must succeed. The checks below then show that ECHO is still listed and still plays
  // back, so the new name does not take effect during the reload.
  EXPECT_EQ(reload.ExitCode, 0) << reload.Out << reload.Err;
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "ParrotRoom"));
  TestClient me;
  ASSERT_TRUE(me.Connect(daemon.Port()));
  ASSERT_TRUE(me.SendVersion(120));
  ASSERT_TRUE(me.NextOfType(MT_VERSION));
  ASSERT_TRUE(me.SendLogin(120, 95));
  auto rooms = me.NextOfType(MT_ROOMNAMES);
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->RoomNames, (std::vector<std::string>{"LOBBY", "101", "ECHO"}));
  ASSERT_TRUE(me.SendJoin("G0RLD", "ECHO", "QTH", ""));
  // Consumes the three member messages of a join: the joiner's own entry, the action-4 entry and
  // the list.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(me.NextOfType(MT_MEMBERS));
  ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(9)));
  ASSERT_TRUE(me.SendByte(MT_ENDTX));
  const Playback playback = ReadPlayback(me, "ECHO");
  EXPECT_TRUE(playback.Ended);
  EXPECT_EQ(playback.Audio, std::vector<std::string>{AudioMessage(9)});
}

TEST(ParrotRoomEndToEnd, ASeventySecondTransmissionComesBackCutAtSixtySeconds_Slow) {
  DaemonProcess daemon(ParrotOptions());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient me;
  me.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(me, daemon.Port(), "G0LONG", "ECHO", 81));
  const auto began = Clock::now();
  int sent = 0;
  // Sleeping until an absolute time, began + 20 ms × sent, keeps the pace from drifting. Seventy
  // seconds gives about 3500 packets.
  while (Clock::now() - began < std::chrono::seconds(70)) {
    ASSERT_TRUE(me.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(sent))));
    ++sent;
    std::this_thread::sleep_until(began + std::chrono::milliseconds(20 * sent));
    // Keeps the socket drained of pings while talking.
    while (me.Next(0)) {
    }
  }
  ASSERT_TRUE(me.SendByte(MT_ENDTX));
  // Up to 90 s, since the playback itself runs for about 60 s.
  const Playback playback = ReadPlayback(me, "ECHO", 90000);
  ASSERT_TRUE(playback.Ended);
  // 60 s at one packet per 20 ms, give or take the sender's own jitter.
  EXPECT_GT(playback.Audio.size(), 2800u);
  EXPECT_LE(playback.Audio.size(), 3001u);
  EXPECT_LT(playback.Audio.size(), static_cast<size_t>(sent) - 400);
  // Packet i was sent with seed i cast to uint8_t, so seeds wrap every 256 packets. Matching every
  // index shows the cut keeps the beginning of the transmission.
  for (size_t i = 0; i < playback.Audio.size(); ++i)
    ASSERT_EQ(playback.Audio[i], AudioMessage(static_cast<uint8_t>(i))) << "packet " << i;
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(playback.ArrivedAt.back() -
                                                                      playback.ArrivedAt.front());
  // The arrival span of 58 to 61 s shows the cut recording is played back at its recorded pace,
  // not sent in a burst.
  EXPECT_GE(span.count(), 58);
  EXPECT_LE(span.count(), 61);
}

}  // namespace
