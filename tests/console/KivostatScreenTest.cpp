/*
 * Drives the kivostat console program inside a terminal pane and checks what the screen shows.
 * Each KivostatScreen test follows the same steps. It starts a daemon where the test needs one and
 * joins the four users through JoinUsers. It then writes or withholds kivostat.conf, opens a
 * KivostatPane on dir_ and waits for a marker text before reading anything. Rows are compared as
 * plain text, and again as captured with escape sequences when colours matter. Tests that end the
 * program wait for the KIVOSTAT-EXIT= marker before checking ExitStatus and the TERMINAL-RESTORED
 * text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/console/KivostatPane.h"

namespace {

// Aliases bound by reference, so every test compares against the one shared banner, header row and
// password.
const std::string& Banner = KivostatBanner;
const std::string& HeaderText = KivostatHeader;
const std::string& Password = KivostatPassword;

// The colour change to green comes before the text, with nothing else
// printed in between.
bool GreenBefore(const std::string& row, const std::string& text) {
  // Matches ESC[32m, then any run of further SGR sequences, then the text; e.g.
  // "\x1b[32m\x1b[1m101" matches but "\x1b[32m 101" does not, because of the space. The text is
  // put into the pattern as it stands, so it must hold no regex metacharacters.
  return std::regex_search(row, std::regex("\x1b\\[32m(\x1b\\[[0-9;]*m)*" + text));
}

// Fixture that admits a fixed set of four users on top of KivostatTest. User assumes clients_
// holds one client per entry of Users(), in the same order.
class KivostatScreen : public KivostatTest {
 protected:
  // Two rooms; within each the call signs sort differently with and
  // without regard to letter case.
  void JoinUsers() {
    // Joins in list order: ZZ1, m0xyz, aa9, then G4ABC. An ASSERT inside JoinUser returns only
    // from JoinUser, so HasFatalFailure is checked to stop the remaining joins.
    for (const auto& [callsign, room] : Users()) {
      JoinUser(callsign, room);
      if (HasFatalFailure()) return;
    }
  }
  // Linear search: the position of the call sign in Users() picks the matching client.
  TestClient& User(const std::string& callsign) {
    for (size_t i = 0; i < Users().size(); ++i) {
      if (Users()[i].first == callsign) return *clients_[i];
    }
    // An unknown call sign throws rather than returning a reference to no client.
    throw std::out_of_range(callsign);
  }

 private:
  // A function-local static, built once on first use and shared by all tests. The list is neither
  // sorted nor grouped by room, so any order on screen comes from kivostat itself.
  static const std::vector<std::pair<std::string, std::string>>& Users() {
    static const std::vector<std::pair<std::string, std::string>> users = {
        {"ZZ1", "LOBBY"}, {"m0xyz", "101"}, {"aa9", "LOBBY"}, {"G4ABC", "101"}};
    return users;
  }
};

TEST_F(KivostatScreen, ListShowsOneRowPerUserGroupedByRoomWithTotals) {
  StartDaemon();
  JoinUsers();
  // Two packets from G4ABC, then the end of its transmission; once the
  // other member of its room has the courtesy byte, both are counted.
  TestClient& talker = User("G4ABC");
  ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(1)));
  ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(2)));
  ASSERT_TRUE(talker.SendByte(MT_ENDTX));
  // Waiting here means the daemon has handled the end of transmission before kivostat is started.
  ASSERT_TRUE(User("m0xyz").NextOfType(MT_COURTESY));

  // The settings file is written only after the traffic, so kivostat starts with the counts
  // already in place.
  WriteConf(daemon_.Port(), Password);
  KivostatPane pane(dir_);
  // The ping-time line is the last line of the list, so once it appears the whole screen has been
  // drawn.
  ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
  const std::vector<std::string> rows = pane.Rows();
  ASSERT_GE(rows.size(), 15u) << pane.Capture();
  EXPECT_EQ(rows[1], Banner);
  EXPECT_EQ(rows[2], "");
  EXPECT_EQ(rows[3], HeaderText);
  const std::vector<std::string> userRows = {
      "101        G4ABC      P=???          Rx=",
      "           m0xyz      P=???          Rx=",
      "LOBBY      aa9        P=???          Rx=",
      "           ZZ1        P=???          Rx=",
  };
  for (size_t i = 0; i < userRows.size(); ++i) {
    EXPECT_EQ(rows[4 + i].substr(0, userRows[i].size()), userRows[i]) << pane.Capture();
  }
  // G4ABC's Tx figure for its two packets; row 10 shows the same figure as 0.398 k/bits
  // downstream.
  EXPECT_NE(rows[4].find("Tx=398"), std::string::npos) << rows[4];
  EXPECT_EQ(rows[8], "");
  // rfind(prefix, 0) == 0 is a starts-with test; the figures after the prefix are left free.
  EXPECT_EQ(rows[9].rfind("Current used traffic : ", 0), 0u) << rows[9];
  EXPECT_EQ(rows[10].rfind("Downstream : 0.398 k/bits     Upstream : ", 0), 0u) << rows[10];
  // No user has answered a ping in this test, so the average is 0ms.
  EXPECT_EQ(rows[11], "Average Client Ping Time : 0ms");
  EXPECT_EQ(rows[12], "");
  EXPECT_EQ(rows[13], "Hit \"X\" to exit");

  // The header is a bar in the background colour white; room names are
  // green, and only on the first row of their group.
  const std::vector<std::string> coloured = SplitRows(pane.Capture(true));
  ASSERT_GE(coloured.size(), 8u);
  EXPECT_NE(coloured[3].find("47m"), std::string::npos) << coloured[3];
  EXPECT_TRUE(GreenBefore(coloured[4], "101")) << coloured[4];
  EXPECT_TRUE(GreenBefore(coloured[6], "LOBBY")) << coloured[6];
  // The follow-on row of each group must hold no green at all.
  EXPECT_EQ(coloured[5].find("32m"), std::string::npos) << coloured[5];
  EXPECT_EQ(coloured[7].find("32m"), std::string::npos) << coloured[7];
}

TEST_F(KivostatScreen, KeyEndsProgramAfterNextListAndRestoresTerminal_Slow) {
  StartDaemon();
  JoinUsers();
  // G4ABC answers its first ping late enough to measure a ping time.
  TestClient& pinged = User("G4ABC");
  // Skips every other message until the daemon's first ping to G4ABC arrives; each wait is bounded
  // by 8000 ms.
  for (;;) {
    std::optional<ServerMessage> message = pinged.Next(8000, false);
    ASSERT_TRUE(message);
    if (message->Type == MT_PING) break;
  }
  // Delaying the reply by 40 ms makes the measured ping at least 40, which is checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_TRUE(pinged.SendByte(MT_PING));

  WriteConf(daemon_.Port(), Password);
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
  std::smatch match;
  const std::string screen = pane.Capture();
  // Captures the digits of G4ABC's ping from its row.
  ASSERT_TRUE(std::regex_search(screen, match, std::regex("G4ABC      P=(\\d+)ms "))) << screen;
  const int ping = std::stoi(match[1]);
  EXPECT_GE(ping, 40);
  // Expects ping / 4 with integer division, so the three users with no ping count as zero in an
  // average over four; e.g. a ping of 43 shows 10ms.
  EXPECT_NE(screen.find("Average Client Ping Time : " + std::to_string(ping / 4) + "ms"),
            std::string::npos)
      << screen;

  // The program ends only after drawing its next list, hence the 20-second wait for the exit
  // marker.
  pane.Press("q");
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=", 20000)) << pane.Capture();
  EXPECT_EQ(pane.ExitStatus(), 0);
  const std::string after = pane.Capture();
  EXPECT_NE(after.find("TERMINAL-RESTORED"), std::string::npos) << after;
  // After the terminal is restored, the list screen, and with it the banner, is gone.
  EXPECT_EQ(after.find(Banner), std::string::npos) << after;
}

TEST_F(KivostatScreen, MissingOrFourLineSettingsBringPromptsAndAreRewritten) {
  StartDaemon();
  // The first pass runs with no settings file and the second with a four-line file. Both must
  // bring the prompts and leave a three-line file behind.
  for (const bool fourLines : {false, true}) {
    // Removing the file at the start of each pass means the first pass always starts without one.
    std::filesystem::remove(dir_ + "/kivostat.conf");
    if (fourLines) WriteConf("127.0.0.1\n" + std::to_string(daemon_.Port()) + "\n" + Password + "\nextra\n");
    KivostatPane pane(dir_);
    ASSERT_TRUE(pane.WaitFor("Server Domain : ")) << pane.Capture();
    EXPECT_NE(pane.Capture().find("\nPlease enter KIVOSTAT settings:-\n\nServer Domain : "),
              std::string::npos)
        << pane.Capture();
    ASSERT_TRUE(pane.Answer("Server Domain : ", "127.0.0.1"));
    ASSERT_TRUE(pane.Answer("Port : ", std::to_string(daemon_.Port())));
    ASSERT_TRUE(pane.Answer("Password : ", Password));
    ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
    // The rewritten file holds exactly host, port and password, each ending in a newline; the
    // extra fourth line is dropped.
    EXPECT_EQ(ReadConf(), "127.0.0.1\n" + std::to_string(daemon_.Port()) + "\n" + Password + "\n");
  }
}

TEST_F(KivostatScreen, ServerThatDoesNotListenGivesBothConnectMessages) {
  // No daemon is started in this test; kivostat is pointed at DaemonProcess::NobodysPort.
  WriteConf(DaemonProcess::NobodysPort, Password);
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  // Both messages must appear in this order, followed by a blank line.
  EXPECT_NE(pane.Capture().find("Couldn't connect to socket\nFailed to connect to Kivox\n\n"),
            std::string::npos)
      << pane.Capture();
  EXPECT_NE(pane.Capture().find("TERMINAL-RESTORED"), std::string::npos);
}

// The two connect messages named neither the server nor the reason.
TEST_F(KivostatScreen, FailedConnectNamedNeitherServerNorReason) {
  const uint16_t port = DaemonProcess::NobodysPort;
  WriteConf(port, Password);
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  // After the two fixed messages comes one line naming the host, the port and the system's error
  // text.
  EXPECT_NE(pane.Capture().find("Couldn't connect to socket\nFailed to connect to Kivox\n\n"
                                "kivostat: cannot connect to 127.0.0.1 port " +
                                std::to_string(port) + ": Connection refused\n"),
            std::string::npos)
      << pane.Capture();
  EXPECT_NE(pane.ExitStatus(), 0);
}

TEST_F(KivostatScreen, PortLineThatIsNoNumberGivesAClearMessage) {
  // The port line is a word rather than a number; the message must quote it as written.
  WriteConf("127.0.0.1\nten\n" + Password + "\n");
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  EXPECT_NE(pane.Capture().find("The port \"ten\" in kivostat.conf is not a number"),
            std::string::npos)
      << pane.Capture();
  EXPECT_NE(pane.ExitStatus(), 0);
}

TEST_F(KivostatScreen, WrongPasswordEndsProgramWithMessageAndFailureStatus) {
  StartDaemon();
  // The port is right and the password wrong, so the refusal comes after a connection succeeds.
  WriteConf(daemon_.Port(), "not-the-password");
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  const std::string screen = pane.Capture();
  EXPECT_NE(screen.find("the password was refused"), std::string::npos) << screen;
  EXPECT_NE(screen.find("TERMINAL-RESTORED"), std::string::npos) << screen;
  EXPECT_NE(pane.ExitStatus(), 0);
}

TEST_F(KivostatScreen, ServerThatGoesAwayEndsProgramWithMessageAndFailureStatus) {
  StartDaemon();
  WriteConf(daemon_.Port(), Password);
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
  // Stopping the daemon after a full list has been drawn makes kivostat lose a working connection
  // rather than fail to make one.
  daemon_.Stop();
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  const std::string screen = pane.Capture();
  EXPECT_NE(screen.find("Lost the connection to Kivox"), std::string::npos) << screen;
  EXPECT_NE(screen.find("TERMINAL-RESTORED"), std::string::npos) << screen;
  EXPECT_NE(pane.ExitStatus(), 0);
}

}  // namespace
