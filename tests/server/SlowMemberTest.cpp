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
};

// Before, a member whose socket could not take a message at once was
// dropped: an honest client reading a long member list while the room went
// on lost its session.
TEST_F(SlowMemberTest, MemberThatFallsBehindForAMomentGetsEverythingInOrder) {
  StartServer({}, SlowTiming(256 * 1024));
  TestClient& talker = Joined("TALKER");
  TestClient& listener = Joined("LISTENER");
  listener.SetAutoAnswerPings(true);
  TestClient& slow = Joined("SLOW");
  const int small = 4096;
  setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int packets = 300;  // about 60 KB: far past both socket buffers
  TalkPast(talker, listener, packets);
  for (int i = 0; i < packets; ++i) {
    auto heard = slow.NextOfType(MT_AUDIO, 10000);
    ASSERT_TRUE(heard) << "the slow member lost packet " << i;
    ASSERT_EQ(heard->Audio, TestClient::AudioPayload(static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(MembersOf("101"), 3u);
}

TEST_F(SlowMemberTest, MemberWhoseQueuePassesItsBoundIsDroppedAndTheRoomGoesOn) {
  StartServer({}, SlowTiming(8 * 1024));
  TestClient& talker = Joined("TALKER");
  TestClient& listener = Joined("LISTENER");
  listener.SetAutoAnswerPings(true);
  TestClient& slow = Joined("SLOW");
  const int small = 4096;
  setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  TalkPast(talker, listener, 300);
  EXPECT_TRUE(WaitFor([&] { return MembersOf("101") == 2u; }));
  EXPECT_TRUE(slow.WaitClosed(10000));
}

}  // namespace
