#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "protocol/MessageTypes.h"
#include "server/KivoxAdmission.h"
#include "server/KivoxRoom.h"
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

  // Timers under which only the caps close idle connections, quickly.
  static TKivoxTiming IdleTiming() {
    TKivoxTiming timing = FastTiming();
    timing.ReadTimeoutMs = 60000;
    timing.AdmissionGraceMs = 300;
    return timing;
  }

  // A connected client bound to the loopback address 127.0.0.host.
  TestClient& ClientFrom(uint32_t host) {
    clients_.push_back(std::make_unique<TestClient>());
    clients_.back()->SourceAddress = 0x7f000000 + host;
    EXPECT_TRUE(clients_.back()->Connect(port_));
    return *clients_.back();
  }

  std::shared_ptr<TKivoxRoom> Room101() {
    for (int i = 0; i < static_cast<int>(server_->RoomList->Count()); ++i) {
      auto room = server_->RoomList->RoomAt(i);
      if (server_->RoomList->NameOf(*room) == "101") return room;
    }
    return nullptr;
  }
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
  EXPECT_TRUE(WaitFor([&] { return Pending() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * DeadlineMs));
  EXPECT_TRUE(admin.NextOfType(MT_ADMINLIST, 2000)) << "the admin was dropped";
  EXPECT_FALSE(LogHas("No login within the admission time"));
}

// Login alone (version and client ID checked) is not admission: the client
// has not taken a call sign, so it keeps its place until the deadline drops it.
TEST_F(AdmissionTest, LoginWithoutJoinHoldsItsPlaceUntilDroppedAtTheDeadline) {
  StartServer({}, AdmissionTiming());
  TestClient& client = NewClient();
  client.SendVersion(120);
  client.SendLogin(120, 4711);
  ASSERT_TRUE(client.NextOfType(MT_ROOMNAMES));
  EXPECT_EQ(Pending(), 1u);
  EXPECT_TRUE(client.WaitClosed(10000));
  EXPECT_TRUE(WaitFor([&] { return Pending() == 0; }));
}

// Regression: a version message gave the connection's place back, so that
// idle connections from one address that had each sent one were bounded by
// nothing but the descriptors, and kept every other address out.
TEST_F(AdmissionTest, ConnectionsThatSentAVersionStillCountAgainstTheirAddress) {
  TKivoxTiming timing = IdleTiming();
  timing.MaxPendingPerAddress = 3;
  StartServer({}, timing);
  for (int i = 0; i < 3; ++i) {
    TestClient& idle = NewClient();
    ASSERT_TRUE(idle.SendVersion(120));
    ASSERT_TRUE(idle.NextOfType(MT_VERSION));
    ASSERT_TRUE(idle.SendLogin(120, 4800 + i));
    ASSERT_TRUE(idle.NextOfType(MT_ROOMNAMES));
  }
  EXPECT_EQ(Pending(), 3u);
  TestClient& refused = NewClient();
  EXPECT_TRUE(refused.WaitClosed(10000));
  EXPECT_TRUE(WaitForLog("Too many connections awaiting login - refused 127.0.0.1"));
  // A join gives the place back.
  ASSERT_TRUE(clients_[0]->SendJoin("G0JOIN", "101", "QTH", ""));
  WaitForMemberList(*clients_[0]);
  EXPECT_TRUE(WaitFor([&] { return Pending() == 2; }));
  Joined("G0NEXT");
}

// Every place is taken by idle connections from a few addresses: a newcomer
// from another address closes the oldest connection of the address holding
// most, rather than being refused, until the shares are even.
TEST_F(AdmissionTest, WhenEveryPlaceIsTakenTheAddressHoldingMostGivesUpItsOldest) {
  TKivoxTiming timing = IdleTiming();
  timing.MaxPendingTotal = 6;
  StartServer({}, timing);
  for (uint32_t host : {1, 1, 1, 1, 2, 2}) {
    ClientFrom(host);
    ASSERT_TRUE(WaitFor([&] { return Pending() == clients_.size(); }));
  }
  TestClient& newcomer = ClientFrom(3);
  ASSERT_TRUE(newcomer.SendVersion(120));
  EXPECT_TRUE(newcomer.NextOfType(MT_VERSION)) << "the newcomer was kept out";
  EXPECT_TRUE(clients_[0]->WaitClosed(5000)) << "the oldest of 127.0.0.1 was not closed";
  EXPECT_TRUE(WaitForLog("Too many connections awaiting login - dropped the oldest from 127.0.0.1 for 127.0.0.3"));
  EXPECT_EQ(Pending(), 6u);
  ClientFrom(3);
  EXPECT_TRUE(clients_[1]->WaitClosed(5000)) << "the next oldest of 127.0.0.1 was not closed";
  // Two places each: a third from 127.0.0.3 would only swap shares around.
  TestClient& refused = ClientFrom(3);
  EXPECT_TRUE(refused.WaitClosed(10000));
  EXPECT_TRUE(WaitForLog("Too many connections awaiting login - refused 127.0.0.3"));
  for (size_t i = 2; i < 6; ++i) {
    ASSERT_TRUE(clients_[i]->SendVersion(120));
    EXPECT_TRUE(clients_[i]->NextOfType(MT_VERSION)) << "client " << i << " lost its place";
  }
}

TEST_F(AdmissionTest, ConnectionBeyondThePendingCapIsClosedAtOnceAndOthersAreServedLater) {
  TKivoxTiming timing = FastTiming();  // the default deadline and cap
  timing.ReadTimeoutMs = 60000;        // so that only the cap closes anybody
  StartServer({}, timing);
  Joined("ADMITTED");
  const size_t cap = static_cast<size_t>(timing.MaxPendingPerAddress);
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
  timing.MaxPendingPerAddress = 1;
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

// A burst into one busy room: every join is read and waits its turn for the
// room, so the server waits on none of them and their places are free.
// Before, they counted against the cap and a burst beyond it was turned away.
TEST_F(AdmissionTest, ClientsWaitingForABusyRoomHoldNoAdmissionPlace) {
  TKivoxTiming timing = FastTiming();
  timing.MaxPendingPerAddress = 4;
  timing.AdmissionGraceMs = 0;
  StartServer({}, timing);
  std::shared_ptr<TKivoxRoom> room = Room101();
  ASSERT_TRUE(room);
  // Logged in, each still holds a place: three addresses at their cap.
  const int burst = 12;
  for (int i = 0; i < burst; ++i) LoggedIn(8000 + i, 0x7f000001 + static_cast<uint32_t>(i / 4));
  EXPECT_EQ(Pending(), static_cast<size_t>(burst));
  {
    auto busy = room->Lock();
    for (int i = 0; i < burst; ++i)
      ASSERT_TRUE(clients_[static_cast<size_t>(i)]->SendJoin("BURST" + std::to_string(i), "101", "QTH", ""));
    ASSERT_TRUE(WaitFor([&] { return Pending() == 0; }));
    EXPECT_FALSE(LogHas("Too many connections awaiting login"));
  }
  for (int i = 0; i < burst; ++i) WaitForMemberList(*clients_[static_cast<size_t>(i)]);
  EXPECT_EQ(room->Count(), static_cast<size_t>(burst));
}

// 300 connections that send nothing, from one address: the next one from
// that address is closed, while a client from another address gets in at
// once (the cap is per address).
TEST_F(AdmissionTest, IdleConnectionsFromOneAddressNeverKeepOutAnotherAddress) {
  TKivoxTiming timing = IdleTiming();
  timing.MaxPendingTotal = 4096;
  StartServer({}, timing);
  const size_t cap = static_cast<size_t>(timing.MaxPendingPerAddress);
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(idle.back()->Connect(port_));
  }
  ASSERT_TRUE(WaitFor([&] { return Pending() == cap; }, 20000));
  TestClient& refused = NewClient();
  EXPECT_TRUE(refused.WaitClosed(10000));
  EXPECT_TRUE(WaitForLog("Too many connections awaiting login - refused 127.0.0.1"));

  TestClient& other = ClientFrom(2);
  ASSERT_TRUE(other.SendVersion(120));
  EXPECT_TRUE(other.NextOfType(MT_VERSION)) << "a client from another address was kept out";
  EXPECT_FALSE(LogHas("refused 127.0.0.2"));
}

// Idle connections spread over many addresses are bounded by the cap over
// all of them; the refusal names the address refused.
TEST_F(AdmissionTest, IdleConnectionsFromManyAddressesAreBoundedByTheTotalCap) {
  TKivoxTiming timing = IdleTiming();
  timing.MaxPendingTotal = 3;
  StartServer({}, timing);
  EXPECT_EQ(server_->Admission->TotalCap(), 3u);
  for (uint32_t host = 1; host <= 3; ++host) ClientFrom(host);
  ASSERT_TRUE(WaitFor([&] { return Pending() == 3; }));
  TestClient& fourth = ClientFrom(4);
  EXPECT_TRUE(fourth.WaitClosed(10000));
  EXPECT_TRUE(WaitForLog("Too many connections awaiting login - refused 127.0.0.4"));
}

// Without a setting, the cap over all addresses is a quarter of the
// open-file limit: with 200 descriptors, 50 idle connections spread over
// four addresses hold every place and the next one is refused.
TEST_F(AdmissionTest, TotalCapFollowsTheOpenFileLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  StartServer({}, IdleTiming());
  for (uint32_t i = 0; i < 50; ++i) ClientFrom(1 + i % 4);
  ASSERT_TRUE(WaitFor([&] { return Pending() == 50; }));
  TestClient& refused = NewClient();
  EXPECT_TRUE(refused.WaitClosed(10000));
  EXPECT_TRUE(WaitForLog("Too many connections awaiting login - refused 127.0.0.1"));
}

// The deadline is for clients the server waits on: a join that is in but
// waits past the deadline for its busy room is served, not dropped.
TEST_F(AdmissionTest, JoinWaitingForABusyRoomPastTheDeadlineIsServed) {
  StartServer({}, AdmissionTiming());
  std::shared_ptr<TKivoxRoom> room = Room101();
  ASSERT_TRUE(room);
  TestClient& client = LoggedIn(4712);
  {
    auto busy = room->Lock();
    ASSERT_TRUE(client.SendJoin("PATIENT", "101", "QTH", ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * DeadlineMs));
  }
  WaitForMemberList(client);
  EXPECT_FALSE(LogHas("No login within the admission time"));
  EXPECT_EQ(room->Count(), 1u);
}

// A login whose answer waits behind a join into a busy room (the join holds
// the room list) is the server's time, not the client's: the client that
// then joins at once is served, not dropped at the deadline.
TEST_F(AdmissionTest, LoginAnsweredLateBehindABusyRoomKeepsItsTimeToJoin) {
  StartServer({}, AdmissionTiming());
  std::shared_ptr<TKivoxRoom> room = Room101();
  ASSERT_TRUE(room);
  TestClient& first = LoggedIn(4713);
  TestClient& late = NewClient();
  {
    auto busy = room->Lock();
    ASSERT_TRUE(first.SendJoin("FIRST", "101", "QTH", ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(DeadlineMs / 2));
    ASSERT_TRUE(late.SendVersion(120));
    ASSERT_TRUE(late.NextOfType(MT_VERSION));
    ASSERT_TRUE(late.SendLogin(120, 4714));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * DeadlineMs));
  }
  ASSERT_TRUE(late.NextOfType(MT_ROOMNAMES));
  ASSERT_TRUE(late.SendJoin("LATE", "101", "QTH", ""));
  WaitForMemberList(late);
  EXPECT_FALSE(LogHas("No login within the admission time"));
  EXPECT_EQ(room->Count(), 2u);
}

}  // namespace
