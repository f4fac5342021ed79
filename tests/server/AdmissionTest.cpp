#include <chrono>
#include <thread>

#include "protocol/MessageTypes.h"
#include "server/KivoxAdmission.h"
#include "tests/server/ServerFixture.h"

namespace {

constexpr int32_t DeadlineMs = 1000;

class AdmissionTest : public ServerFixture {
 protected:
  static TKivoxTiming AdmissionTiming() {
    TKivoxTiming timing = FastTiming();
    timing.AdmissionDeadlineMs = DeadlineMs;
    timing.AdmissionScanMs = 50;
    return timing;
  }

  // Sends the version message one byte per half deadline, so that every
  // wait of the server's read ends well within its read time-out.
  static void TrickleVersion(TestClient& client, int bytes) {
    std::string version = std::string(1, static_cast<char>(MT_VERSION)) + TestClient::EncodeInt32(120);
    for (int i = 0; i < bytes && i < static_cast<int>(version.size()); ++i) {
      if (!client.Send(version.substr(static_cast<size_t>(i), 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(DeadlineMs / 2));
    }
  }

  size_t Pending() { return server_->Admission->PendingCount(); }
};

TEST_F(AdmissionTest, ClientThatTricklesWithoutJoiningIsDroppedAtTheDeadline) {
  StartServer({}, AdmissionTiming());
  const auto start = std::chrono::steady_clock::now();
  TestClient& trickler = NewClient();
  TrickleVersion(trickler, 5);
  EXPECT_TRUE(trickler.WaitClosed(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(DeadlineMs));
  EXPECT_TRUE(WaitForLog("No login within the admission time - dropped 127.0.0.1"));
  EXPECT_TRUE(WaitFor([&] { return server_->Server.PeerCount() == 0; }));
}

TEST_F(AdmissionTest, JoinedClientThatTricklesIsServedPastTheDeadline) {
  StartServer({}, AdmissionTiming());
  TestClient& member = Joined("EARLY");
  member.SetAutoAnswerPings(true);
  TrickleVersion(member, 5);
  auto reply = member.NextOfType(MT_VERSION, 2000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Value, 201);
  Joined("LATE");
  EXPECT_TRUE(member.NextOfType(MT_MEMBERS, 5000));
  EXPECT_FALSE(LogHas("No login within the admission time"));
}

TEST_F(AdmissionTest, AdminLoginCountsAsAdmitted) {
  StartServer({}, AdmissionTiming());
  TestClient& admin = NewClient();
  admin.SendAdminRequest("TuRnStIlE");
  ASSERT_TRUE(admin.NextOfType(MT_ADMINLIST, 5000));
  EXPECT_EQ(Pending(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * DeadlineMs));
  EXPECT_TRUE(admin.NextOfType(MT_ADMINLIST, 2000)) << "the admin was dropped";
  EXPECT_FALSE(LogHas("No login within the admission time"));
}

// Login alone (version and client ID checked) is not admission: the client
// has not taken a call sign, so it still holds a pending place.
TEST_F(AdmissionTest, LoginWithoutJoinIsStillPendingAndDropped) {
  StartServer({}, AdmissionTiming());
  TestClient& client = NewClient();
  client.SendVersion(120);
  client.SendLogin(120, 4711);
  ASSERT_TRUE(client.NextOfType(MT_ROOMNAMES));
  EXPECT_EQ(Pending(), 1u);
  EXPECT_TRUE(client.WaitClosed(10000));
}

TEST_F(AdmissionTest, ConnectionBeyondThePendingCapIsClosedAtOnceAndOthersAreServedLater) {
  TKivoxTiming timing = FastTiming();  // the default deadline and cap
  timing.ReadTimeoutMs = 60000;        // so that only the cap closes anybody
  StartServer({}, timing);
  Joined("ADMITTED");
  const size_t cap = static_cast<size_t>(timing.MaxPendingConnections);
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (size_t i = 0; i < cap; ++i) {
    waiting.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(waiting.back()->Connect(port_));
    // Pausing until the listener has caught up keeps the burst small.
    if (i % 10 == 9) WaitFor([&] { return Pending() == i + 1; });
  }
  ASSERT_TRUE(WaitFor([&] { return Pending() == cap; }, 20000));
  TestClient& refused = NewClient();
  EXPECT_TRUE(refused.WaitClosed(10000));
  EXPECT_TRUE(WaitForLog("Too many connections awaiting login - refused 127.0.0.1"));
  EXPECT_TRUE(waiting.front()->SendVersion(120));
  EXPECT_TRUE(waiting.front()->NextOfType(MT_VERSION)) << "a pending client within the cap is served";
  waiting.pop_back();
  ASSERT_TRUE(WaitFor([&] { return Pending() < cap; }, 5000));
  Joined("NEWCOMER");
  EXPECT_EQ(server_->CallsignList->Count(), 2u);
}

// Calls the admission check of the first session again while a newer one
// waits beyond the cap, as happens when the first session's thread starts
// late on a loaded machine: the older connection keeps its place.
TEST_F(AdmissionTest, SessionWhoseThreadStartsLateKeepsItsPlaceAgainstANewerArrival) {
  TKivoxTiming timing = FastTiming();
  timing.MaxPendingConnections = 1;
  timing.AdmissionGraceMs = 3000;
  StartServer({}, timing);
  TestClient& first = NewClient();
  ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));
  TestClient& newer = NewClient();
  ASSERT_TRUE(WaitFor([&] { return server_->Server.PeerCount() == 2; }));
  TKivoxSessionPtr firstSession;
  server_->Server.ForEachPeer([&](TIdPeerThread& peer) {
    if (!firstSession)
      firstSession = std::static_pointer_cast<TKivoxSession>(peer.shared_from_this());
  });
  ASSERT_TRUE(firstSession);
  EXPECT_TRUE(server_->Admission->AcceptPending(*firstSession));
  EXPECT_FALSE(LogHas("Too many connections awaiting login"));
  EXPECT_TRUE(newer.WaitClosed(10000));
  EXPECT_TRUE(WaitForLog("Too many connections awaiting login - refused 127.0.0.1"));
  EXPECT_TRUE(first.SendVersion(120));
  EXPECT_TRUE(first.NextOfType(MT_VERSION));
}

}  // namespace
