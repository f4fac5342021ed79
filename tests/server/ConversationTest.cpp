/*
 * Exercises the voice server end to end over real sockets. Each test starts a server through
 * ServerFixture and drives TestClient connections through version, login and join. It then checks
 * the messages clients receive, the server's log lines and the counters on shared sessions.
 * Session fields are read only under that session's SessionLock, since the session's own thread
 * updates them. The last test in each group tears the server down, either through the fixture or
 * explicitly.
 */
#include <sys/socket.h>

#include "protocol/MessageTypes.h"
#include "server/KivoxTime.h"
#include "tests/server/ServerFixture.h"

namespace {

using ConversationTest = ServerFixture;

TEST_F(ConversationTest, VersionBelow120IsDroppedSilentlyAnd120GetsTheServerVersion) {
  StartServer();
  TestClient& old = NewClient();
  // Version 119 is just below the accepted 120; the server closes without writing a byte, so
  // nothing is buffered.
  old.SendVersion(119);
  EXPECT_TRUE(old.WaitClosed());
  EXPECT_EQ(old.Buffered(), "");

  TestClient& current = NewClient();
  current.SendVersion(120);
  auto reply = current.Next();
  ASSERT_TRUE(reply);
  // The reply is one type byte, the same type 10 that later tests wait for after SendVersion,
  // followed by the server's version 201.
  EXPECT_EQ(reply->Raw, std::string("\x0a") + TestClient::EncodeInt32(201));
}

TEST_F(ConversationTest, LoginWithAnotherVersionIsBooted) {
  StartServer();
  TestClient& client = NewClient();
  client.SendVersion(120);
  client.NextOfType(10);
  // The version message passed with 120, but the login then claims 121; this mismatch alone boots
  // the client.
  client.SendLogin(121, 5);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitForLog("Client Version mismatch - booted"));
}

TEST_F(ConversationTest, FirstJoinPicksTheRoom) {
  StartServer();
  // Each pair is the room asked for and the room the member lands in. An empty name and
  // "AUDIO_TEST" both land in 101, and other names are upper-cased, so "new" creates NEW.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AUDIO_TEST", "101"}, {"", "101"}, {"lobby", "LOBBY"}, {"new", "NEW"}};
  int n = 0;
  for (const auto& [asked, landed] : cases) {
    // Counting before each join keeps the check valid when several cases land in the same room, as
    // the first two do in 101.
    const size_t before = MembersOf(landed);
    Joined("CALL" + std::to_string(n++), asked);
    EXPECT_EQ(MembersOf(landed), before + 1) << asked;
  }
}

TEST_F(ConversationTest, FullServerRefusesTheNextUserWithItsText) {
  TKivoxServerSettings settings;
  settings.MaxUsers = 2;
  StartServer(settings);
  Joined("AA1");
  Joined("AA2");
  // With MaxUsers 2 and two members joined, a third client can still log in but is refused at its
  // join with a type 11 text and then closed.
  TestClient& third = LoggedIn(77);
  third.SendJoin("AA3", "101", "", "");
  auto text = third.NextOfType(11);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "Sorry the Server has reached it's maximum user count");
  EXPECT_TRUE(third.WaitClosed());
}

TEST_F(ConversationTest, RefusedDuplicateCallsignDoesNotFreeTheHoldersCallsign) {
  StartServer();
  Joined("G4ABC");
  // The refusal is repeated so that a second refused session, cleaned up after the first, still
  // cannot release the holder's entry. The lower-case "g4abc" shows that call signs clash
  // regardless of case.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TestClient& copy = LoggedIn(900 + attempt);
    copy.SendJoin("g4abc", "101", "", "");
    auto text = copy.NextOfType(11);
    ASSERT_TRUE(text) << attempt;
    EXPECT_EQ(text->Text, "Callsign in use. Please choose another.");
    EXPECT_TRUE(copy.WaitClosed());
    // Once the refused session is cleaned up the holder still owns it.
    EXPECT_TRUE(WaitFor([&] { return server_->Server.PeerCount() == 1; }));
    EXPECT_EQ(server_->CallsignList->Count(), 1u);
  }
}

TEST_F(ConversationTest, JoinWithoutLoginIsNotValidatedAndFreesTheCallsign) {
  StartServer();
  TestClient& client = NewClient();
  // Without version and login the session is never validated. The join is not honoured, and the
  // call sign it named is released when the session ends, so the same call sign can join straight
  // afterwards.
  client.SendJoin("M0XYZ", "101", "", "");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitForLog("X is disconnecting a non-validated client"));
  EXPECT_TRUE(WaitFor([&] { return server_->CallsignList->Count() == 0; }));
  Joined("M0XYZ");  // free at once
}

TEST_F(ConversationTest, AdminRoomNeedsThePassword) {
  StartServer();
  TestClient& wrong = LoggedIn(3);
  wrong.SendJoin("W1AW", "admin", "", "nope");
  auto text = wrong.NextOfType(11);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "That room is password protected. ");
  EXPECT_TRUE(wrong.WaitClosed());
  // The refused join must not keep the call sign, or the second client's join under the same one
  // would be turned away.
  EXPECT_TRUE(WaitFor([&] { return server_->CallsignList->Count() == 0; }));

  TestClient& right = LoggedIn(4);
  // Room names match regardless of case here too: "admin" and "ADMIN" are the same protected room.
  right.SendJoin("W1AW", "ADMIN", "", "TuRnStIlE");
  WaitForMemberList(right);
  EXPECT_EQ(MembersOf("ADMIN"), 1u);
}

TEST_F(ConversationTest, MovingShowsTheLeaveToTheOldRoomAndTheNewListToTheMover) {
  StartServer();
  TestClient& stay = Joined("STAY", "101");
  TestClient& mover = Joined("MOVER", "101");
  // This consumes the announcement of MOVER's own arrival, so the next members message STAY reads
  // is the leave.
  stay.NextOfType(22);  // MOVER's arrival
  mover.SendJoin("MOVER", "B", "there", "");

  auto left = stay.NextOfType(22);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Members.size(), 1u);
  // Action values seen across these tests are 0 present, 1 left, 2 started transmitting and 3
  // stopped.
  EXPECT_EQ(left->Members[0].Action, 1);
  EXPECT_EQ(left->Members[0].Callsign, "MOVER");

  auto self = mover.NextOfType(22);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Members[0].Action, 0);
  EXPECT_EQ(self->Members[0].Location, "there");
  auto list = WaitForMemberList(mover);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Callsign, "MOVER");

  ASSERT_TRUE(WaitForLog("MOVER joins room : B"));
  ASSERT_NE(LogIndex("MOVER leaves : 101"), std::string::npos);
  // The log must show the leave of the old room immediately followed by the join of the new one.
  EXPECT_EQ(LogMessageAfter("MOVER leaves : 101"), "MOVER joins room : B");
}

TEST_F(ConversationTest, SameJoinTwiceRefreshesTheEntryWithoutANewList) {
  StartServer();
  TestClient& client = Joined("TWICE", "101");
  // Rejoining the same room only refreshes the entry. The result is one members message with
  // action 0, no full list within 300 ms, and a room that still counts one.
  client.SendJoin("TWICE", "101", "QTH TWICE", "");
  auto again = client.NextOfType(22);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Members[0].Action, 0);
  EXPECT_FALSE(client.NextOfType(22, 300));
  EXPECT_EQ(MembersOf("101"), 1u);
}

TEST_F(ConversationTest, OneFloorForTwoTalkersAndAudioReachesOthersUnchanged) {
  StartServer();
  TestClient& a = Joined("TALKA");
  TestClient& b = Joined("TALKB");
  TestClient& listener = Joined("LISTEN");
  const std::string first = TestClient::AudioPayload(1);
  const std::string second = TestClient::AudioPayload(2);
  a.SendAudio(first);
  b.SendAudio(second);

  auto start = listener.NextOfType(22);
  while (start && start->Members[0].Action != 2) start = listener.NextOfType(22);
  ASSERT_TRUE(start);
  const std::string talker = start->Members[0].Callsign;
  TestClient& other = talker == "TALKA" ? b : a;
  TestClient& holder = talker == "TALKA" ? a : b;
  const std::string heard = talker == "TALKA" ? first : second;

  auto audio = listener.NextOfType(MT_AUDIO);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->Audio, heard);
  // Only one talker holds the floor, so the loser's packet is never relayed.
  EXPECT_FALSE(listener.NextOfType(MT_AUDIO, 300)) << "the second talker's packet leaked";
  // The holder never hears itself; the other member hears the holder.
  EXPECT_FALSE(holder.NextOfType(MT_AUDIO, 200));
  auto otherHears = other.NextOfType(MT_AUDIO);
  ASSERT_TRUE(otherHears);
  EXPECT_EQ(otherHears->Audio, heard);
}

TEST_F(ConversationTest, TransmittingMoverMakesTheOldRoomSeeCourtesyStopThenLeave) {
  StartServer();
  TestClient& talker = Joined("TXER");
  TestClient& listener = Joined("RXER");
  talker.SendAudio(TestClient::AudioPayload(3));
  // Waiting for the relayed audio ensures TXER holds the floor before it moves.
  ASSERT_TRUE(listener.NextOfType(MT_AUDIO));
  talker.SendJoin("TXER", "ELSEWHERE", "", "");
  // Plain Next is used so the order is checked: courtesy, then stop (action 3), then leave (action
  // 1).
  auto courtesy = listener.Next();
  ASSERT_TRUE(courtesy);
  EXPECT_EQ(courtesy->Type, MT_COURTESY);
  auto stop = listener.Next();
  ASSERT_TRUE(stop);
  ASSERT_EQ(stop->Type, MT_MEMBERS);
  EXPECT_EQ(stop->Members[0].Action, 3);
  auto left = listener.Next();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Type, MT_MEMBERS);
  EXPECT_EQ(left->Members[0].Action, 1);
  EXPECT_TRUE(WaitForLog("Was Tx-ing - resetting"));
}

TEST_F(ConversationTest, VoxHoldCountsSilenceMessages) {
  struct Case {
    int32_t voxHold;
    int silencesBeforeEnd;
  };
  // With VoxHold 500 the first ten silences are only relayed, and the eleventh is also followed by
  // the courtesy byte. With VoxHold 0 the very first silence ends the spell, because the loop
  // below sends silencesBeforeEnd - 1 relay-only silences.
  for (const Case& c : {Case{500, 11}, Case{0, 1}}) {
    TKivoxServerSettings settings;
    settings.VoxHold = c.voxHold;
    StartServer(settings);
    TestClient& talker = Joined("VOX");
    TestClient& listener = Joined("EAR");
    talker.SendAudio(TestClient::AudioPayload(4));
    ASSERT_TRUE(listener.NextOfType(MT_AUDIO));
    for (int i = 1; i < c.silencesBeforeEnd; ++i) {
      talker.SendByte(MT_SILENCE);
      auto relayed = listener.Next();
      ASSERT_TRUE(relayed);
      EXPECT_EQ(relayed->Type, MT_SILENCE) << c.voxHold << " silence " << i;
    }
    talker.SendByte(MT_SILENCE);
    ASSERT_EQ(listener.Next()->Type, MT_SILENCE);
    auto courtesy = listener.Next();
    ASSERT_TRUE(courtesy);
    EXPECT_EQ(courtesy->Type, MT_COURTESY) << c.voxHold;
    // Clients and server are torn down so that the next case starts a fresh server with its own
    // settings.
    clients_.clear();
    server_.reset();
  }
}

TEST_F(ConversationTest, EndTxWithoutTheFloorSendsNothingToTheRoom) {
  StartServer();
  TestClient& quiet = Joined("QUIET");
  TestClient& listener = Joined("HEAR");
  // QUIET never sent audio and so holds no floor: the stop is logged, but nothing reaches HEAR
  // within 300 ms.
  quiet.SendByte(MT_ENDTX);
  ASSERT_TRUE(WaitForLog("QUIET stops Tx-ing"));
  EXPECT_FALSE(listener.Next(300));
}

TEST_F(ConversationTest, MutedClientIsDroppedSilentlyAndTheExpiredMuteClearsOnTheNextPacket) {
  // A stored end is compared with the local clock plus a fixed hour; the
  // second mute ends two seconds after the login.
  const auto now = static_cast<int32_t>(time(nullptr));
  const auto soon = static_cast<int32_t>(LocalNowSeconds() - 3600 + 2);
  SeedRestrictions({Record(4242, rkMuted, now + 3600), Record(4343, rkMuted, soon)});
  StartServer();
  TestClient& muted = Joined("MUTED", "101", 4242);
  TestClient& expired = Joined("EXPIRED", "101", 4343);
  TestClient& listener = Joined("EAR");
  muted.SendAudio(TestClient::AudioPayload(5));
  // The muted member's audio is relayed to nobody.
  EXPECT_FALSE(listener.NextOfType(MT_AUDIO, 300));
  auto session = server_->CallsignList->Find("MUTED");
  ASSERT_TRUE(session);
  // A BytesIn of exactly 199 means the single audio message was still read and counted.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard guard(session->SessionLock);
    return session->BytesIn == 199;
  }));
  EXPECT_TRUE(LogHas("Client joins muted"));

  // Sleeping past the two-second window lets the second record's mute expire. The first packet
  // after expiry only clears the mute, and the one after it is relayed.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  expired.SendAudio(TestClient::AudioPayload(6));  // clears the mute, dropped itself
  EXPECT_FALSE(listener.NextOfType(MT_AUDIO, 300));
  expired.SendAudio(TestClient::AudioPayload(7));
  auto heard = listener.NextOfType(MT_AUDIO);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->Audio, TestClient::AudioPayload(7));
}

TEST_F(ConversationTest, StoredBarDropsTheClientAfterLogin) {
  // An end in the future keeps the purge at start from deleting the record.
  SeedRestrictions({Record(5151, rkBarred, static_cast<int32_t>(time(nullptr) + 86400))});
  StartServer();
  TestClient& client = NewClient();
  client.SendVersion(120);
  client.NextOfType(10);
  client.SendLogin(120, 5151);
  EXPECT_TRUE(client.WaitClosed());
  // The barred client receives no type 20 message.
  EXPECT_FALSE(client.NextOfType(20, 100));
  EXPECT_TRUE(WaitForLog("Client restricted - booting"));
}

TEST_F(ConversationTest, UnknownTypesAndJoinRoomDropTheClient) {
  StartServer();
  TestClient& unknown = NewClient();
  // Byte 25 is no known message type; the client is dropped without an answer, so nothing is
  // buffered.
  unknown.SendByte(25);
  EXPECT_TRUE(unknown.WaitClosed());
  EXPECT_EQ(unknown.Buffered(), "");
  ASSERT_TRUE(WaitForLog("Ditching client to keep server stability"));
  const size_t first = LogIndex("Message receieved of unknown type, byte - 25");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(LogMessageAfter("Message receieved of unknown type, byte - 25"),
            "Ditching client to keep server stability");

  TestClient& joinRoom = NewClient();
  // A bare MT_JOINROOM also drops the client.
  joinRoom.SendByte(MT_JOINROOM);
  EXPECT_TRUE(joinRoom.WaitClosed());
  EXPECT_TRUE(WaitForLog("MT_JOINROOM received"));

  TestClient& bye = NewClient();
  bye.SendByte(MT_BYE);
  EXPECT_TRUE(WaitForLog("MT_BYE received"));
  // Unlike the two cases above, MT_BYE is logged but leaves the connection open for at least 300
  // ms.
  EXPECT_FALSE(bye.WaitClosed(300));
}

TEST_F(ConversationTest, EveryConnectedClientGetsTheCourtesyByteAtShutdown) {
  StartServer();
  TestClient& joined = Joined("BYE1");
  TestClient& bare = NewClient();
  // Both the joined client and one that never sent anything must count as peers before shutdown,
  // so both are expected to get the byte.
  ASSERT_TRUE(WaitFor([&] { return server_->Server.PeerCount() == 2; }));
  // Destroying the server shuts it down. Each client then drains what was still queued, and its
  // final message must be MT_COURTESY.
  server_.reset();
  for (TestClient* client : {&joined, &bare}) {
    std::string rest;
    while (auto message = client->Next(2000, false)) rest.push_back(static_cast<char>(message->Type));
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), static_cast<char>(MT_COURTESY));
  }
}

TEST_F(ConversationTest, PingsStartAtTheFirstJoinAndRepliesSetThePingTime) {
  StartServer();
  TestClient& client = LoggedIn(11);
  // A client that is logged in but has not joined gets no ping within 800 ms.
  EXPECT_FALSE(client.NextOfType(MT_PING, 800)) << "pinged before joining";
  client.SendJoin("PINGME", "101", "", "");
  ASSERT_TRUE(client.NextOfType(MT_PING, 5000));
  // A bare MT_PING byte is the reply that sets PingReplyAt and PingTime; the measured round trip
  // must stay below 2000.
  client.SendByte(MT_PING);
  // The pings start before the join has registered the call sign.
  TKivoxSessionPtr session;
  ASSERT_TRUE(WaitFor([&] { return (session = server_->CallsignList->Find("PINGME")) != nullptr; }));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard guard(session->SessionLock);
    return session->PingReplyAt != 0 && session->PingTime >= 0 && session->PingTime < 2000;
  }));
}

TEST_F(ConversationTest, AudioQueuedForASlowReaderReachesItLongBeforeItsNextPing) {
  TKivoxTiming timing = FastTiming();
  timing.PingSlices = 500;  // a ping every 10 s
  StartServer({}, timing);
  TestClient& talker = Joined("LOUD");
  TestClient& slow = Joined("SLOW");
  int shrink = 1024;
  // A 1024-byte receive buffer makes SLOW's socket fill after a few packets, so most of the 150
  // packets wait in the server's queue.
  setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &shrink, sizeof shrink);
  // More than the kernel buffers between the server and SLOW hold, less than
  // the queue's bound: the tail waits in the server's queue for SLOW.
  constexpr int kPackets = 150;
  for (int i = 0; i < kPackets; ++i) talker.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i)));
  auto loud = server_->CallsignList->Find("LOUD");
  ASSERT_TRUE(loud);
  // The test waits until the server has read all 150 audio messages (199 bytes each) from LOUD
  // before SLOW starts reading.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(loud->SessionLock);
    return loud->BytesIn >= kPackets * 199;
  }));
  // Nothing more is written to SLOW, yet its queue drains as it reads.
  for (int i = 0; i < kPackets; ++i) {
    // Each packet must arrive within 3 s, in send order. That is far sooner than the 10 s ping, so
    // the ping cannot be what drains the queue.
    auto heard = slow.NextOfType(MT_AUDIO, 3000);
    ASSERT_TRUE(heard) << "packet " << i << " stayed queued";
    EXPECT_EQ(heard->Audio, TestClient::AudioPayload(static_cast<uint8_t>(i)));
  }
}

TEST_F(ConversationTest, ClientThatStopsReadingIsDroppedWhileOthersAreServed) {
  StartServer();
  TestClient& talker = Joined("LOUD");
  TestClient& deaf = Joined("DEAF");
  TestClient& listener = Joined("GOOD");
  TestClient& elsewhere = Joined("AWAY", "OTHER");
  int shrink = 1024;
  setsockopt(deaf.Fd(), SOL_SOCKET, SO_RCVBUF, &shrink, sizeof shrink);
  // Answering pings keeps GOOD and AWAY connected while room 101 is flooded.
  listener.SetAutoAnswerPings(true);
  elsewhere.SetAutoAnswerPings(true);
  // Enough audio to fill every buffer between the server and DEAF.
  for (int i = 0; i < 2000 && MembersOf("101") == 3; ++i) {
    talker.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i)));
    listener.Next(50, true);
  }
  EXPECT_TRUE(WaitFor([&] { return MembersOf("101") == 2; }, 10000)) << "DEAF was not dropped";
  talker.SendAudio(TestClient::AudioPayload(9));
  std::optional<ServerMessage> heard;
  // Older queued audio is skipped until the final marker packet. Receiving that packet shows the
  // room kept relaying after DEAF was dropped.
  while ((heard = listener.NextOfType(MT_AUDIO, 2000)) && heard->Audio != TestClient::AudioPayload(9)) {
  }
  EXPECT_TRUE(heard) << "the room stopped serving";
  elsewhere.SendJoin("AWAY", "OTHER", "", "");
  // A join in another room still gets its members reply, so the stuck client blocked no other room
  // either.
  EXPECT_TRUE(elsewhere.NextOfType(22, 5000)) << "another room stopped serving";
}

}  // namespace

namespace {

TEST_F(ConversationTest, MemberRefusedIntoTheAdminRoomLeavesItsOldRoom) {
  StartServer();
  TestClient& stay = Joined("STAYER", "B");
  TestClient& mover = Joined("HOPEFUL", "B");
  stay.NextOfType(MT_MEMBERS);  // HOPEFUL's arrival
  // The join names a room whose password is wrong. The refusal must still take HOPEFUL out of B,
  // which STAYER sees as a leave.
  mover.SendJoin("HOPEFUL", "ADMIN", "", "guess");
  auto text = mover.NextOfType(MT_TEXT);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "That room is password protected. ");
  EXPECT_TRUE(mover.WaitClosed());
  auto left = stay.NextOfType(MT_MEMBERS);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Members[0].Action, 1);
  EXPECT_EQ(left->Members[0].Callsign, "HOPEFUL");
  EXPECT_TRUE(WaitFor([&] { return MembersOf("B") == 1; }));
}

}  // namespace

namespace {

// A member whose connection has gone but whose session has not ended yet
// stays a relay target for a moment; what is not written to it is no
// traffic of its.
TEST_F(ConversationTest, BytesOutCountsNoRelayedPacketThatWasNotWritten) {
  StartServer();
  TestClient& talker = Joined("TALK1", "LOBBY");
  TestClient& listener = Joined("HEAR1", "LOBBY");
  Joined("GONE1", "LOBBY");
  const TKivoxSessionPtr gone = server_->CallsignList->Find("GONE1");
  const TKivoxSessionPtr hear = server_->CallsignList->Find("HEAR1");
  ASSERT_TRUE(gone && hear);
  {
    // Held, so that the gone member's own thread cannot end its session and
    // take it out of the room while the relays run.
    std::lock_guard hold(gone->SessionLock);
    // Disconnecting while the lock is held keeps GONE1 in LOBBY as a relay target whose writes
    // cannot succeed.
    gone->Connection->Disconnect();
    for (int i = 0; i < 5; ++i) {
      talker.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i)));
      ASSERT_TRUE(listener.NextOfType(MT_AUDIO));
    }
    // The count follows the write the listener has already read.
    EXPECT_TRUE(WaitFor([&] { return hear->BytesOut.load() == 5 * 199; }))
        << hear->BytesOut.load();
    // None of the five relays was written to the disconnected member, so its BytesOut stays zero.
    EXPECT_EQ(gone->BytesOut.load(), 0);
  }
}

}  // namespace
