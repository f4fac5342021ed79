/*
 * Drives a running server through test clients to check the admin side: the password login, the
 * user list sent at once and then repeatedly, and the restriction commands along with who may send
 * them. AdminLogin sends an optional version and then the admin request. InfoFor builds the client
 * info that add and remove commands carry. Each effect is checked on the target's session state,
 * on its connection and in the server log. Whether an admin gets a restriction list after a change
 * depends on the version it announced.
 */
#include "protocol/MessageTypes.h"
#include "tests/server/ServerFixture.h"

namespace {

using AdminTest = ServerFixture;

// A version of 0 sends none. Otherwise its reply is read off first, so the next message a test
// reads is the admin list. The fixture argument is unused.
TestClient& AdminLogin(ServerFixture* fixture, TestClient& client, int32_t version = 0) {
  (void)fixture;
  if (version != 0) {
    client.SendVersion(version);
    client.NextOfType(MT_VERSION);
  }
  // The password is matched with its case; the lower-case form is refused in
  // WrongPasswordOrOtherCaseIsRefused.
  client.SendAdminRequest("TuRnStIlE");
  return client;
}

// Location and room are fixed filler. Callsign, client ID, kind and expiry are what the
// restriction commands act on.
TestClientInfo InfoFor(const std::string& callsign, int32_t clientId, int32_t kind, int32_t expiry) {
  TestClientInfo info;
  info.ClientID = clientId;
  info.Kind = kind;
  info.Expiry = expiry;
  info.Callsign = callsign;
  info.Location = "somewhere";
  info.RoomName = "101";
  return info;
}

TEST_F(AdminTest, AdminGetsTheUserListAtOnceAndThenPeriodically) {
  StartServer();
  Joined("USER1", "LOBBY");
  TestClient& admin = NewClient();
  AdminLogin(this, admin);
  auto first = admin.NextOfType(MT_ADMINLIST, 5000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Admins.size(), 1u);
  EXPECT_EQ(first->Admins[0].Callsign, "USER1");
  EXPECT_EQ(first->Admins[0].RoomName, "LOBBY");
  EXPECT_EQ(first->Admins[0].ClientVersion, 120);
  // A second list within 5 s, with no request sent, shows that the list repeats on its own.
  EXPECT_TRUE(admin.NextOfType(MT_ADMINLIST, 5000)) << "no periodic list";
  EXPECT_TRUE(LogHas("MT_ADMINREQUEST"));
  EXPECT_TRUE(LogHas("Succesful Admin login"));
  // An admin session answers no pings, so none are sent to it.
  EXPECT_FALSE(admin.NextOfType(MT_PING, 1000)) << "admins are not pinged";
}

TEST_F(AdminTest, TwoAdminsReceiveIdenticalBytes) {
  StartServer();
  Joined("USER1");
  TestClient& a = NewClient();
  AdminLogin(this, a);
  a.NextOfType(MT_ADMINLIST);
  TestClient& b = NewClient();
  AdminLogin(this, b);
  // B's first list and A's second go out at the same moment, so both must be the same bytes. So
  // must the next periodic pair.
  auto bFirst = b.NextOfType(MT_ADMINLIST);
  auto aSecond = a.NextOfType(MT_ADMINLIST);
  ASSERT_TRUE(bFirst && aSecond);
  EXPECT_EQ(bFirst->Raw, aSecond->Raw);
  auto aNext = a.NextOfType(MT_ADMINLIST, 5000);
  auto bNext = b.NextOfType(MT_ADMINLIST, 5000);
  ASSERT_TRUE(aNext && bNext);
  EXPECT_EQ(aNext->Raw, bNext->Raw);
}

TEST_F(AdminTest, WrongPasswordOrOtherCaseIsRefused) {
  StartServer();
  // Both a wrong word and the right word in other case close the connection without any list.
  for (const char* password : {"wrong", "turnstile"}) {
    TestClient& client = NewClient();
    client.SendAdminRequest(password);
    EXPECT_TRUE(client.WaitClosed()) << password;
    EXPECT_FALSE(client.NextOfType(MT_ADMINLIST, 100));
  }
  EXPECT_TRUE(WaitForLog("Incorrect Admin password"));
}

TEST_F(AdminTest, NonAdminRestrictionCommandsAreDroppedAndChangeNothing) {
  StartServer();
  Joined("VICTIM");
  // Each command comes from its own joined client. A non-admin sending it is disconnected before
  // anything is applied.
  for (uint8_t command : {MT_ADDRESTRICTION, MT_REMOVERESTRICTIONS, MT_GETRESTRICTIONS}) {
    TestClient& intruder = Joined("BAD" + std::to_string(command));
    std::string message(1, static_cast<char>(command));
    // MT_GETRESTRICTIONS has no body; the other two carry a client info naming VICTIM.
    if (command != MT_GETRESTRICTIONS)
      message += TestClient::EncodeClientInfo(InfoFor("VICTIM", 1, rkBarred, 0));
    intruder.Send(message);
    EXPECT_TRUE(intruder.WaitClosed()) << int(command);
    EXPECT_FALSE(intruder.NextOfType(MT_LISTRESTRICTIONS, 100));
  }
  // The store may be missing or empty, but it must not hold a record.
  EXPECT_FALSE(std::filesystem::exists("restrictions.kivox") &&
               std::filesystem::file_size("restrictions.kivox") > 0);
  auto victim = server_->CallsignList->Find("VICTIM");
  ASSERT_TRUE(victim);
  // The session's state is read under its own lock; the victim must still be in its room.
  std::lock_guard guard(victim->SessionLock);
  EXPECT_EQ(victim->State, ssInRoom);
}

TEST_F(AdminTest, TimedBarRemovesAConnectedClientAndBarsItsNextLogin) {
  StartServer();
  TestClient& target = Joined("TARGET", "101", 6161);
  TestClient& admin = NewClient();
  AdminLogin(this, admin);
  admin.NextOfType(MT_ADMINLIST);
  // One day ahead, so the bar is still running when the same client logs in again below.
  const auto later = static_cast<int32_t>(time(nullptr) + 86400);
  admin.SendAddRestriction(InfoFor("TARGET", 6161, rkBarredUntil, later));
  // The reply to the change is awaited so that the bar is known to be applied before the target
  // acts.
  auto list = admin.NextOfType(MT_LISTRESTRICTIONS);  // admin announced no version: below 9000
  ASSERT_TRUE(list);
  // The client is dropped before its next message is read.
  target.SendByte(MT_PING);
  target.SendByte(MT_PING);
  // The room empties once the barred session is dropped.
  EXPECT_TRUE(WaitFor([&] { return MembersOf("101") == 0; }, 10000));
  EXPECT_TRUE(target.WaitClosed(10000));

  TestClient& again = NewClient();
  again.SendVersion(120);
  again.NextOfType(MT_VERSION);
  // The new login carries only client ID 6161 with no call sign, and it is still refused.
  again.SendLogin(120, 6161);
  EXPECT_TRUE(again.WaitClosed());
  EXPECT_TRUE(WaitForLog("Client restricted - booting"));
}

TEST_F(AdminTest, MuteEndsATalkersTransmissionAndRemovalLiftsIt) {
  StartServer();
  TestClient& talker = Joined("TALKER", "101", 7171);
  TestClient& listener = Joined("LISTENER");
  talker.SendAudio(TestClient::AudioPayload(1));
  ASSERT_TRUE(listener.NextOfType(MT_AUDIO));
  TestClient& admin = NewClient();
  AdminLogin(this, admin, 9000);
  admin.NextOfType(MT_ADMINLIST);
  admin.SendAddRestriction(InfoFor("TALKER", 7171, rkMuted, static_cast<int32_t>(time(nullptr) + 86400)));
  EXPECT_FALSE(admin.NextOfType(MT_LISTRESTRICTIONS, 300)) << "version 9000 gets no automatic list";
  // The mute reaches the session on the server's own thread, so the flag is polled under the
  // session lock.
  ASSERT_TRUE(WaitFor([&] {
    auto s = server_->CallsignList->Find("TALKER");
    std::lock_guard guard(s->SessionLock);
    return s->Muted;
  }));
  // Audio from a muted talker ends its transmission: the listener gets a courtesy message and no
  // audio.
  talker.SendAudio(TestClient::AudioPayload(2));
  EXPECT_TRUE(WaitForLog("Muted and Tx-ing - dropping PTT"));
  auto courtesy = listener.NextOfType(MT_COURTESY);
  EXPECT_TRUE(courtesy);
  EXPECT_FALSE(listener.NextOfType(MT_AUDIO, 300));

  // Kind and expiry are left at 0. Removal names the client by call sign and ID.
  admin.SendRemoveRestrictions(InfoFor("TALKER", 7171, 0, 0));
  // Once Muted is clear, the next audio must reach the listener unchanged.
  ASSERT_TRUE(WaitFor([&] {
    auto s = server_->CallsignList->Find("TALKER");
    std::lock_guard guard(s->SessionLock);
    return !s->Muted;
  }));
  talker.SendAudio(TestClient::AudioPayload(3));
  auto heard = listener.NextOfType(MT_AUDIO);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->Audio, TestClient::AudioPayload(3));
}

TEST_F(AdminTest, RemovalDoesNotUndoABarAlreadyApplied) {
  StartServer();
  TestClient& target = Joined("BARRED", "101", 8181);
  TestClient& admin = NewClient();
  AdminLogin(this, admin, 9000);
  admin.NextOfType(MT_ADMINLIST);
  // The removal follows at once, yet a bar already applied to the session still drops the target
  // on its next read.
  admin.SendAddRestriction(InfoFor("BARRED", 8181, rkBarred, 0));
  admin.SendRemoveRestrictions(InfoFor("BARRED", 8181, 0, 0));
  EXPECT_TRUE(WaitForLog("MT_REMOVERESTRICTIONS received"));
  target.SendByte(MT_PING);
  target.SendByte(MT_PING);
  EXPECT_TRUE(target.WaitClosed(10000));
}

TEST_F(AdminTest, RestrictionListShowsConnectedClientsFirstThenStoredRecords) {
  // The purge at start drops records whose end has passed, whatever their kind.
  const auto later = static_cast<int32_t>(time(nullptr) + 86400);
  // Both seeded records end a day ahead, so the purge at start keeps them.
  SeedRestrictions({Record(1, rkBarred, later, "STORED1"), Record(2, rkMuted, later, "STORED2")});
  StartServer();
  Joined("ONLINE", "LOBBY", 3131);
  TestClient& admin = NewClient();
  AdminLogin(this, admin);
  admin.NextOfType(MT_ADMINLIST);
  admin.SendByte(MT_GETRESTRICTIONS);
  auto list = admin.NextOfType(MT_LISTRESTRICTIONS);
  ASSERT_TRUE(list);
  // One connected client and two stored records make three. The connected one comes first, with
  // loopback 127.x.x.1, kind 0 and its room; the stored ones follow in seeded order.
  ASSERT_EQ(list->Infos.size(), 3u);
  EXPECT_EQ(list->Infos[0].Callsign, "ONLINE");
  EXPECT_EQ(list->Infos[0].ClientID, 3131);
  EXPECT_EQ(list->Infos[0].Address[0], 127);
  EXPECT_EQ(list->Infos[0].Address[3], 1);
  EXPECT_EQ(list->Infos[0].Kind, 0);
  EXPECT_EQ(list->Infos[0].RoomName, "LOBBY");
  EXPECT_EQ(list->Infos[1].Callsign, "STORED1");
  EXPECT_EQ(list->Infos[2].Callsign, "STORED2");
}

}  // namespace
