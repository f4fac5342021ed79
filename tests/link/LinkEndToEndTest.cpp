// Servers linked over a real nats-server: what members on each server hear
// and see of the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "tests/link/LinkTestSupport.h"

namespace {

struct TwoServers {
  NatsNode bus;
  std::unique_ptr<DaemonProcess> a, b;

  explicit TwoServers(const std::vector<std::string>& extra = {}) {
    EXPECT_TRUE(bus.Start());
    a = StartLinked(bus.Url(), "alpha", extra);
    b = StartLinked(bus.Url(), "bravo", extra);
    EXPECT_TRUE(AllHeard({a.get(), b.get()}, {"alpha", "bravo"}));
  }
};

TEST(LinkEndToEnd, RemoteAudioArrivesUnchangedAndInOrderWithTheTalkerShown) {
  TwoServers servers;
  TestClient talker, listener;
  ASSERT_TRUE(AdmitToRoom(listener, servers.b->Port(), "B1HEAR", "NET", 2));
  ASSERT_TRUE(AdmitToRoom(talker, servers.a->Port(), "A1TALK", "NET", 1));
  ASSERT_TRUE(WaitFor(listener, MemberAction(maPresent, "A1TALK")));
  constexpr int Packets = 60;
  for (int i = 0; i < Packets; ++i) ASSERT_TRUE(talker.SendAudio(NumberedPayload(7, i)));
  ASSERT_TRUE(WaitFor(listener, MemberAction(maStartTx, "A1TALK")));
  for (int i = 0; i < Packets; ++i) {
    auto heard = WaitFor(listener, IsAudio);
    ASSERT_TRUE(heard) << "packet " << i;
    EXPECT_EQ(heard->Raw, std::string(1, '\x01') + NumberedPayload(7, i)) << "packet " << i;
  }
  talker.SendByte(MT_ENDTX);
  auto courtesy = WaitFor(listener, [](const ServerMessage& m) { return m.Type == MT_COURTESY; });
  ASSERT_TRUE(courtesy);
  EXPECT_TRUE(WaitFor(listener, MemberAction(maStopTx, "A1TALK")));
}

TEST(LinkEndToEnd, AJoinerSeesTheMembersOfEveryServerAndTheirLeaves) {
  TwoServers servers;
  TestClient a1, b1, late;
  ASSERT_TRUE(AdmitToRoom(b1, servers.b->Port(), "B1ONE", "NET", 2));
  ASSERT_TRUE(AdmitToRoom(a1, servers.a->Port(), "A1ONE", "NET", 1));
  ASSERT_TRUE(WaitFor(b1, MemberAction(maPresent, "A1ONE")));
  // The list a joiner gets holds the remote member, location included.
  ASSERT_TRUE(late.Connect(servers.b->Port()));
  late.SendVersion(120);
  late.SendLogin(120, 3);
  late.SendJoin("B2LATE", "net", "far away", "");
  auto list = WaitFor(late, [](const ServerMessage& m) {
    return m.Type == MT_MEMBERS && m.Members.size() == 3;
  });
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (const auto& entry : list->Members) names.insert(entry.Callsign);
  EXPECT_EQ(names, (std::set<std::string>{"A1ONE", "B1ONE", "B2LATE"}));
  ASSERT_TRUE(WaitFor(a1, MemberAction(maPresent, "B2LATE")));
  a1.Close();
  EXPECT_TRUE(WaitFor(b1, MemberAction(maLeft, "A1ONE")));
  EXPECT_TRUE(WaitFor(late, MemberAction(maLeft, "A1ONE")));
}

TEST(LinkEndToEnd, AFloorHeldOnOneServerKeepsTheOtherServersMembersOffIt) {
  TwoServers servers;
  TestClient a1, a2, b1;
  ASSERT_TRUE(AdmitToRoom(a1, servers.a->Port(), "A1TALK", "NET", 1));
  ASSERT_TRUE(AdmitToRoom(a2, servers.a->Port(), "A2HEAR", "NET", 2));
  const auto list = JoinAndList(b1, servers.b->Port(), "B1WAIT", "NET", 3);
  ASSERT_TRUE(list);
  // A2HEAR's join may still be on its way.
  const auto listed = Callsigns(*list);
  if (std::find(listed.begin(), listed.end(), "A2HEAR") == listed.end()) {
    ASSERT_TRUE(WaitFor(b1, MemberAction(maPresent, "A2HEAR")));
  }
  ASSERT_TRUE(a1.SendAudio(NumberedPayload(1, 0)));
  ASSERT_TRUE(WaitFor(b1, MemberAction(maStartTx, "A1TALK")));
  // B's member keys up over the held floor: nobody hears it, on either server.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(b1.SendAudio(NumberedPayload(2, i)));
  // B answers a session's messages in order: the answer to this one says
  // that its packets met the held floor, and not a floor freed by what
  // follows.
  ASSERT_TRUE(b1.SendVersion(120));
  ASSERT_TRUE(WaitFor(b1, [](const ServerMessage& m) { return m.Type == MT_VERSION; }));
  ASSERT_TRUE(a1.SendAudio(NumberedPayload(1, 1)));
  auto heard = WaitFor(a2, [](const ServerMessage& m) {
    return m.Type == MT_AUDIO && m.Raw[1] == 1 && m.Raw[2] == 1;
  });
  ASSERT_TRUE(heard);
  a1.SendByte(MT_ENDTX);
  ASSERT_TRUE(WaitFor(b1, [](const ServerMessage& m) { return m.Type == MT_COURTESY; }));
  ASSERT_TRUE(WaitFor(b1, MemberAction(maStopTx, "A1TALK")));
  // Now the floor is free: B's member takes it and A hears it.
  ASSERT_TRUE(b1.SendAudio(NumberedPayload(2, 99)));
  auto fromB = WaitFor(a2, [](const ServerMessage& m) { return m.Type == MT_AUDIO; });
  ASSERT_TRUE(fromB);
  EXPECT_EQ(fromB->Raw, std::string(1, '\x01') + NumberedPayload(2, 99));
  EXPECT_TRUE(WaitFor(a1, MemberAction(maStartTx, "B1WAIT")));
}

TEST(LinkEndToEnd, ACallsignInUseOnAnotherServerIsRefusedAsALocalDuplicate) {
  TwoServers servers;
  TestClient holder, watcher, second;
  ASSERT_TRUE(AdmitToRoom(holder, servers.a->Port(), "W1DUP", "NET", 1));
  ASSERT_TRUE(AdmitToRoom(watcher, servers.b->Port(), "B1SEE", "NET", 2));
  ASSERT_TRUE(WaitFor(holder, MemberAction(maPresent, "B1SEE")));
  ASSERT_TRUE(second.Connect(servers.b->Port()));
  second.SendVersion(120);
  second.SendLogin(120, 3);
  second.SendJoin("w1dup", "OTHER", "", "");
  auto text = WaitFor(second, [](const ServerMessage& m) { return m.Type == MT_TEXT; });
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "Callsign in use. Please choose another.");
  EXPECT_TRUE(second.WaitClosed());
}

// What one observer saw: the talker it was last told of, and the packets of
// each sender (by mark) with their sequence numbers.
struct TObserved {
  std::string Talker;
  std::vector<std::pair<uint8_t, int>> Packets;
};

TObserved Observe(TestClient& client, int quietMs = 1000) {
  TObserved seen;
  while (auto message = client.Next(quietMs)) {
    if (message->Type == MT_AUDIO)
      seen.Packets.push_back({static_cast<uint8_t>(message->Raw[1]),
                              static_cast<uint8_t>(message->Raw[2]) |
                                  (static_cast<uint8_t>(message->Raw[3]) << 8)});
    if (message->Type != MT_MEMBERS) continue;
    for (const auto& entry : message->Members) {
      if (entry.Action == maStartTx) seen.Talker = entry.Callsign;
      if (entry.Action == maStopTx && seen.Talker == entry.Callsign) seen.Talker.clear();
    }
  }
  return seen;
}

TEST(LinkEndToEnd, SimultaneousKeyUpsOnTwoServersSettleOnOneTalkerEverywhere) {
  TwoServers servers;
  TestClient a1, a2, b1, b2;
  ASSERT_TRUE(AdmitToRoom(a1, servers.a->Port(), "A1KEY", "NET", 1));
  ASSERT_TRUE(AdmitToRoom(a2, servers.a->Port(), "A2EAR", "NET", 2));
  ASSERT_TRUE(AdmitToRoom(b1, servers.b->Port(), "B1KEY", "NET", 3));
  ASSERT_TRUE(AdmitToRoom(b2, servers.b->Port(), "B2EAR", "NET", 4));
  ASSERT_TRUE(WaitFor(a2, MemberAction(maPresent, "B2EAR")));
  // Both key up before either server can have heard of the other, and go
  // on talking for a second and a half, a packet every 20 ms.
  constexpr int Packets = 75;
  for (int i = 0; i < Packets; ++i) {
    ASSERT_TRUE(a1.SendAudio(NumberedPayload(1, i)));
    ASSERT_TRUE(b1.SendAudio(NumberedPayload(2, i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const TObserved onA = Observe(a2), onB = Observe(b2);
  ASSERT_FALSE(onA.Talker.empty());
  EXPECT_EQ(onA.Talker, onB.Talker);
  const uint8_t winner = onA.Talker == "A1KEY" ? 1 : 2;
  // The loser reaches nobody past its first 100 ms (5 packets); a loaded
  // machine gets a little more room before the packets are counted.
  for (const TObserved* seen : {&onA, &onB}) {
    int fromWinner = 0;
    for (const auto& [mark, sequence] : seen->Packets) {
      if (mark == winner) {
        ++fromWinner;
      } else {
        EXPECT_LT(sequence, 15) << "the losing talker was still heard";
      }
    }
    EXPECT_GE(fromWinner, Packets - 15);
  }
}

TEST(LinkEndToEnd, TheSecondServerUnderANameInUseRefusesToLinkAndKeepsServing) {
  NatsNode bus;
  ASSERT_TRUE(bus.Start());
  auto first = StartLinked(bus.Url(), "same");
  auto other = StartLinked(bus.Url(), "other");
  ASSERT_TRUE(AllHeard({first.get(), other.get()}, {"same", "other"}));
  auto second = StartLinked(bus.Url(), "same");
  EXPECT_TRUE(second->WaitForLine("xlog.txt", "another server links as same", 10000))
      << second->ReadFile("xlog.txt");
  TestClient local, farther, there;
  ASSERT_TRUE(AdmitToRoom(local, second->Port(), "S2LOCAL", "NET", 1));
  ASSERT_TRUE(AdmitToRoom(there, first->Port(), "S1HOLD", "NET", 2));
  ASSERT_TRUE(AdmitToRoom(farther, second->Port(), "S2NEAR", "NET", 3));
  // The second serves its own clients...
  ASSERT_TRUE(local.SendAudio(NumberedPayload(5, 1)));
  auto heard = WaitFor(farther, IsAudio);
  ASSERT_TRUE(heard);
  // ...but none of them reaches the bus, and nothing from the bus reaches it.
  TestClient watcher;
  ASSERT_TRUE(AdmitToRoom(watcher, other->Port(), "O1SEE", "NET", 4));
  EXPECT_TRUE(WaitFor(there, MemberAction(maPresent, "O1SEE")));
  EXPECT_FALSE(WaitFor(local, MemberAction(maPresent, "O1SEE"), 1500));
  EXPECT_FALSE(WaitFor(watcher, MemberAction(maPresent, "S2NEAR"), 500));
}

// Three servers, on one bus node or each on its own node of a cluster of
// three: every packet reaches every remote member once, in order.
class ThreeServers : public ::testing::TestWithParam<bool> {};

TEST_P(ThreeServers, EachPacketReachesEachRemoteMemberExactlyOnce) {
  const bool clustered = GetParam();
  NatsNode single;
  std::vector<std::unique_ptr<NatsNode>> cluster;
  std::vector<std::string> urls;
  if (clustered) {
    cluster = StartCluster(3);
    ASSERT_EQ(cluster.size(), 3u);
    for (const auto& node : cluster) urls.push_back(node->Url());
  } else {
    ASSERT_TRUE(single.Start());
    urls.assign(3, single.Url());
  }
  const std::vector<std::string> names = {"alpha", "bravo", "charlie"};
  std::vector<std::unique_ptr<DaemonProcess>> servers;
  for (size_t i = 0; i < 3; ++i) servers.push_back(StartLinked(urls[i], names[i]));
  ASSERT_TRUE(AllHeard({servers[0].get(), servers[1].get(), servers[2].get()}, names));
  TestClient talker, onB, onC;
  ASSERT_TRUE(AdmitToRoom(onB, servers[1]->Port(), "B1EAR", "NET", 2));
  ASSERT_TRUE(AdmitToRoom(onC, servers[2]->Port(), "C1EAR", "NET", 3));
  ASSERT_TRUE(AdmitToRoom(talker, servers[0]->Port(), "A1TALK", "NET", 1));
  ASSERT_TRUE(WaitFor(onB, MemberAction(maPresent, "A1TALK")));
  ASSERT_TRUE(WaitFor(onC, MemberAction(maPresent, "A1TALK")));
  constexpr int Packets = 100;
  for (int i = 0; i < Packets; ++i) {
    ASSERT_TRUE(talker.SendAudio(NumberedPayload(1, i)));
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (TestClient* listener : {&onB, &onC}) {
    const TObserved seen = Observe(*listener);
    ASSERT_EQ(seen.Packets.size(), static_cast<size_t>(Packets));
    for (int i = 0; i < Packets; ++i) EXPECT_EQ(seen.Packets[i].second, i);
  }
}

INSTANTIATE_TEST_SUITE_P(LinkEndToEnd, ThreeServers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnAClusterOfThree" : "OnOneBus"; });

}  // namespace
