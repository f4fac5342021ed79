#include <sys/socket.h>

#include "protocol/MessageTypes.h"
#include "tests/server/ServerFixture.h"

namespace {

using HostileAdminTest = ServerFixture;

// With a few hundred users the list outgrows the admin's socket buffers in
// a few periods; the send limit then drops the admin, and the broadcasts,
// which hold the admin list lock while they write, do not stall for longer.
TEST_F(HostileAdminTest, AdminThatNeverReadsTheListIsDroppedByTheSendLimitAndOthersAreServed) {
  TKivoxTiming timing = FastTiming();
  timing.ReadTimeoutMs = 60000;  // the users never answer a ping
  StartServer({}, timing);
  for (int i = 0; i < 200; ++i) Joined("USER" + std::to_string(i), "R" + std::to_string(i % 8));
  TestClient& admin = NewClient();
  const int small = 4096;
  setsockopt(admin.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  admin.SendAdminRequest("TuRnStIlE");
  ASSERT_TRUE(WaitFor([&] { return server_->AdminList->AdminCount() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return server_->AdminList->AdminCount() == 0; }, 20000))
      << "the stalled admin is still listed";
  TestClient& talker = Joined("TALKER", "LOBBY");
  TestClient& listener = Joined("LISTENER", "LOBBY");
  talker.SendAudio(TestClient::AudioPayload(9));
  EXPECT_TRUE(listener.NextOfType(MT_AUDIO));
  TestClient& second = NewClient();
  second.SendAdminRequest("TuRnStIlE");
  auto list = second.NextOfType(MT_ADMINLIST);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Admins.size(), 202u);
}

}  // namespace
