#include "protocol/MessageTypes.h"
#include "tests/server/ServerFixture.h"

namespace {

// How the session that must not stay behind came to be in its room.
enum class Entry { JoinThenAdminLogin, AdminLoginThenJoin, EmptyCallsign };
// How its connection ends.
enum class Ending { ClientCloses, ServerDrops };

struct GhostCase {
  const char* Name;
  Entry How;
  Ending End;
  const char* Room;
};

std::ostream& operator<<(std::ostream& out, const GhostCase& c) { return out << c.Name; }

class GhostMember : public ServerFixture, public ::testing::WithParamInterface<GhostCase> {
 protected:
  static constexpr const char* Password = "TuRnStIlE";

  // The session under test: in the room, holding its floor.
  TestClient& Ghost(const GhostCase& c, const std::string& callsign) {
    TestClient& ghost = NewClient();
    if (c.How == Entry::AdminLoginThenJoin) {
      EXPECT_TRUE(ghost.SendAdminRequest(Password));
      EXPECT_TRUE(ghost.NextOfType(MT_ADMINLIST));
    }
    EXPECT_TRUE(ghost.SendVersion(120));
    EXPECT_TRUE(ghost.NextOfType(MT_VERSION));
    EXPECT_TRUE(ghost.SendLogin(120, 9001));
    EXPECT_TRUE(ghost.NextOfType(MT_ROOMNAMES));
    EXPECT_TRUE(ghost.SendJoin(callsign, c.Room, "QTH ghost", ""));
    WaitForMemberList(ghost);
    if (c.How == Entry::JoinThenAdminLogin) {
      EXPECT_TRUE(ghost.SendAdminRequest(Password));
      EXPECT_TRUE(ghost.NextOfType(MT_ADMINLIST));
    }
    return ghost;
  }

  // Messages up to the member update that says `callsign` left.
  static std::vector<ServerMessage> UntilLeft(TestClient& client, const std::string& callsign) {
    std::vector<ServerMessage> seen;
    while (auto message = client.Next(5000)) {
      seen.push_back(*message);
      if (message->Type == MT_MEMBERS && message->Members.size() == 1 &&
          message->Members[0].Action == maLeft && message->Members[0].Callsign == callsign) {
        break;
      }
    }
    return seen;
  }
};

TEST_P(GhostMember, IsTakenOutOfItsRoomFloorAndListsWhenItsConnectionEnds) {
  const GhostCase c = GetParam();
  const std::string callsign = c.How == Entry::EmptyCallsign ? "" : "GHOST1";
  StartServer();
  TestClient& watcher = Joined("WATCH1", c.Room);
  TestClient& ghost = Ghost(c, callsign);
  ghost.SendAudio(TestClient::AudioPayload(7));
  ASSERT_TRUE(watcher.NextOfType(MT_AUDIO)) << "the ghost never held the floor";

  if (c.End == Ending::ClientCloses) {
    ghost.Close();
  } else {
    ghost.SendByte(99);  // an unknown type: the server drops the connection
    ASSERT_TRUE(ghost.WaitClosed());
  }

  // The remaining member hears the floor freed, then the leave, by the call
  // sign it was told at the join.
  const auto seen = UntilLeft(watcher, callsign);
  ASSERT_GE(seen.size(), 3u);
  const auto& stop = seen[seen.size() - 2];
  EXPECT_EQ(seen[seen.size() - 3].Type, MT_COURTESY);
  ASSERT_EQ(stop.Type, MT_MEMBERS);
  EXPECT_EQ(stop.Members[0].Action, maStopTx);
  ASSERT_EQ(seen.back().Type, MT_MEMBERS) << "no leave for the ghost";
  EXPECT_EQ(seen.back().Members[0].Action, maLeft);
  EXPECT_EQ(seen.back().Members[0].Callsign, callsign);

  // Its call sign is free again, a newcomer does not see it listed, and the
  // floor can be taken.
  TestClient& newcomer = LoggedIn(9002);
  ASSERT_TRUE(newcomer.SendJoin(callsign, c.Room, "QTH new", ""));
  const auto list = WaitForMemberList(newcomer);
  ASSERT_EQ(list.size(), 2u) << "the ghost is still listed, or the call sign is still taken";
  EXPECT_EQ(list[0].Callsign, "WATCH1");
  newcomer.SendAudio(TestClient::AudioPayload(8));
  const auto heard = watcher.NextOfType(MT_AUDIO);
  ASSERT_TRUE(heard) << "the floor stayed taken";
  EXPECT_EQ(heard->Audio, TestClient::AudioPayload(8));

  // Administrators see only the two members, and only the new admin is listed.
  TestClient& admin = NewClient();
  admin.SendAdminRequest(Password);
  const auto users = admin.NextOfType(MT_ADMINLIST);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->Admins.size(), 2u);
  EXPECT_EQ(users->Admins[0].Callsign, "WATCH1");
  EXPECT_EQ(users->Admins[1].Callsign, callsign);
  EXPECT_EQ(server_->AdminList->AdminCount(), 1u);
  EXPECT_EQ(server_->CallsignList->Count(), 2u);

  // A dynamic room goes with its last member.
  watcher.Close();
  newcomer.Close();
  if (std::string(c.Room) != "LOBBY") {
    EXPECT_TRUE(WaitFor([&] { return server_->RoomList->IndexOf(c.Room) == -1; }));
  } else {
    EXPECT_TRUE(WaitFor([&] { return MembersOf(c.Room) == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GhostMember,
    ::testing::Values(
        GhostCase{"JoinThenAdminLoginClientCloses", Entry::JoinThenAdminLogin, Ending::ClientCloses, "GHOSTS"},
        GhostCase{"JoinThenAdminLoginServerDrops", Entry::JoinThenAdminLogin, Ending::ServerDrops, "GHOSTS"},
        GhostCase{"AdminLoginThenJoinClientCloses", Entry::AdminLoginThenJoin, Ending::ClientCloses, "GHOSTS"},
        GhostCase{"AdminLoginThenJoinServerDrops", Entry::AdminLoginThenJoin, Ending::ServerDrops, "LOBBY"},
        GhostCase{"EmptyCallsignClientCloses", Entry::EmptyCallsign, Ending::ClientCloses, "LOBBY"},
        GhostCase{"EmptyCallsignServerDrops", Entry::EmptyCallsign, Ending::ServerDrops, "GHOSTS"}),
    [](const ::testing::TestParamInfo<GhostCase>& info) { return std::string(info.param.Name); });

}  // namespace
