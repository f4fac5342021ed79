// A member that stops reading, against the real kivoxd binary with its real
// send limit: the other members of its room keep hearing the talker without
// a gap, and the stalled member is dropped.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

using Clock = std::chrono::steady_clock;

struct StallCase {
  const char* Name;
  int ReadBytes;  // what the stalled member reads each ReadEveryMs; 0: nothing
  int ReadEveryMs;
};

class StalledMemberTest : public ::testing::TestWithParam<StallCase> {
 protected:
  void SetUp() override {
    DaemonOptions options;
    options.Foreground = true;
    daemon_ = std::make_unique<DaemonProcess>(options);
    ASSERT_TRUE(daemon_->Start()) << daemon_->StartOut();
  }

  void Admit(TestClient& client, const std::string& callsign) {
    static int32_t nextId = 7000;
    ASSERT_TRUE(client.Connect(daemon_->Port()));
    client.SendVersion(120);
    ASSERT_TRUE(client.NextOfType(MT_VERSION));
    client.SendLogin(120, ++nextId);
    ASSERT_TRUE(client.NextOfType(MT_ROOMNAMES));
    client.SendJoin(callsign, "LOBBY", "QTH", "");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.NextOfType(MT_MEMBERS));
  }

  std::unique_ptr<DaemonProcess> daemon_;
};

// Before, a stalled member held the room lock for the whole send limit (5 s)
// per message: the listener heard nothing for 5 to 15 s. The bound asserted
// here is loose for a loaded machine; the benchmark holds the 100 ms goal.
TEST_P(StalledMemberTest, MemberThatStopsReadingNeverHoldsUpTheRoom) {
  const StallCase& stall = GetParam();
  TestClient talker, listener, stalled;
  Admit(talker, "TALKER");
  Admit(listener, "LISTENER");
  Admit(stalled, "STALLED");
  talker.SetAutoAnswerPings(true);
  listener.SetAutoAnswerPings(true);
  const int small = 4096;
  setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto nextRead = Clock::now();
  auto nextPingReply = Clock::now();
  Clock::time_point lastHeard{};
  Clock::duration longestGap{};
  bool stalledLeft = false;
  int heardAfter = 0;
  for (uint8_t seed = 0; Clock::now() < deadline && heardAfter < 100; ++seed) {
    // Ping answers sent blindly keep the stalled member from a ping time-out.
    if (Clock::now() >= nextPingReply) {
      stalled.SendByte(MT_PING);
      nextPingReply = Clock::now() + std::chrono::seconds(2);
    }
    if (stall.ReadBytes > 0 && Clock::now() >= nextRead) {
      char sink[4096];
      ::recv(stalled.Fd(), sink, static_cast<size_t>(stall.ReadBytes), MSG_DONTWAIT);
      nextRead = Clock::now() + std::chrono::milliseconds(stall.ReadEveryMs);
    }
    ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(seed)));
    while (auto message = listener.Next(5)) {
      if (message->Type == MT_MEMBERS && !message->Members.empty() &&
          message->Members[0].Action == 1 && message->Members[0].Callsign == "STALLED")
        stalledLeft = true;
      if (message->Type != MT_AUDIO) continue;
      const auto now = Clock::now();
      if (lastHeard != Clock::time_point{}) longestGap = std::max(longestGap, now - lastHeard);
      lastHeard = now;
      if (stalledLeft) ++heardAfter;
    }
  }
  EXPECT_TRUE(stalledLeft) << "the stalled member was not dropped";
  EXPECT_GE(heardAfter, 100) << "the listener was not served after the drop";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count(), 1500)
      << "the listener's audio stopped while the stalled member held the room";
  EXPECT_TRUE(daemon_->Alive());
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledMemberTest,
                         ::testing::Values(StallCase{"NeverReads", 0, 0},
                                           StallCase{"Reads256BytesEveryTwoSeconds", 256, 2000}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
