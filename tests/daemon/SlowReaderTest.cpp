// Clients that read slowly or not at all, against the real kivoxd binary
// with its real send limit and queue bound: what the server writes to them
// under a room, room list or admin list lock goes through their queues, so
// none of them holds up anybody else; one that reads keeps its place however
// big a burst it drains, and one whose queue passes the bound is dropped.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Far past what the socket buffers of a client that stops reading can hold.
const std::string kBigLocation(60000, 'Q');

class SlowReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions options;
    options.Foreground = true;
    daemon_ = std::make_unique<DaemonProcess>(options);
    ASSERT_TRUE(daemon_->Start()) << daemon_->StartOut();
  }

  void Admit(TestClient& client, const std::string& callsign, const std::string& room) {
    ASSERT_TRUE(AdmitToRoom(client, daemon_->Port(), callsign, room, ++nextId_));
  }

  // Version and login answered, then a receive buffer too small for what
  // follows; the client reads nothing more unless the test does.
  void LoggedInWithSmallBuffer(TestClient& client) {
    ASSERT_TRUE(client.Connect(daemon_->Port()));
    client.SendVersion(120);
    ASSERT_TRUE(client.NextOfType(MT_VERSION));
    client.SendLogin(120, ++nextId_);
    ASSERT_TRUE(client.NextOfType(MT_ROOMNAMES));
    SetSmallReceiveBuffer(client);
  }

  static void SetSmallReceiveBuffer(TestClient& client) {
    const int small = 4096;
    setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }

  // Whether `listener` hears `callsign` leave within the time.
  static bool HearsLeave(TestClient& listener, const std::string& callsign, int timeoutMs) {
    const auto start = Clock::now();
    while (MsSince(start) < timeoutMs) {
      auto message = listener.Next(100);
      if (!message || message->Type != MT_MEMBERS) continue;
      for (const auto& entry : message->Members)
        if (entry.Action == 1 && entry.Callsign == callsign) return true;
    }
    return false;
  }

  std::unique_ptr<DaemonProcess> daemon_;
  int32_t nextId_ = 8100;
};

// Before, the member list went to the joiner with a blocking write under
// the room lock: a joiner with a 60 KB location that never read stopped the
// room's audio for the whole send limit (5 s), and a join into another room
// queued behind a join into this one waited as long.
TEST_F(SlowReaderTest, JoinerThatNeverReadsItsMemberListHoldsUpNeitherItsRoomNorAnotherJoin) {
  TestClient talker, listener, joiner, follower, elsewhere, far1, far2;
  Admit(talker, "TALKER", "LOBBY");
  Admit(listener, "LISTENER", "LOBBY");
  // Members from far away make the member list the joiner gets long.
  for (auto [client, callsign] : {std::pair{&far1, "FAR1"}, std::pair{&far2, "FAR2"}}) {
    Admit(*client, callsign, "LOBBY");
    ASSERT_TRUE(client->SendJoin(callsign, "LOBBY", kBigLocation, ""));
    ASSERT_TRUE(client->NextOfType(MT_MEMBERS, 10000));
  }
  talker.SetAutoAnswerPings(true);
  listener.SetAutoAnswerPings(true);
  LoggedInWithSmallBuffer(joiner);
  LoggedInWithSmallBuffer(follower);

  // Talk for a while before and after the join; the listener's longest
  // silence shows whether the room was held.
  Clock::duration longestGap{};
  Clock::time_point lastHeard{};
  bool joined = false;
  std::atomic<int64_t> otherJoinMs{-1};
  std::jthread other;  // joined on every way out
  const int32_t otherId = ++nextId_;
  const auto start = Clock::now();
  for (uint8_t seed = 0; MsSince(start) < 4000; ++seed) {
    if (!joined && MsSince(start) > 500) {
      joined = true;
      ASSERT_TRUE(joiner.SendJoin("JOINER", "LOBBY", kBigLocation, ""));
      // A second join into the same room waits for its lock while it holds
      // the room list's; a join into another room then waits for that.
      ASSERT_TRUE(follower.SendJoin("FOLLOWER", "LOBBY", "QTH", ""));
      other = std::jthread([&] {
        const auto joinStart = Clock::now();
        if (AdmitToRoom(elsewhere, daemon_->Port(), "ELSEWHERE", "101", otherId))
          otherJoinMs = MsSince(joinStart);
      });
    }
    ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(seed)));
    while (auto message = listener.Next(10)) {
      if (message->Type != MT_AUDIO) continue;
      const auto now = Clock::now();
      if (lastHeard != Clock::time_point{}) longestGap = std::max(longestGap, now - lastHeard);
      lastHeard = now;
    }
  }
  // A room still silent at the end counts too.
  longestGap = std::max(longestGap, Clock::now() - lastHeard);
  if (other.joinable()) other.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count(), 1500)
      << "the room's audio stopped behind the joiner";
  ASSERT_GE(otherJoinMs, 0) << "the join into another room did not finish";
  EXPECT_LT(otherJoinMs, 1500) << "the join into another room waited behind the joiner";
  EXPECT_TRUE(daemon_->Alive());
}

// Before, the admin list went to every administrator with a blocking write
// under the admin list lock, which every disconnect takes: one
// administrator that never read held each leave back by up to 5 s.
TEST_F(SlowReaderTest, AdministratorThatNeverReadsDelaysNoDisconnect) {
  // Room names go into the admin list whole: three long ones make a list
  // far past the buffers of an administrator that does not read.
  std::vector<std::unique_ptr<TestClient>> users;
  for (char c : std::string("ABC")) {
    users.push_back(std::make_unique<TestClient>());
    Admit(*users.back(), std::string("USER") + c, std::string(60000, c));
  }
  TestClient listener, leaver, admin;
  Admit(listener, "LISTENER", "LOBBY");
  Admit(leaver, "LEAVER", "LOBBY");
  listener.SetAutoAnswerPings(true);
  ASSERT_TRUE(admin.Connect(daemon_->Port()));
  SetSmallReceiveBuffer(admin);
  ASSERT_TRUE(admin.SendAdminRequest("TuRnStIlE"));
  ASSERT_TRUE(daemon_->WaitForLine("xlog.txt", "Succesful Admin login"));
  // The broadcast that follows the login is under way, or over.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  leaver.Close();
  EXPECT_TRUE(HearsLeave(listener, "LEAVER", 10000));
  EXPECT_LT(MsSince(start), 1500) << "the leave waited behind the administrator";
  EXPECT_TRUE(daemon_->Alive());
}

// Before, a member whose queue stayed past 64 KiB for 50 ms was dropped:
// another client re-joining five times with a 60 KB location got a member
// that read steadily, only on a slow line, dropped within a second.
TEST_F(SlowReaderTest, MemberReadingSteadilyOnASlowLineKeepsItsPlaceThroughOthersBigJoins) {
  TestClient reader, listener, big;
  Admit(reader, "READER", "LOBBY");
  Admit(listener, "LISTENER", "LOBBY");
  Admit(big, "BIG", "LOBBY");
  listener.SetAutoAnswerPings(true);
  SetSmallReceiveBuffer(reader);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(big.SendJoin("BIG", "LOBBY", kBigLocation, ""));
    ASSERT_TRUE(big.NextOfType(MT_MEMBERS, 10000)) << "join " << i;
  }
  // About 80 KB/s: some 4 s for the 300 KB burst.
  std::string received;
  const auto start = Clock::now();
  size_t seen = 0;
  while (MsSince(start) < 20000) {
    received += reader.ReadRaw(4096, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = 0;
    for (size_t at = received.find(kBigLocation); at != std::string::npos;
         at = received.find(kBigLocation, at + kBigLocation.size()))
      ++seen;
    if (seen == 5) break;
  }
  EXPECT_EQ(seen, 5u) << "the reader got " << received.size() << " bytes";
  EXPECT_FALSE(HearsLeave(listener, "READER", 500)) << "the reader was dropped while it read";
  EXPECT_TRUE(reader.Connected());
  EXPECT_TRUE(daemon_->Alive());
}

// Reading a little now and then is progress, so the send limit never drops
// this member; its queue's bound does, long before memory runs short.
TEST_F(SlowReaderTest, MemberReadingFarSlowerThanItsRoomIsDroppedWhenItsQueuePassesItsBound) {
  TestClient trickler, listener, big;
  Admit(trickler, "TRICKLER", "LOBBY");
  Admit(listener, "LISTENER", "LOBBY");
  Admit(big, "BIG", "LOBBY");
  listener.SetAutoAnswerPings(true);
  SetSmallReceiveBuffer(trickler);
  bool dropped = false;
  // 80 joins of 60 KB: 4.8 MB, past a bound of 4 MiB.
  for (int i = 0; i < 120 && !dropped; ++i) {
    trickler.ReadRaw(4096, 0);
    ASSERT_TRUE(big.SendJoin("BIG", "LOBBY", kBigLocation, ""));
    while (auto message = listener.Next(20)) {
      if (message->Type != MT_MEMBERS) continue;
      for (const auto& entry : message->Members)
        if (entry.Action == 1 && entry.Callsign == "TRICKLER") dropped = true;
    }
    ASSERT_TRUE(big.NextOfType(MT_MEMBERS, 10000)) << "join " << i;
  }
  if (!dropped) dropped = HearsLeave(listener, "TRICKLER", 3000);
  EXPECT_TRUE(dropped) << "the trickling member was kept past its queue's bound";
  EXPECT_TRUE(daemon_->Alive());
}

}  // namespace
