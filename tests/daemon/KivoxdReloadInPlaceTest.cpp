// A reload that nobody notices: kivoxd takes new texts, a new password and
// new static rooms while every client stays connected and keeps hearing the
// talker, shown against the real binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The rooms a newcomer is offered.
std::vector<std::string> RoomNamesOffered(uint16_t port) {
  TestClient client;
  if (!client.Connect(port) || !client.SendVersion(120) || !client.NextOfType(MT_VERSION)) return {};
  if (!client.SendLogin(120, 99)) return {};
  const auto names = client.NextOfType(MT_ROOMNAMES, 10000);
  return names ? names->RoomNames : std::vector<std::string>{};
}

// Answers whether an administrator login with this password is accepted:
// the user list follows a right password, a wrong one ends the connection.
bool AdminAccepted(uint16_t port, const std::string& password) {
  TestClient admin;
  if (!admin.Connect(port) || !admin.SendVersion(120) || !admin.NextOfType(MT_VERSION)) return false;
  if (!admin.SendLogin(120, 77) || !admin.NextOfType(MT_ROOMNAMES)) return false;
  if (!admin.SendAdminRequest(password)) return false;
  return admin.NextOfType(MT_ADMINLIST, 15000).has_value();
}

// Reads every client's pending messages, answering pings, so that none of
// them is dropped for silence while the others are served.
void Tend(std::vector<std::unique_ptr<TestClient>>& clients) {
  for (auto& client : clients)
    while (client->Next(0)) {
    }
}

// Two hundred clients join LOBBY, client 0 talks, and the reload in the middle must be invisible
// to them: no drop, same pid, same talker, while newcomers see the new room and the new password.
TEST(KivoxdReloadInPlace, TwoHundredClientsKeepHearingTheTalkerAcrossAReloadThatAddsARoomAndChangesThePassword) {
  DaemonOptions options;
  options.Foreground = true;
  // A known old password lets the last checks tell the old password from the new one.
  options.Settings.Password = "OldPass1";
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  // The pid is taken now so that, after the reload, it shows the same process is still serving.
  const pid_t pid = daemon.Pid();

  constexpr int Clients = 200;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < Clients; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    clients.back()->SetAutoAnswerPings(true);
    // Names run G1000 to G1199 and the last argument runs 1 to 200, so each client is distinct.
    ASSERT_TRUE(AdmitToRoom(*clients.back(), daemon.Port(), "G" + std::to_string(1000 + i), "LOBBY", i + 1))
        << i;
    // After every twentieth admission (i = 19, 39, …, 199) all admitted clients are drained, so
    // those already in answer pings while the rest still connect.
    if (i % 20 == 19) Tend(clients);
  }
  Tend(clients);
  TestClient& talker = *clients.front();
  // Sends one seeded payload from the talker, then waits up to 20000 on each of clients 1 to 199;
  // it records every listener that missed the packet instead of stopping at the first, and returns
  // false if any did.
  auto everyoneHears = [&](uint8_t seed) {
    if (!talker.SendAudio(TestClient::AudioPayload(seed))) return false;
    bool all = true;
    for (int i = 1; i < Clients; ++i) {
      const auto audio = clients[i]->NextOfType(MT_AUDIO, 20000);
      if (!audio || audio->Audio != TestClient::AudioPayload(seed)) {
        ADD_FAILURE() << "client " << i << " did not hear packet " << int(seed);
        all = false;
      }
    }
    return all;
  };
  ASSERT_TRUE(everyoneHears(1));

  // The copy keeps the port the daemon really got; a changed port would rebuild the listener, as
  // the last test shows.
  TKivoxServerSettings changed = options.Settings;
  changed.Port = daemon.Port();
  changed.Password = "NewPass2";
  changed.ServerComment = "Reloaded comment";
  daemon.WriteConf(changed);
  // The room list keeps LOBBY and 101 and adds NEWROOM, so the only room change reported is
  // +NEWROOM.
  daemon.WriteFile("xroomlist.txt", "LOBBY\n101\nNEWROOM\n");
  const RunResult reload = daemon.RunControl({"-reload"});
  EXPECT_EQ(reload.ExitCode, 0) << reload.Out << reload.Err;
  // The applied changes are listed in this order: ServerComment, Password, then the room change.
  EXPECT_TRUE(Contains(reload.Out, "Reload applied : ServerComment, Password, room +NEWROOM\n")) << reload.Out;
  EXPECT_TRUE(Contains(reload.Out, "Reloaded\n")) << reload.Out;

  // The same server: nobody was cut off, the floor stayed with the talker.
  EXPECT_TRUE(everyoneHears(2));
  for (int i = 0; i < Clients; ++i) EXPECT_TRUE(clients[i]->Connected()) << i;
  EXPECT_EQ(daemon.Pid(), pid);
  const std::string log = daemon.ReadFile("xlog.txt");
  EXPECT_TRUE(Contains(log, "Reload applied : ServerComment, Password, room +NEWROOM")) << log;
  // Every client is named G1000 to G1199, and all of those names start with G1, so an absent match
  // means no client disconnected.
  EXPECT_FALSE(Contains(log, "DISCONNECT called by G1")) << log;
  EXPECT_FALSE(Contains(daemon.ReadFile("x.txt"), "Freeing server"));

  // A fresh login must be offered NEWROOM, and only the new password must open the admin list.
  EXPECT_TRUE(Has(RoomNamesOffered(daemon.Port()), "NEWROOM"));
  EXPECT_TRUE(AdminAccepted(daemon.Port(), "NewPass2"));
  EXPECT_FALSE(AdminAccepted(daemon.Port(), "OldPass1"));
  Tend(clients);
}

TEST(KivoxdReloadInPlace, ARemovedStaticRoomWithMembersStaysUntilItEmpties) {
  DaemonOptions options;
  options.Foreground = true;
  // EMPTY never gets a member, while 101 gets two, so the reload removes one room with members and
  // one without.
  options.RoomLines = {"LOBBY", "101", "EMPTY"};
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient member, other;
  ASSERT_TRUE(AdmitToRoom(member, daemon.Port(), "G4MEM", "101", 1));
  ASSERT_TRUE(AdmitToRoom(other, daemon.Port(), "G4OTH", "101", 2));

  // The new room list drops both 101 and EMPTY, and the output names both removals.
  daemon.WriteFile("xroomlist.txt", "LOBBY\n");
  const RunResult reload = daemon.RunControl({"-reload"});
  EXPECT_EQ(reload.ExitCode, 0) << reload.Out << reload.Err;
  EXPECT_TRUE(Contains(reload.Out, "room -101, room -EMPTY")) << reload.Out;
  // The empty one is gone, the one with members stays while they are in it.
  std::vector<std::string> rooms = RoomNamesOffered(daemon.Port());
  EXPECT_TRUE(Has(rooms, "101"));
  EXPECT_FALSE(Has(rooms, "EMPTY"));
  // Its members still hear each other.
  ASSERT_TRUE(member.SendAudio(TestClient::AudioPayload(5)));
  const auto heard = other.NextOfType(MT_AUDIO, 20000);
  ASSERT_TRUE(heard);
  member.Close();
  other.Close();
  bool gone = false;
  // Polls with a fresh login up to 200 times, 100 ms apart (about 20 s), until 101 is no longer
  // offered after both members left.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !Has(RoomNamesOffered(daemon.Port()), "101");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "an ordinary room is deleted once it empties";
}

TEST(KivoxdReloadInPlace, AReloadSaysWhatWaitsForARestartInItsOutputAndTheLog) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient member;
  ASSERT_TRUE(AdmitToRoom(member, daemon.Port(), "G4MEM", "LOBBY", 1));
  TKivoxServerSettings same = options.Settings;
  same.Port = daemon.Port();
  // Only MaxUsers changes through WriteConf; the three lines appended below add TalkTimeout, which
  // applies live, and HistoryDays and Directory, which wait for a restart.
  same.MaxUsers = 50;
  daemon.WriteConf(same);
  daemon.WriteFile("kivoxd.conf", daemon.ReadFile("kivoxd.conf") +
                                      "HistoryDays=7\nTalkTimeout=60\nDirectory=off\n");
  const RunResult reload = daemon.RunControl({"-reload"});
  EXPECT_EQ(reload.ExitCode, 0) << reload.Err;
  // The output must match exactly, so any extra change reported, for instance a port change, would
  // fail here.
  EXPECT_EQ(reload.Out,
            "Reload applied : MaxUsers, TalkTimeout\n"
            "Needs a restart : HistoryDays, Directory\n"
            "Reloaded\n");
  const std::string log = daemon.ReadFile("xlog.txt");
  EXPECT_TRUE(Contains(log, "Needs a restart : HistoryDays, Directory")) << log;
  // The member must not be disconnected within 500 by a reload that applies MaxUsers.
  EXPECT_FALSE(member.WaitClosed(500));
}

TEST(KivoxdReloadInPlace, ANewPortStillRebuildsTheListener) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TKivoxServerSettings moved = options.Settings;
  moved.Port = DaemonProcess::FreePort();
  daemon.WriteConf(moved);
  const RunResult reload = daemon.RunControl({"-reload"});
  EXPECT_EQ(reload.ExitCode, 0) << reload.Err;
  EXPECT_TRUE(Contains(reload.Out, "Reload applied : Port " + std::to_string(moved.Port))) << reload.Out;
  // The new port must start listening, and the old port must stop, so the listener was rebuilt and
  // not duplicated.
  EXPECT_TRUE(daemon.WaitListening(static_cast<uint16_t>(moved.Port), 20000));
  EXPECT_FALSE(daemon.Listening(daemon.Port()));
}

}  // namespace
