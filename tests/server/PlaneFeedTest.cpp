/*
 * Tests the server with an event feed attached. Test clients join, move, talk and leave, and each
 * subscriber queue on the feed is expected to receive the matching events in order. Every test
 * subscribes before StartWithFeed so that no event is missed, then reads with Collect. Collect
 * keeps taking from the queue until the wanted count arrives or 10 s pass. The server's counters
 * and status snapshot are checked against the same activity.
 */
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "server/KivoxEventFeed.h"
#include "server/KivoxStatus.h"
#include "tests/server/ServerFixture.h"

namespace {

using namespace std::chrono_literals;

// A server with the plane's event feed attached, as the daemon builds it.
class PlaneFeedTest : public ServerFixture {
 protected:
  void StartWithFeed() {
    // The feed is attached before SetParams, so the first joins already reach it.
    server_ = std::make_unique<TKivox>(FastTiming(), TKivoxDirectoryAddress{"127.0.0.1", 1});
    server_->Events = feed_;
    TKivoxServerSettings settings;
    // Port 0 lets the system pick a free port, which is then read back with ListeningPort.
    settings.Port = 0;
    ASSERT_TRUE(server_->SetParams(settings));
    port_ = server_->ListeningPort();
  }

  // Collects events until count have arrived or the time is up.
  static std::vector<TKivoxEvent> Collect(TKivoxEventQueue& queue, size_t count) {
    std::vector<TKivoxEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
      // Take waits up to 100 ms and returns whatever has queued; a short or empty batch just loops
      // again.
      for (auto& event : queue.Take(100ms)) events.push_back(std::move(event));
    }
    return events;
  }

  std::shared_ptr<TKivoxEventFeed> feed_ = std::make_shared<TKivoxEventFeed>();
};

TEST_F(PlaneFeedTest, JoinsMovesTransmissionsAndLeavesReachTheFeedInOrder) {
  // The queue holds up to 100 events and is subscribed before the server starts, so the first join
  // is seen.
  auto queue = feed_->Subscribe(100);
  StartWithFeed();
  TestClient& alpha = Joined("ALPHA", "101");
  TestClient& bravo = Joined("BRAVO", "101");
  ASSERT_TRUE(alpha.SendJoin("ALPHA", "LOBBY", "QTH ALPHA", ""));
  // The move is done once the new room's list arrives; only then talk, so
  // that the two sessions' events have one order.
  WaitForMemberList(alpha);
  ASSERT_TRUE(bravo.SendAudio(TestClient::AudioPayload(1)));
  ASSERT_TRUE(bravo.SendByte(13));  // MT_ENDTX
  std::this_thread::sleep_for(200ms);
  bravo.Close();

  struct Expected {
    TKivoxEventKind Kind;
    const char* Callsign;
    const char* Room;
  };
  // A move appears as a leave from the old room followed by a join to the new one; closing the
  // connection appears as a leave.
  const Expected expected[] = {
      {TKivoxEventKind::Join, "ALPHA", "101"},     {TKivoxEventKind::Join, "BRAVO", "101"},
      {TKivoxEventKind::Leave, "ALPHA", "101"},    {TKivoxEventKind::Join, "ALPHA", "LOBBY"},
      {TKivoxEventKind::TxStart, "BRAVO", "101"},  {TKivoxEventKind::TxEnd, "BRAVO", "101"},
      {TKivoxEventKind::Leave, "BRAVO", "101"},
  };
  const auto events = Collect(*queue, std::size(expected));
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Kind, expected[i].Kind);
    EXPECT_EQ(events[i].Callsign, expected[i].Callsign);
    EXPECT_EQ(events[i].Room, expected[i].Room);
    EXPECT_EQ(events[i].ClientVersion, 120);
  }
  EXPECT_EQ(events[0].Location, "QTH ALPHA");
  // Three joins: the two first joins plus the move into LOBBY.
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->Joins), 3u);
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->Transmissions), 1u);
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->AudioPackets), 1u);
  EXPECT_EQ(queue->Dropped(), 0u);
}

TEST_F(PlaneFeedTest, ASubscriberThatNeverReadsLosesEventsButNeverHoldsUpARoom) {
  // Holds at most two events, so the five joins overflow it by three; those three are counted as
  // dropped, while the other subscriber gets all five.
  auto stalled = feed_->Subscribe(2);
  auto reader = feed_->Subscribe(100);
  StartWithFeed();
  TestClient& alpha = Joined("ALPHA", "101");
  for (const char* callsign : {"B1", "B2", "B3", "B4"}) {
    Joined(callsign, "101");
    // Every join still reaches the room's first member.
    ASSERT_TRUE(alpha.NextOfType(22).has_value()) << callsign;
  }
  EXPECT_EQ(Collect(*reader, 5).size(), 5u);
  EXPECT_EQ(stalled->Dropped(), 3u);
  // Take with zero wait returns the two held events at once.
  EXPECT_EQ(stalled->Take(0ms).size(), 2u);
}

TEST_F(PlaneFeedTest, StatusShowsRoomsMembersAndTheTalker) {
  StartWithFeed();
  TestClient& alpha = Joined("ALPHA", "101");
  Joined("BRAVO", "101");
  ASSERT_TRUE(alpha.SendAudio(TestClient::AudioPayload(1)));
  TKivoxServerStatus status;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls until the first room shows a talker or 10 s pass, since the audio reaches the server
  // asynchronously.
  do {
    status = server_->Status();
  } while (status.Rooms.size() >= 1 && status.Rooms[0].Talker.empty() &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status.UsersNow, 2u);
  ASSERT_EQ(status.Rooms.size(), 2u);  // the static rooms 101 and LOBBY, in file order
  const TKivoxRoomStatus& room = status.Rooms[0];
  EXPECT_EQ(room.Name, "101");
  EXPECT_TRUE(room.Static);
  EXPECT_EQ(room.Talker, "ALPHA");
  ASSERT_EQ(room.Members.size(), 2u);
  EXPECT_EQ(room.Members[0].Callsign, "ALPHA");
  EXPECT_TRUE(room.Members[0].Talking);
  EXPECT_FALSE(room.Members[1].Talking);
  EXPECT_EQ(room.Members[1].Location, "QTH BRAVO");
  // A member connects before it enters a room, so connected-since is not later than in-room-since.
  EXPECT_LE(room.Members[1].ConnectedSince, room.Members[1].InRoomSince);
}

TEST_F(PlaneFeedTest, AMemberDroppedByTheSendLimitIsCountedOnce) {
  StartWithFeed();
  TestClient& talker = Joined("TALKER", "101");
  TestClient& stalled = Joined("STALLED", "101");
  TestClient& listener = Joined("LISTENER", "101");
  const int small = 4096;
  // A small receive buffer makes the stalled client's socket fill quickly.
  setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The listener keeps reading; the stalled member never does, until its
  // buffers are full and its queue has not moved for the send limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Keeps sending until the first send-limit drop is counted, reading each packet at the listener
  // so the room keeps moving.
  for (int i = 0; std::chrono::steady_clock::now() < deadline &&
                  TKivoxCounters::Read(server_->Counters->DroppedSendLimit) == 0;
       ++i) {
    ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(uint8_t(i))));
    ASSERT_TRUE(listener.NextOfType(1).has_value()) << i;
  }
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->DroppedSendLimit), 1u);
  // Twenty more packets must not count the dropped member a second time.
  for (int i = 0; i < 20; ++i) {
    talker.SendAudio(TestClient::AudioPayload(uint8_t(i)));
    ASSERT_TRUE(listener.NextOfType(1).has_value());
  }
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->DroppedSendLimit), 1u);
}

}  // namespace
