// Settings applied to a serving server while its threads use them: the
// members keep talking, administrators keep logging in, and each sees either
// the old settings or the new ones, never a half of each.
#include <atomic>
#include <thread>

#include "protocol/MessageTypes.h"
#include "server/KivoxRoomList.h"
#include "tests/server/ServerFixture.h"

namespace {

class ReloadInPlaceTest : public ServerFixture {};

TEST_F(ReloadInPlaceTest, SettingsChangedWhileMembersTalkAndAdminsLogInKeepEverySession) {
  TKivoxServerSettings settings;
  settings.Password = "First1";
  StartServer(settings);
  TestClient& talker = Joined("TK1", "101");
  TestClient& listener = Joined("LS1", "101");
  std::atomic<bool> done{false};
  // Each pass switches the settings as a whole between two sets: odd passes use password First1
  // with every limit off, and even passes use Second2 with a user cap of 100, a talk time-out and
  // a denied call sign.
  std::thread reloads([&] {
    TKivoxServerSettings next = settings;
    next.Port = 0;
    for (int i = 0; !done && i < 200; ++i) {
      next.Password = i % 2 ? "First1" : "Second2";
      next.ServerComment = "comment " + std::to_string(i);
      next.MaxUsers = i % 2 ? 0 : 100;
      next.VoxHold = 1000 + i;
      next.Guard.TalkTimeout = i % 2 ? 0 : 600;
      next.Guard.DenyCallsigns = i % 2 ? "" : "N0CALL";
      // The static room file is rewritten before each apply, adding EXTRA on odd passes, so
      // reloads also change the room list while room 101 stays in it.
      std::ofstream("xroomlist.txt") << "101\nLOBBY\n" << (i % 2 ? "EXTRA\n" : "");
      const auto applied = server_->ApplySettings(next);
      EXPECT_FALSE(applied.empty());
      (void)server_->Status();
    }
  });
  // Each seed checks that one packet arrives intact within 10 s while reloads run. It also logs in
  // a fresh administrator with client ID 5000+seed. Only the sending is asserted, because which
  // password is current at that moment is not fixed.
  for (uint8_t seed = 1; seed <= 40; ++seed) {
    ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(seed)));
    const auto heard = listener.NextOfType(MT_AUDIO, 10000);
    ASSERT_TRUE(heard) << int(seed);
    EXPECT_EQ(heard->Audio, TestClient::AudioPayload(seed));
    TestClient& admin = LoggedIn(5000 + seed);
    ASSERT_TRUE(admin.SendAdminRequest(seed % 2 ? "First1" : "Second2"));
  }
  done = true;
  reloads.join();
  // Neither member session was closed by any of the reloads.
  EXPECT_FALSE(talker.WaitClosed(200));
  EXPECT_FALSE(listener.WaitClosed(200));
}

TEST_F(ReloadInPlaceTest, ABadCallsignRuleChangesNothing) {
  TKivoxServerSettings settings;
  settings.Password = "First1";
  StartServer(settings);
  TKivoxServerSettings bad = settings;
  bad.Port = 0;
  bad.Password = "Other2";
  // The unmatched opening parenthesis makes the call throw, and the password set in the same call
  // is not taken either.
  bad.Guard.DenyCallsigns = "(N0CALL";
  EXPECT_THROW(server_->ApplySettings(bad), std::runtime_error);
  EXPECT_EQ(server_->CurrentPassword(), "First1");
}

}  // namespace
