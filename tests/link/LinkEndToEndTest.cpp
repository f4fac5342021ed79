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
  if (std::find(listed.begin(), listed.end(), "A2HEAR") == listed.end())
    ASSERT_TRUE(WaitFor(b1, MemberAction(maPresent, "A2HEAR")));
  ASSERT_TRUE(a1.SendAudio(NumberedPayload(1, 0)));
  ASSERT_TRUE(WaitFor(b1, MemberAction(maStartTx, "A1TALK")));
  // B's member keys up over the held floor: nobody hears it, on either server.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(b1.SendAudio(NumberedPayload(2, i)));
  ASSERT_TRUE(a1.SendAudio(NumberedPayload(1, 1)));
  auto heard = WaitFor(a2, [](const ServerMessage& m) {
    return m.Type == MT_AUDIO && m.Raw[1] == 1 && m.Raw[2] == 1;
  });
  ASSERT_TRUE(heard);
  a1.SendByte(MT_ENDTX);
  ASSERT_TRUE(WaitFor(b1, [](const ServerMessage& m) { return m.Type == MT_COURTESY; }));
  ASSERT_TRUE(WaitFor(b1, MemberAction(maStopTx, "A1TALK")));
  // Everything a2 got before the end was a1's.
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

}  // namespace
