// Members that read slowly, in-process with small socket buffers: one that
// falls behind for a moment gets everything, in order, from a queue; one
// whose queue passes its bound is dropped; neither holds up the others.
#include <sys/socket.h>

#include <string>

#include "protocol/MessageTypes.h"
#include "tests/server/ServerFixture.h"

namespace {

class SlowMemberTest : public ServerFixture {
 protected:
  static TKivoxTiming SlowTiming(int32_t backlogBytes) {
    TKivoxTiming timing = FastTiming();
    timing.BacklogBytes = backlogBytes;
    timing.SendTimeoutMs = 60000;  // so that only the queue's bound drops anybody
    timing.ReadTimeoutMs = 60000;
    return timing;
  }

  // A talker, a listener and a member with a small receive buffer that
  // reads nothing until told, all in room 101.
  void StartRoom(int32_t backlogBytes) {
    StartServer({}, SlowTiming(backlogBytes));
    talker_ = &Joined("TALKER");
    listener_ = &Joined("LISTENER");
    listener_->SetAutoAnswerPings(true);
    slow_ = &Joined("SLOW");
    const int small = 4096;
    setsockopt(slow_->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }

  // Talks `packets` packets into room 101 while `slow` reads nothing; the
  // listener hears each one in order meanwhile.
  static void TalkPast(TestClient& talker, TestClient& listener, int packets) {
    for (int i = 0; i < packets; ++i) {
      ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i))));
      auto heard = listener.NextOfType(MT_AUDIO);
      ASSERT_TRUE(heard) << "the listener was held up at packet " << i;
      ASSERT_EQ(heard->Audio, TestClient::AudioPayload(static_cast<uint8_t>(i)));
    }
  }

  TestClient* talker_ = nullptr;
  TestClient* listener_ = nullptr;
  TestClient* slow_ = nullptr;
};

// Before, a member whose socket could not take a message at once was
// dropped: an honest client reading a long member list while the room went
// on lost its session.
TEST_F(SlowMemberTest, MemberThatFallsBehindForAMomentGetsEverythingInOrder) {
  StartRoom(256 * 1024);
  const int packets = 300;  // about 60 KB: far past both socket buffers
  TalkPast(*talker_, *listener_, packets);
  for (int i = 0; i < packets; ++i) {
    auto heard = slow_->NextOfType(MT_AUDIO, 10000);
    ASSERT_TRUE(heard) << "the slow member lost packet " << i;
    ASSERT_EQ(heard->Audio, TestClient::AudioPayload(static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(MembersOf("101"), 3u);
}

TEST_F(SlowMemberTest, MemberWhoseQueuePassesItsBoundIsDroppedAndTheRoomGoesOn) {
  StartRoom(8 * 1024);
  TalkPast(*talker_, *listener_, 300);
  EXPECT_TRUE(WaitFor([&] { return MembersOf("101") == 2u; }));
  EXPECT_TRUE(slow_->WaitClosed(10000));
}

}  // namespace
