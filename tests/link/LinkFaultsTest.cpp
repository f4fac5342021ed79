// Linked servers when parts fail: the bus killed and started again, a linked
// kivoxd killed with SIGKILL. These wait on the link's real time-outs.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "tests/link/LinkTestSupport.h"

namespace {

// Reads the listener for up to timeoutMs while the talker keeps talking
// (a packet every 50 ms), until the predicate holds.
template <typename TPredicate>
bool WhileTalking(TestClient& talker, int mark, TestClient& listener, TPredicate&& predicate,
                  int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int sequence = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!talker.SendAudio(NumberedPayload(static_cast<uint8_t>(mark), sequence++))) return false;
    while (auto message = listener.Next(50))
      if (predicate(*message)) return true;
  }
  return false;
}

// Kills the bus in the middle of a turn that crosses from alpha to bravo, then starts it again.
// The far member must see the talker leave within ten seconds, with the courtesy byte, while alpha
// keeps serving its own clients. Once the bus is back, the remote member returns and a new turn
// crosses again.
TEST(LinkFaults, TheBusGoingAwayTakesRemoteMembersOutAndTheirReturnBringsThemBack_Slow) {
  NatsNode bus;
  ASSERT_TRUE(bus.Start());
  auto a = StartLinked(bus.Url(), "alpha");
  auto b = StartLinked(bus.Url(), "bravo");
  ASSERT_TRUE(AllHeard({a.get(), b.get()}, {"alpha", "bravo"}));
  TestClient talker, near, far;
  // Each of the three clients waits on long link time-outs, so each one answers the server's pings
  // by itself.
  for (TestClient* client : {&talker, &near, &far}) client->SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(far, b->Port(), "B1FAR", "NET", 3));
  ASSERT_TRUE(AdmitToRoom(near, a->Port(), "A2NEAR", "NET", 2));
  ASSERT_TRUE(AdmitToRoom(talker, a->Port(), "A1TALK", "NET", 1));
  // The talker keeps sending until the far side reports A1TALK keying up, so the link is known to
  // carry turns before the fault.
  ASSERT_TRUE(WhileTalking(talker, 1, far, MemberAction(maStartTx, "A1TALK"), 10000));

  // Taken before Kill, so the ten-second bound covers all of the link's detection time.
  const auto lost = std::chrono::steady_clock::now();
  bus.Kill();
  bool courtesy = false;
  // The courtesy byte is only noted as it passes, in any order; the wait ends on A1TALK's leave.
  ASSERT_TRUE(WhileTalking(talker, 1, far, [&](const ServerMessage& m) {
    courtesy = courtesy || m.Type == MT_COURTESY;
    return MemberAction(maLeft, "A1TALK")(m);
  }, 15000));
  EXPECT_TRUE(courtesy) << "the remote floor was not freed with the courtesy byte";
  EXPECT_LE(std::chrono::steady_clock::now() - lost, std::chrono::seconds(10));
  // Local service went on all along: the near member still hears the talker.
  ASSERT_TRUE(talker.SendAudio(NumberedPayload(1, 999)));
  EXPECT_TRUE(WaitFor(near, [](const ServerMessage& m) {
    return m.Type == MT_AUDIO && static_cast<uint8_t>(m.Raw[2]) == (999 & 0xff);
  }));
  // A join on the cut-off server still works.
  TestClient joiner;
  joiner.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(joiner, a->Port(), "A3JOIN", "NET", 4));

  // The talker never stopped, so keeping it talking lets bravo learn of A1TALK again once the link
  // is back.
  ASSERT_TRUE(bus.Start());
  ASSERT_TRUE(WhileTalking(talker, 1, far, MemberAction(maPresent, "A1TALK"), 15000));
  // Ends the turn that has been open since the start, so the next packet opens a fresh turn across
  // the restored link.
  talker.SendByte(MT_ENDTX);
  ASSERT_TRUE(WaitFor(far, MemberAction(maStopTx, "A1TALK")));
  ASSERT_TRUE(talker.SendAudio(NumberedPayload(1, 7)));
  auto heard = WaitFor(far, IsAudio);
  ASSERT_TRUE(heard);
  // The far client must receive the byte 0x01 followed by the exact payload sent.
  EXPECT_EQ(heard->Raw, std::string(1, '\x01') + NumberedPayload(1, 7));
}

TEST(LinkFaults, AKilledServersMembersLeaveAndItsFloorIsFreedWithinTenSeconds_Slow) {
  NatsNode bus;
  ASSERT_TRUE(bus.Start());
  auto a = StartLinked(bus.Url(), "alpha");
  auto b = StartLinked(bus.Url(), "bravo");
  ASSERT_TRUE(AllHeard({a.get(), b.get()}, {"alpha", "bravo"}));
  TestClient listener, talker;
  listener.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(listener, a->Port(), "A1EAR", "NET", 1));
  ASSERT_TRUE(AdmitToRoom(talker, b->Port(), "B1TALK", "NET", 2));
  ASSERT_TRUE(talker.SendAudio(NumberedPayload(2, 0)));
  ASSERT_TRUE(WaitFor(listener, MemberAction(maStartTx, "B1TALK")));
  const auto killed = std::chrono::steady_clock::now();
  // SIGKILL gives bravo no chance to say goodbye, so alpha can only notice through its own
  // time-out.
  ASSERT_TRUE(b->Signal(SIGKILL));
  bool courtesy = false, ended = false;
  ASSERT_TRUE(WaitFor(listener, [&](const ServerMessage& m) {
    courtesy = courtesy || m.Type == MT_COURTESY;
    // The end of the turn and the courtesy byte may come before the leave; both are noted until
    // the leave arrives.
    ended = ended || MemberAction(maStopTx, "B1TALK")(m);
    return MemberAction(maLeft, "B1TALK")(m);
  }, 15000));
  EXPECT_TRUE(courtesy);
  EXPECT_TRUE(ended);
  EXPECT_LE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
  // The floor is free for the survivors.
  TestClient other;
  // A new talker on alpha can take the floor, which shows that the dead server's floor was
  // released.
  ASSERT_TRUE(AdmitToRoom(other, a->Port(), "A2TALK", "NET", 3));
  ASSERT_TRUE(other.SendAudio(NumberedPayload(3, 0)));
  EXPECT_TRUE(WaitFor(listener, IsAudio));
}

}  // namespace
