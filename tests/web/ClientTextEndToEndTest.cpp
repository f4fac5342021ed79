// What clients choose (call signs, locations, room names) and how long they
// hold the floor, against the real kivoxd binary: none of it takes the daemon
// down, writes the operators' logs for them, or leaves a ghost behind.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/web/PlaneTestSupport.h"
#include "tests/web/DatabaseRows.h"

namespace {

DaemonOptions WithLines(uint16_t http, const std::vector<std::string>& lines) {
  DaemonOptions options = PlaneOptions(http);
  options.ConfLines.insert(options.ConfLines.end(), lines.begin(), lines.end());
  return options;
}

// Version, login and a first join; true when the member list came back.
bool JoinAs(TestClient& client, uint16_t port, const std::string& callsign,
            const std::string& room, const std::string& location, int32_t clientId) {
  if (!client.Connect(port)) return false;
  client.SetAutoAnswerPings(true);
  client.SendVersion(120);
  if (!client.NextOfType(MT_VERSION)) return false;
  client.SendLogin(120, clientId);
  if (!client.NextOfType(MT_ROOMNAMES)) return false;
  client.SendJoin(callsign, room, location, "");
  return client.NextOfType(MT_MEMBERS, 5000).has_value();
}

// Reads until a single-entry member update with this action and call sign;
// pings are answered meanwhile.
bool HearsAction(TestClient& client, int32_t action, const std::string& callsign,
                 int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto message = client.Next(50);
    if (message && message->Type == MT_MEMBERS && message->Members.size() == 1 &&
        message->Members[0].Action == action && message->Members[0].Callsign == callsign)
      return true;
    if (!message && !client.Connected()) return false;
  }
  return false;
}

// Every line of the text that starts with prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

TEST(ClientTextEndToEnd, CallsignOfThirtyThousandBytesIsRefusedByTheRulesAndTheDaemonServesOn) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(
      WithLines(http, {"AllowCallsigns=[A-Z0-9/]+", "DenyCallsigns=N0CALL|.*TEST.*"}));
  ASSERT_TRUE(daemon.Start());
  const struct {
    std::string Callsign;
    bool Joins;
  } cases[] = {
      {std::string(30000, 'A'), false},
      {"G4" + std::string(29990, 'T') + "TEST", false},
      {std::string(257, 'G'), false},  // past the bound: refused unseen
      {std::string(256, 'G'), true},   // within it: the rules decide as ever
      {std::string(252, 'G') + "TEST", false},
      {"G4ABC", true},
  };
  int32_t id = 300;
  for (const auto& c : cases) {
    TestClient client;
    EXPECT_EQ(JoinAs(client, daemon.Port(), c.Callsign, "LOBBY", "", ++id), c.Joins)
        << c.Callsign.size() << " bytes";
    ASSERT_TRUE(daemon.Alive()) << "after " << c.Callsign.size() << " bytes: " << daemon.StartErr();
  }
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "refused: call sign too long for the call-sign rules"));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "G4ABC joins room : LOBBY"));
}

TEST(ClientTextEndToEnd, ClientTextCannotForgeALineOfTheLogTheJournalOrTheRoomLog) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(WithLines(http, {}));
  ASSERT_TRUE(daemon.Start());
  const std::string forged = "Admin lockout: 192.0.2.99 after 5 wrong passwords (admin request)";
  const struct {
    std::string Callsign, Room, Location;
  } cases[] = {
      {"G4ABC\n" + forged, "FORGE1", "QTH"},
      {"G4ABD\r\n" + forged + "\n", "FORGE2", "QTH"},
      {forged, "FORGE3", "QTH"},  // no line feed: a whole line led by client text
      {"G4ABE\x1b[2J\x7f", "FORGE4\n" + forged, "QTH\n" + forged},
  };
  int32_t id = 400;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<TestClient>());
    EXPECT_TRUE(JoinAs(*clients.back(), daemon.Port(), c.Callsign, c.Room, c.Location, ++id));
    clients.back()->SendAudio(TestClient::AudioPayload(1));
    clients.back()->SendByte(MT_ENDTX);
  }
  // An honest member's lines keep every byte.
  TestClient honest;
  ASSERT_TRUE(JoinAs(honest, daemon.Port(), "G4XYZ", "LOBBY", "Bristol", ++id));
  honest.SendAudio(TestClient::AudioPayload(2));
  honest.SendByte(MT_ENDTX);
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", " G4XYZ stops Tx-ing"));
  for (auto& client : clients) client->Close();
  EXPECT_TRUE(daemon.WaitForLine("xrooms.txt", "Deleting Room FORGE4\\nADMIN LOCKOUT: 192"));

  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "'G4ABC\\n" + forged + "' joins room : FORGE1"));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "'G4ABD\\r\\n" + forged + "\\n' joins room : FORGE2"));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "'" + forged + "' joins room : FORGE3"));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "G4ABE\\x1b[2J\\x7f joins room : FORGE4\\nADMIN LOCKOUT: 192"));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "G4XYZ joins room : LOBBY"));
  const std::string log = daemon.ReadFile("xlog.txt");
  const std::string journal = daemon.StartErr();
  const std::string rooms = daemon.ReadFile("xrooms.txt");
  for (const std::string* text : {&log, &journal, &rooms}) {
    EXPECT_EQ(LinesStartingWith(*text, "Admin lockout"), std::vector<std::string>{});
    EXPECT_EQ(LinesStartingWith(*text, "<4>Admin lockout"), std::vector<std::string>{});
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
    EXPECT_EQ(text->find('\r'), std::string::npos);
  }
  // The journal copy carries the same escaped line.
  EXPECT_NE(journal.find("'G4ABC\\n" + forged + "' joins room : FORGE1"), std::string::npos);
  for (const char* line : {"G4XYZ joins room : LOBBY", "G4XYZ is Tx-ing", "G4XYZ ENDTX"})
    EXPECT_EQ(LinesStartingWith(log, line).size(), 1u) << line;
}

// The holder sends one packet and then only answers pings: no more audio
// arrives to notice the time, yet the floor is freed.
TEST(ClientTextEndToEnd, HolderThatOnlyAnswersPingsLosesTheFloorAtTalkTimeout) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(WithLines(http, {"TalkTimeout=1"}));
  ASSERT_TRUE(daemon.Start());
  TestClient holder, listener;
  ASSERT_TRUE(JoinAs(holder, daemon.Port(), "G0HLD", "LOBBY", "", 501));
  ASSERT_TRUE(JoinAs(listener, daemon.Port(), "G0LST", "LOBBY", "", 502));
  TEventStream events(http);
  ASSERT_TRUE(events.WaitFor(": kivox events"));
  holder.SendAudio(TestClient::AudioPayload(3));
  ASSERT_TRUE(HearsAction(listener, maStartTx, "G0HLD"));
  const auto started = std::chrono::steady_clock::now();
  // The holder's own reads answer its pings while the listener waits.
  bool released = false;
  while (!released && std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
    holder.Next(20);
    released = HearsAction(listener, maStopTx, "G0HLD", 50);
  }
  EXPECT_TRUE(released) << "the holder kept the floor";
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "G0HLD held the floor past TalkTimeout - released"));
  EXPECT_TRUE(events.WaitForEvent("txend", "G0HLD", "LOBBY"));
  // The floor is free for the listener.
  listener.SendAudio(TestClient::AudioPayload(4));
  EXPECT_TRUE(HearsAction(holder, maStartTx, "G0LST"));
}

TEST(ClientTextEndToEnd, MoveUnderANewCallsignLeavesTheOldRoomUnderTheNameItKnew) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(WithLines(http, {}));
  ASSERT_TRUE(daemon.Start());
  TestClient mover, stayer;
  ASSERT_TRUE(JoinAs(mover, daemon.Port(), "AAA1", "R1", "QTH", 601));
  ASSERT_TRUE(JoinAs(stayer, daemon.Port(), "STAY1", "R1", "QTH", 602));
  TEventStream events(http);
  ASSERT_TRUE(events.WaitFor(": kivox events"));
  mover.SendJoin("BBB2", "R2", "QTH", "");
  EXPECT_TRUE(HearsAction(stayer, maLeft, "AAA1")) << "the room left was not told the name it knew";
  EXPECT_TRUE(events.WaitForEvent("leave", "AAA1", "R1"));
  EXPECT_TRUE(events.WaitForEvent("join", "BBB2", "R2"));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "AAA1 leaves : R1"));
  // A newcomer to R1 finds no ghost.
  TestClient newcomer;
  ASSERT_TRUE(JoinAs(newcomer, daemon.Port(), "NEW1", "R1", "QTH", 603));
  std::vector<std::string> names;
  while (const auto message = newcomer.NextOfType(MT_MEMBERS)) {
    if (message->Members.size() != 1 || message->Members[0].Action != maClear) continue;
    const auto list = newcomer.NextOfType(MT_MEMBERS);
    ASSERT_TRUE(list);
    for (const auto& member : list->Members) names.push_back(member.Callsign);
    break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"STAY1", "NEW1"}));
  // The history closes the stay in R1 and opens the one in R2.
  EXPECT_TRUE(Eventually([&] {
    return Rows(daemon, "SELECT callsign, room, left IS NOT NULL FROM sessions WHERE callsign IN "
                        "('AAA1', 'BBB2') ORDER BY id") ==
           std::vector<std::string>{"AAA1|R1|1", "BBB2|R2|0"};
  })) << Rows(daemon, "SELECT callsign, room, left FROM sessions").size();
  // A new call sign in the same room is a leave and a join there too.
  mover.SendJoin("CCC3", "R2", "QTH", "");
  TestClient watcher;
  ASSERT_TRUE(JoinAs(watcher, daemon.Port(), "WATCH1", "R2", "QTH", 604));
  mover.SendJoin("DDD4", "R2", "QTH", "");
  EXPECT_TRUE(HearsAction(watcher, maLeft, "CCC3"));
  EXPECT_TRUE(HearsAction(watcher, maPresent, "DDD4"));
  EXPECT_TRUE(Eventually([&] {
    return Rows(daemon, "SELECT callsign, room, left IS NOT NULL FROM sessions WHERE callsign IN "
                        "('BBB2', 'CCC3', 'DDD4') ORDER BY id") ==
           std::vector<std::string>{"BBB2|R2|1", "CCC3|R2|1", "DDD4|R2|0"};
  }));
}

}  // namespace
