// Members that read slowly, in-process with small socket buffers: one that
// falls behind for a moment gets everything, in order, from a queue; one
// whose queue passes its bound is dropped; neither holds up the others.
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "protocol/MessageTypes.h"
#include "server/CallsignList.h"
#include "server/KivoxRestrictions.h"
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

// Before, the courtesy byte to a muted member that ended a transmission was
// written under its session lock; with its socket full, that write waited for
// the send limit, and a status snapshot (every room lock, then each member's
// session lock, as a /metrics scrape takes them) stalled every room as long.
TEST_F(SlowMemberTest, StatusSnapshotIsNotHeldUpByAMutedMemberWithAFullSocket) {
  const int32_t muted = 4242;
  SeedRestrictions({Record(muted, rkMuted, static_cast<int32_t>(time(nullptr) + 3600))});
  TKivoxTiming timing = FastTiming();
  timing.SendTimeoutMs = 5000;
  timing.ReadTimeoutMs = 60000;
  StartServer({}, timing);
  TestClient& talker = Joined("TALKER");
  TestClient& listener = Joined("LISTENER");
  TestClient& mute = Joined("MUTED", "101", muted);
  const int small = 4096;
  setsockopt(mute.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const TKivoxSessionPtr session = server_->CallsignList->Find("MUTED");
  ASSERT_TRUE(session);
  // The room's talk fills the muted member's socket, and the window its
  // peer had already offered, until bytes stay queued for it.
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i))));
      ASSERT_TRUE(listener.NextOfType(MT_AUDIO)) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (session->Connection->Backlogged()) break;
  }
  ASSERT_TRUE(session->Connection->Backlogged());
  ASSERT_TRUE(mute.SendByte(MT_ENDTX));
  ASSERT_TRUE(WaitForLog("MUTED ENDTX"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  const TKivoxServerStatus status = server_->Status();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), 1500) << "the snapshot waited behind the muted member";
  ASSERT_FALSE(status.Rooms.empty());
}

}  // namespace
