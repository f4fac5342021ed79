// Hostile clients against the real kivoxd binary with its real timers: for
// each, the offender is dropped where the protocol lets us, the server stays
// up, other clients keep being served and memory stays bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True under AddressSanitizer or ThreadSanitizer builds, where the memory bound in the flood test
// is not checked.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Each test gets its own foreground daemon, started in SetUp and destroyed along with the fixture.
class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions options;
    options.Foreground = true;
    daemon_ = std::make_unique<DaemonProcess>(options);
    ASSERT_TRUE(daemon_->Start()) << daemon_->StartOut();
  }

  uint16_t Port() const { return daemon_->Port(); }

  // Full admission: version, then login, then join, then three MT_MEMBERS messages. The client ID
  // comes from a static counter shared by every test in the process, so IDs never repeat. Pings
  // are answered automatically from this point on.
  void Admit(TestClient& client, const std::string& callsign, const std::string& room = "101") {
    static int32_t nextId = 5000;
    ASSERT_TRUE(client.Connect(Port()));
    client.SetAutoAnswerPings(true);
    client.SendVersion(120);
    ASSERT_TRUE(client.NextOfType(MT_VERSION));
    client.SendLogin(120, ++nextId);
    ASSERT_TRUE(client.NextOfType(MT_ROOMNAMES));
    client.SendJoin(callsign, room, "QTH", "");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.NextOfType(MT_MEMBERS));
  }

  // A fresh client is admitted and hears a talker: the server still serves.
  void ExpectServing(const std::string& tag) {
    // Both clients join LOBBY under call signs built from tag, away from the clients the tests put
    // in 101.
    TestClient talker, listener;
    Admit(talker, "T" + tag, "LOBBY");
    Admit(listener, "L" + tag, "LOBBY");
    talker.SendAudio(TestClient::AudioPayload(7));
    auto heard = listener.NextOfType(MT_AUDIO);
    ASSERT_TRUE(heard) << "not served after " << tag;
    EXPECT_EQ(heard->Audio, TestClient::AudioPayload(7));
  }

  // Reads a numeric field of /proc/<pid>/status. For example, "VmRSS:   5120 kB" gives 5120,
  // because stol skips the leading blanks and stops at the unit. Returns -1 if the key is not
  // found.
  long ProcStatus(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(daemon_->Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
  }
  long RssKb() const { return ProcStatus("VmRSS"); }
  long Threads() const { return ProcStatus("Threads"); }

  // Polls every 10 ms until the deadline, then checks once more so a condition that comes true at
  // the last moment still counts.
  static bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  std::unique_ptr<DaemonProcess> daemon_;
};

struct TruncatedCase {
  const char* Name;
  std::string Prefix;     // sent first, whole (an admin login, a version)
  std::string Truncated;  // a message cut short
};

std::string Byte(uint8_t value) { return std::string(1, static_cast<char>(value)); }

// Each case sends any prefix needed to reach the state where its message is read, then that
// message cut short. For example, the version case carries two bytes where a full 32-bit number is
// due, and the admin-request case announces a longer string than it carries.
std::vector<TruncatedCase> TruncatedCases() {
  const std::string version = Byte(MT_VERSION) + TestClient::EncodeInt32(120);
  const std::string admin = Byte(MT_ADMINREQUEST) + TestClient::EncodeString("TuRnStIlE");
  TestClientInfo info;
  info.ClientID = 77;
  info.Kind = 1;
  info.Callsign = "NOBODY";
  const std::string record = TestClient::EncodeClientInfo(info);
  return {
      {"version", "", Byte(MT_VERSION) + "\x78\x00"},
      {"login", version, Byte(MT_LOGIN) + TestClient::EncodeInt32(120) + "\x01"},
      {"join", version + Byte(MT_LOGIN) + TestClient::EncodeInt32(120) + TestClient::EncodeInt32(9),
       Byte(MT_JOIN) + TestClient::EncodeString("N0CALL") + "\x03" "10"},
      {"audio", "", Byte(MT_AUDIO) + TestClient::AudioPayload(1).substr(0, 100)},
      {"admin request", "", Byte(MT_ADMINREQUEST) + "\x09TuRn"},
      {"string length", "", Byte(MT_ADMINREQUEST) + "\xff\x10"},
      {"add restriction", admin, Byte(MT_ADDRESTRICTION) + record.substr(0, record.size() - 3)},
      {"remove restrictions", admin, Byte(MT_REMOVERESTRICTIONS) + record.substr(0, 30)},
  };
}

TEST_F(HostileClientTest, TruncatedPayloadOfEveryTypeIsDroppedAndTheServerGoesOn) {
  for (const auto& c : TruncatedCases()) {
    TestClient client;
    ASSERT_TRUE(client.Connect(Port()));
    ASSERT_TRUE(client.Send(c.Prefix + c.Truncated));
    // Shutting down the write side makes the server meet end of stream mid-message; WaitClosed
    // then shows the server dropped the connection.
    client.ShutdownWrite();
    EXPECT_TRUE(client.WaitClosed(5000)) << c.Name;
  }
  // The daemon process must still be alive after all eight cases.
  EXPECT_TRUE(daemon_->Alive());
  ExpectServing("truncated");
}

TEST_F(HostileClientTest, StringLengthOfTwoToTheThirtyOneMinusOneIsDroppedWithoutAllocating) {
  const long before = RssKb();
  const std::string hugeLength = "\xff\xff\xff" + TestClient::EncodeInt32(0x7FFFFFFF);
  for (uint8_t type : {MT_ADMINREQUEST, MT_JOIN}) {
    TestClient client;
    ASSERT_TRUE(client.Connect(Port()));
    // Version, login and client ID, then the message type and its huge length, all in one send.
    std::string message = Byte(MT_VERSION) + TestClient::EncodeInt32(120) + Byte(MT_LOGIN) +
                          TestClient::EncodeInt32(120) + TestClient::EncodeInt32(3) + Byte(type) +
                          hugeLength;
    ASSERT_TRUE(client.Send(message));
    // No shutdown: the server must refuse the prefix, not wait for the bytes.
    EXPECT_TRUE(client.WaitClosed(5000)) << int(type);
  }
  // RSS is in kB, so resident memory may grow by less than 64 MiB, far below the roughly 2 GiB
  // announced.
  EXPECT_LT(RssKb() - before, 64 * 1024) << "the announced length was allocated";
  ExpectServing("huge string");
}

TEST_F(HostileClientTest, ClientSendingOneByteEveryElevenSecondsIsDroppedAtTheAdmissionDeadline_Slow) {
  TestClient trickler;
  ASSERT_TRUE(trickler.Connect(Port()));
  const auto start = Clock::now();
  const std::string version = Byte(MT_VERSION) + TestClient::EncodeInt32(120);
  bool closed = false;
  // Sends one byte at a time, each followed by up to 11 s of waiting for the close. This keeps
  // every gap between bytes at about 11 s.
  for (size_t i = 0; i < version.size() && !closed; ++i) {
    trickler.Send(version.substr(i, 1));
    closed = trickler.WaitClosed(11000);
  }
  EXPECT_TRUE(closed);
  const auto held = Clock::now() - start;
  // The drop must come at the admission deadline, between 29 and 40 seconds after connecting, not
  // at the first gap.
  EXPECT_GE(held, std::chrono::seconds(29));
  EXPECT_LT(held, std::chrono::seconds(40));
  EXPECT_TRUE(daemon_->WaitForLine("xlog.txt", "No login within the admission time - dropped"));
}

TEST_F(HostileClientTest, ClientThatNeverReadsWhileItsRoomIsBusyIsDroppedAndOthersAreServed) {
  TestClient talker, listener, sink;
  Admit(talker, "TALKER");
  Admit(listener, "LISTENER");
  Admit(sink, "SINK");
  const int small = 4096;
  // A 4096-byte receive buffer makes the sink's socket fill quickly once it stops reading.
  setsockopt(sink.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const auto deadline = Clock::now() + std::chrono::seconds(25);
  auto nextPingReply = Clock::now();
  bool sinkLeft = false;
  int heardAfter = 0;
  // Loops until 25 s have passed or five packets have been heard after the sink left; seed wraps
  // past 255.
  for (uint8_t seed = 0; Clock::now() < deadline && heardAfter < 5; ++seed) {
    // The sink answers pings blindly so that only the send limit can drop it.
    if (Clock::now() >= nextPingReply) {
      sink.SendByte(MT_PING);
      nextPingReply = Clock::now() + std::chrono::seconds(2);
    }
    talker.SendAudio(TestClient::AudioPayload(seed));
    // Drains the listener with 20 ms waits. A members message whose first entry has action 1 for
    // SINK is taken as the sink leaving.
    while (auto message = listener.Next(20)) {
      if (message->Type == MT_MEMBERS && !message->Members.empty() &&
          message->Members[0].Action == 1 && message->Members[0].Callsign == "SINK")
        sinkLeft = true;
      if (message->Type == MT_AUDIO && sinkLeft) ++heardAfter;
    }
  }
  EXPECT_TRUE(sinkLeft) << "the stalled member was not dropped";
  EXPECT_GE(heardAfter, 5) << "the listener was not served after the drop";
  // On failure, prints the daemon's exit status, or -2 if it has none.
  EXPECT_TRUE(daemon_->Alive()) << "exit " << daemon_->WaitExit(0).value_or(-2) << "\n"
                                << daemon_->StartErr();
}

TEST_F(HostileClientTest, ConnectionsThatNeverLogInAreCappedAndOthersAreServed) {
  TestClient talker, listener;
  Admit(talker, "TALKER");
  Admit(listener, "LISTENER");
  const long rssBefore = RssKb();
  const long threadsBefore = Threads();
  std::vector<std::unique_ptr<TestClient>> idle;
  // Opens 256 connections that never log in. The thread count is expected to rise by one for each,
  // and it is checked against the count taken before.
  for (int i = 0; i < 256; ++i) {
    idle.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(idle.back()->Connect(Port()));
    // The listen queue holds 15: let the listener catch up now and then.
    if (i % 10 == 9) WaitFor([&] { return Threads() >= threadsBefore + i + 1; }, 5000);
  }
  ASSERT_TRUE(WaitFor([&] { return Threads() >= threadsBefore + 256; }, 10000));
  TestClient refused;
  // The kernel accepts this connection, but the server must then close it and log the refusal.
  ASSERT_TRUE(refused.Connect(Port()));
  EXPECT_TRUE(refused.WaitClosed(10000));
  EXPECT_TRUE(daemon_->WaitForLine("xlog.txt", "Too many connections awaiting login - refused"));
  talker.SendAudio(TestClient::AudioPayload(3));
  // Clients already admitted must go on being served while the idle connections are held.
  EXPECT_TRUE(listener.NextOfType(MT_AUDIO)) << "admitted clients are served during the flood";
  // Closing the idle clients must bring the thread count back down to where it started.
  idle.clear();
  ASSERT_TRUE(WaitFor([&] { return Threads() <= threadsBefore; }, 15000)) << Threads();
  ExpectServing("idle flood");
  // Sanitizer runtimes keep shadow memory for every thread that ran, so the
  // bound only means something in the plain build.
  if (!kSanitized) {
    EXPECT_LT(RssKb() - rssBefore, 64 * 1024);
  }
}

TEST_F(HostileClientTest, FloodOfJoinsAndLeavesToOneRoomLosesNoAudioOfItsTalkers) {
  TestClient talker, listener;
  Admit(talker, "TALKER");
  Admit(listener, "LISTENER");
  const long threadsBefore = Threads();
  // Version and login without the client ID; each flooder appends its own ID, starting from 9000.
  const std::string admit = Byte(MT_VERSION) + TestClient::EncodeInt32(120) + Byte(MT_LOGIN) +
                            TestClient::EncodeInt32(120);
  int heard = 0;
  const int packets = 150;
  for (int i = 0; i < packets; ++i) {
    TestClient flood;
    ASSERT_TRUE(flood.Connect(Port()));
    flood.Send(admit + TestClient::EncodeInt32(9000 + i));
    flood.SendJoin("FL" + std::to_string(i), "101", "QTH", "");
    talker.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(i)));
    // The flooder leaves without reading a byte of what it was sent.
    flood.Close();
    // Waits up to 2 s while the packet just sent is still unheard, then only 1 ms per message to
    // drain the rest. Audio must arrive in order, each payload matching the count heard so far.
    while (auto message = listener.Next(heard <= i ? 2000 : 1)) {
      if (message->Type != MT_AUDIO) continue;
      EXPECT_EQ(message->Audio, TestClient::AudioPayload(static_cast<uint8_t>(heard)));
      ++heard;
      if (heard > i) break;
    }
  }
  EXPECT_EQ(heard, packets);
  // Once every flooder has gone, the thread count must fall back to its level before the flood.
  ASSERT_TRUE(WaitFor([&] { return Threads() <= threadsBefore; }, 15000)) << Threads();
  TestClient late;
  ASSERT_TRUE(late.Connect(Port()));
  late.SendVersion(120);
  ASSERT_TRUE(late.NextOfType(MT_VERSION));
  late.SendLogin(120, 77);
  ASSERT_TRUE(late.NextOfType(MT_ROOMNAMES));
  late.SendJoin("LATE", "101", "QTH", "");
  ASSERT_TRUE(late.NextOfType(MT_MEMBERS));
  ASSERT_TRUE(late.NextOfType(MT_MEMBERS));
  auto list = late.NextOfType(MT_MEMBERS);
  ASSERT_TRUE(list);
  // The list after LATE joins must hold exactly three members, TALKER, LISTENER and LATE, all in
  // room 101.
  EXPECT_EQ(list->Members.size(), 3u) << "a flooder was left in the room";
}

}  // namespace
