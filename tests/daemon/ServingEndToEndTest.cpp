// What operators' clients and administrators observe of the real kivoxd
// binary, with its real timers. The same behaviours are covered in depth,
// with fast timers, by the in-process tests of the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

// Wraps the ASSERT in a void function. A failed admission then returns only from this helper, and
// the calling test goes on and fails at its next check.
void Admit(TestClient& client, uint16_t port, const std::string& callsign, const std::string& room,
           int32_t clientId) {
  ASSERT_TRUE(AdmitToRoom(client, port, callsign, room, clientId));
}

TEST(ServingEndToEnd, ARoomHoldsAConversation) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut();
  TestClient talker, listener;
  Admit(talker, daemon.Port(), "G0TALK", "101", 11);
  Admit(listener, daemon.Port(), "G0HEAR", "101", 12);
  talker.SendAudio(TestClient::AudioPayload(42));
  auto heard = listener.NextOfType(MT_AUDIO);
  ASSERT_TRUE(heard);
  // The listener receives the talker's payload unchanged, after a type byte of 1.
  EXPECT_EQ(heard->Raw, std::string(1, '\x01') + TestClient::AudioPayload(42));
  // Ending the transmission sends the courtesy message to the other members. The log records the
  // talker's transmission.
  talker.SendByte(MT_ENDTX);
  auto courtesy = listener.NextOfType(MT_COURTESY);
  EXPECT_TRUE(courtesy);
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "G0TALK is Tx-ing"));
}

TEST(ServingEndToEnd, UnknownTypeAndJoinRoomAreDroppedWithTheirLogLines) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start());
  TestClient unknown, joinRoom;
  ASSERT_TRUE(unknown.Connect(daemon.Port()));
  // Type 25 is unknown. The daemon closes the connection without sending anything, as the empty
  // buffer shows.
  unknown.SendByte(25);
  EXPECT_TRUE(unknown.WaitClosed());
  EXPECT_EQ(unknown.Buffered(), "");
  ASSERT_TRUE(joinRoom.Connect(daemon.Port()));
  joinRoom.SendByte(MT_JOINROOM);
  EXPECT_TRUE(joinRoom.WaitClosed());
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "MT_JOINROOM received"));
  const auto messages = daemon.LogMessages();
  const auto unknownAt = std::find(messages.begin(), messages.end(),
                                   "Message receieved of unknown type, byte - 25");
  ASSERT_NE(unknownAt, messages.end());
  // Checked before dereferencing, because the unknown-type line must be followed directly by the
  // line about dropping the client.
  ASSERT_NE(unknownAt + 1, messages.end());
  EXPECT_EQ(*(unknownAt + 1), "Ditching client to keep server stability");
}

TEST(ServingEndToEnd, EveryConnectedClientGetsTheCourtesyByteWhenTheDaemonStops) {
  // Default options, unlike the other tests here, which run the daemon in the foreground.
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start());
  TestClient joined, bare;
  Admit(joined, daemon.Port(), "G0LAST", "LOBBY", 21);
  ASSERT_TRUE(bare.Connect(daemon.Port()));
  // Waiting for the join line makes sure the stop comes after the join is recorded.
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "G0LAST joins room : LOBBY"));
  EXPECT_EQ(daemon.RunControl({"-stop"}).ExitCode, 0);
  // Both a client that joined a room and one that only connected must receive the courtesy message
  // as their next message, then see the connection close.
  for (TestClient* client : {&joined, &bare}) {
    auto message = client->Next(5000, true);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Type, MT_COURTESY);
    EXPECT_TRUE(client->WaitClosed());
  }
}

TEST(ServingEndToEnd, LogLinesPutTheTimeAtColumnSixtyAndTheFiveHundredFirstResetsTheFile) {
  DaemonOptions options;
  options.Foreground = true;
  // A comment line, an 11-character name and a 10-character name: only the last is added.
  options.RoomLines = {"# a comment", "ELEVENCHARS", "TENCHARSXX"};
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start());
  const auto start = daemon.LogMessages();
  EXPECT_NE(std::find(start.begin(), start.end(), "Adding Room : TENCHARSXX"), start.end());
  for (const auto& message : start) EXPECT_EQ(message.find("Adding Room : #"), std::string::npos);
  // A name too long for a room is skipped with its reason, never added.
  for (const auto& message : start) EXPECT_EQ(message.find("Adding Room : ELEVENCHARS"), std::string::npos);
  EXPECT_NE(std::find(start.begin(), start.end(),
                      "Skipping Room : ELEVENCHARS (longer than 10 characters)"),
            start.end());

  for (const auto& line : daemon.Lines("xlog.txt")) {
    if (line.rfind("Adding Room : ", 0) == 0) {
      // In every "Adding Room" line the characters at indexes 55 to 58 are spaces and index 59 is
      // not, so the time starts in the sixtieth column.
      EXPECT_EQ(line.substr(55, 4), "    ") << line;
      EXPECT_NE(line[59], ' ') << line;
    }
  }
  // The start-up wrote a few counted lines; NULL messages add one each
  // until the count passes 500.
  const size_t counted = daemon.Lines("xlog.txt").size();
  TestClient chatty;
  ASSERT_TRUE(chatty.Connect(daemon.Port()));
  // 600 NUL bytes, each read as a NULL message that logs a line. Added to the start-up lines, that
  // passes the 500-line count that resets the file.
  chatty.Send(std::string(600, '\0'));
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "Logfile reset "));
  // Gives the daemon time to finish writing the lines that follow the reset before the file is
  // read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto lines = daemon.Lines("xlog.txt");
  ASSERT_FALSE(lines.empty());
  // The reset line opens the file, so the earlier lines are gone.
  EXPECT_EQ(lines[0].rfind("Logfile reset ", 0), 0u);
  EXPECT_GT(counted, 0u);
}

TEST(ServingEndToEnd, SilentClientIsDroppedAfterTwelveSeconds_Slow) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start());
  TestClient silent;
  ASSERT_TRUE(silent.Connect(daemon.Port()));
  const auto connected = std::chrono::steady_clock::now();
  // Still open after 10 s and closed within the next 5 s. Together with the check below, the drop
  // comes more than 11 s after connecting.
  EXPECT_FALSE(silent.WaitClosed(10000));
  EXPECT_TRUE(silent.WaitClosed(5000));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
  EXPECT_GT(seconds, 11.0);
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "DISCONNECT called by"));
  const auto messages = daemon.LogMessages();
  // The log records the read timeout, with its leading space, and a later line records the
  // disconnect.
  const auto timeout = std::find(messages.begin(), messages.end(), " Read Timeout");
  ASSERT_NE(timeout, messages.end());
  EXPECT_NE(std::find(timeout, messages.end(), "DISCONNECT called by"), messages.end());
}

TEST(ServingEndToEnd, AdminGetsTheUserListAtOnceAndAboutSevenSecondsLater_Slow) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start());
  TestClient user, admin;
  Admit(user, daemon.Port(), "G0USER", "LOBBY", 31);
  user.SetAutoAnswerPings(true);
  ASSERT_TRUE(admin.Connect(daemon.Port()));
  admin.SendAdminRequest("TuRnStIlE");
  // The first admin list arrives within 3 s of the request and lists the only user.
  auto first = admin.NextOfType(MT_ADMINLIST, 3000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Admins.size(), 1u);
  EXPECT_EQ(first->Admins[0].Callsign, "G0USER");
  const auto received = std::chrono::steady_clock::now();
  // Reads on the user's side for up to 9 s while the main thread waits for the admin, so the user
  // answers its pings meanwhile.
  std::thread answer([&] { user.Next(9000, true); });
  auto second = admin.NextOfType(MT_ADMINLIST, 10000);
  answer.join();
  ASSERT_TRUE(second);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - received).count();
  // The second list comes between 5 and 9.5 s after the first.
  EXPECT_GT(seconds, 5.0);
  EXPECT_LT(seconds, 9.5);
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "Succesful Admin login"));
}

}  // namespace
