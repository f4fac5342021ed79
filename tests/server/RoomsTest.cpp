/*
 * Tests rooms and the room list. Rooms made by a join go away when they are empty, while the
 * static rooms read from "xroomlist.txt" stay. Other tests cover the room log's layout and reset,
 * member announcements, taking the floor under contention, and the layout and order of the admin
 * user list. Most tests start a real server through the fixture, then reach into server_->RoomList
 * and CallsignList to call room methods directly or change session state under its SessionLock.
 * The two room-log tests build a TKivoxRoomList of their own without any server.
 */
#include <cstring>

#include "protocol/MessageTypes.h"
#include "server/KivoxRoomList.h"
#include "tests/server/ServerFixture.h"

namespace {

using RoomsTest = ServerFixture;

std::vector<std::string> RoomNamesSeenAtLogin(ServerFixture* fixture, TestClient& client) {
  (void)fixture;
  client.SendVersion(120);
  client.NextOfType(MT_VERSION);
  client.SendLogin(120, 55);
  auto names = client.NextOfType(MT_ROOMNAMES);
  return names ? names->RoomNames : std::vector<std::string>{"<none>"};
}

TEST_F(RoomsTest, RoomsComeAndGoWithTheirMembersButStaticRoomsStay) {
  StartServer();
  {
    TestClient& guest = Joined("GUEST", "NEWROOM");
    TestClient& lobby = Joined("LOBBYIST", "LOBBY");
    EXPECT_EQ(RoomNamesSeenAtLogin(this, NewClient()),
              (std::vector<std::string>{"101", "LOBBY", "NEWROOM"}));
    guest.Close();
    lobby.Close();
  }
  // Closing is asynchronous, so the test waits until only the two static rooms are left. NEWROOM
  // was deleted and LOBBY was kept.
  ASSERT_TRUE(WaitFor([&] { return server_->RoomList->Count() == 2; }));
  EXPECT_EQ(RoomNamesSeenAtLogin(this, NewClient()), (std::vector<std::string>{"101", "LOBBY"}));
  const auto log = Lines("xrooms.txt");
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("Room Logfile reset ", 0), 0u);
  bool deleted = false;
  for (const auto& line : log) {
    if (line.rfind("Deleting Room NEWROOM", 0) == 0) deleted = true;
    EXPECT_EQ(line.rfind("Deleting Room LOBBY", 0), std::string::npos);
  }
  EXPECT_TRUE(deleted);
  // NEWROOM was the third room, so it got index 2, and its log line starts with that index padded
  // with spaces.
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& l) { return l.rfind("2    ", 0) == 0; }),
            log.end()) << "no index line for the third room";
}

// Only the lower-case static "admin" is listed. The room added as "ADMIN" after the start is left
// out.
TEST_F(RoomsTest, AdminRoomIsNeverListedButOtherCasesAre) {
  std::ofstream("xroomlist.txt") << "admin\n";
  StartServer();
  server_->RoomList->AddRoom("ADMIN");
  EXPECT_EQ(RoomNamesSeenAtLogin(this, NewClient()), (std::vector<std::string>{"admin"}));
}

// The fixture's file holds a "#" comment line, 101, LOBBY and the eleven-character ELEVENCHARS;
// only the two short names become rooms.
TEST_F(RoomsTest, StaticRoomFileSkipsCommentsAndLongNames) {
  StartServer();
  EXPECT_EQ(server_->RoomList->Names(), (std::vector<std::string>{"101", "LOBBY"}));
  EXPECT_TRUE(LogHas("Adding Room : LOBBY"));
  EXPECT_FALSE(LogHas("Adding Room : ELEVENCHARS"));
  EXPECT_FALSE(LogHas("Adding Room : #"));
}

TEST_F(RoomsTest, RoomLogIsEmptiedAfter250LinesAndKeeps45Columns) {
  TKivoxRoomList rooms("rooms.log");
  rooms.LogRoomEvent("short");
  auto lines = Lines("rooms.log");
  ASSERT_EQ(lines.size(), 2u);
  // The first event comes after the reset line. "short" is padded with 40 spaces to 45 columns,
  // and four more spaces follow.
  EXPECT_EQ(lines[1].substr(0, 49), std::string("short") + std::string(40, ' ') + "    ");
  for (int i = 2; i <= 251; ++i) rooms.LogRoomEvent(std::string(50, 'x'));
  // With the reset line, the 251st event makes 252 lines, and that empties the file. The next test
  // shows those lines moved to "rooms.log.1".
  EXPECT_EQ(std::filesystem::file_size("rooms.log"), 0u);
  rooms.LogRoomEvent("next");
  lines = Lines("rooms.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("next", 0), 0u);
}

TEST_F(RoomsTest, RoomLogResetMovesItsLinesToTheHistoryFile) {
  TKivoxRoomList rooms("rooms.log");
  for (int i = 1; i <= 251; ++i) rooms.LogRoomEvent("event " + std::to_string(i));
  const auto history = Lines("rooms.log.1");
  ASSERT_EQ(history.size(), 252u);
  EXPECT_EQ(history[0].rfind("Room Logfile reset ", 0), 0u);
  EXPECT_EQ(history[1].rfind("event 1 ", 0), 0u);
  EXPECT_EQ(history[251].rfind("event 251 ", 0), 0u);
  rooms.LogRoomEvent("next");
  const auto lines = Lines("rooms.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("next", 0), 0u);
}

TEST_F(RoomsTest, ReAddingAMemberAnnouncesItAgainAndDisconnectedMembersGetNothing) {
  StartServer();
  TestClient& a = Joined("AAA", "QUIET");
  TestClient& b = Joined("BBB", "QUIET");
  // Consumes BBB's arrival so that the next member message read is the re-announcement of AAA.
  a.NextOfType(MT_MEMBERS);  // BBB's arrival
  auto sessionA = server_->CallsignList->Find("AAA");
  auto sessionB = server_->CallsignList->Find("BBB");
  auto room = sessionA->Room;
  // AAA is already a member, so AddMember returns -1, but it still sends an action-0 entry for AAA
  // to every member.
  EXPECT_EQ(room->AddMember(sessionA), -1);
  for (TestClient* client : {&a, &b}) {
    auto again = client->NextOfType(MT_MEMBERS);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Members[0].Action, 0);
    EXPECT_EQ(again->Members[0].Callsign, "AAA");
  }
  sessionB->Connection->Disconnect();
  // After BBB's connection is cut, ending AAA's transmission sends the courtesy byte to AAA but
  // nothing to BBB within 200 ms.
  room->EndTx(sessionA);
  // BBB's own thread may announce its leave first.
  EXPECT_TRUE(a.NextOfType(MT_COURTESY));
  EXPECT_FALSE(b.NextOfType(MT_COURTESY, 200));
}

TEST_F(RoomsTest, SimultaneousFirstPacketsGiveExactlyOneFloor) {
  StartServer();
  std::vector<TestClient*> talkers;
  for (int i = 0; i < 6; ++i) talkers.push_back(&Joined("T" + std::to_string(i), "RACE"));
  auto room = server_->CallsignList->Find("T0")->Room;
  std::vector<TKivoxSessionPtr> sessions;
  for (int i = 0; i < 6; ++i) sessions.push_back(server_->CallsignList->Find("T" + std::to_string(i)));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (auto& session : sessions) {
    // Each thread holds its own copy of a session pointer and shares the room. Exactly one
    // TryStartTx may win, and the floor stays taken afterwards.
    threads.emplace_back([&, session] { winners += room->TryStartTx(session) ? 1 : 0; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(room->FloorFree());
}

// The admin user list as the refresh builds it.
std::vector<uint8_t> BuildAdminList(TKivox& server) {
  // A fresh list is filled by the refresh, and its cached bytes are what would be sent.
  TKivoxAdminList admins;
  server.CallsignList->RefreshAdminCache(admins);
  return admins.Cache();
}

TEST_F(RoomsTest, AdminListOfNobodyIsFiveBytes) {
  StartServer();
  // One leading byte, then a four-byte count of zero; the later test reads that count at offset 1.
  EXPECT_EQ(BuildAdminList(*server_), (std::vector<uint8_t>{15, 0, 0, 0, 0}));
}

// The expected order is a, B, B, C. A byte-wise sort would put "a" (97) after "C" (67), and FIRSTB
// precedes SECONDB because it joined first.
TEST_F(RoomsTest, AdminListIsOrderedByRoomIgnoringCaseAndStableWithinARoom) {
  StartServer();
  Joined("FIRSTB", "B");
  Joined("ONLYA", "a");
  Joined("ONLYC", "C");
  Joined("SECONDB", "B");
  // Room names are upper-cased at the join; give one a lower-case name as a
  // later client might have asked for it.
  {
    auto session = server_->CallsignList->Find("ONLYA");
    std::lock_guard guard(session->SessionLock);
    session->RoomName = "a";
  }
  const auto bytes = BuildAdminList(*server_);
  const std::string raw(bytes.begin(), bytes.end());
  std::vector<size_t> at;
  // Each call sign must appear, and each must come strictly after the one before it.
  for (const char* call : {"ONLYA", "FIRSTB", "SECONDB", "ONLYC"}) at.push_back(raw.find(call));
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos);
    EXPECT_LT(at[i], at[i + 1]);
  }
}

TEST_F(RoomsTest, AdminListResetsCountersPastAMillionAndHasNoUserCap) {
  // Silent clients must outlive the joins of all the others.
  TKivoxTiming timing = FastTiming();
  // The long read time-out and slower pings keep silent early clients connected while the 300
  // joins run.
  timing.ReadTimeoutMs = 120000;
  timing.PingSliceMs = 1000;
  StartServer({}, timing);
  for (int i = 0; i < 300; ++i) Joined("U" + std::to_string(i), "R" + std::to_string(i % 7));
  auto session = server_->CallsignList->Find("U0");
  {
    std::lock_guard guard(session->SessionLock);
    session->BytesIn = 1000001;
    session->BytesOut = 1000000;
  }
  const auto bytes = BuildAdminList(*server_);
  ASSERT_GE(bytes.size(), 5u);
  int32_t count;
  std::memcpy(&count, bytes.data() + 1, 4);
  // All 300 users are counted, so there is no cap.
  EXPECT_EQ(count, 300);
  std::lock_guard guard(session->SessionLock);
  // BytesIn at 1000001 is past a million and is reset to 0, while BytesOut at exactly 1000000 is
  // kept.
  EXPECT_EQ(session->BytesIn, 0);
  EXPECT_EQ(session->BytesOut, 1000000);
}

}  // namespace
