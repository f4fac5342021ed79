// Messages on the bus that no kivoxd sent: published by the test with the
// NATS client library. They are dropped and counted; none crashes a server,
// holds a floor past TalkTimeout, or reaches a client as anything but a
// well-formed message.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <cstring>
#include <random>
#include <thread>

#include "server/KivoxLinkGate.h"
#include "server/KivoxLinkWire.h"
#include "tests/link/LinkTestSupport.h"

namespace {

// A connection of the test's own to the bus.
class BusClient {
 public:
  explicit BusClient(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
  }
  ~BusClient() {
    if (connection_ != nullptr) natsConnection_Destroy(connection_);
  }
  void Publish(const std::string& bytes, const std::string& subject = "kivox.v1") {
    ASSERT_EQ(natsConnection_Publish(connection_, subject.c_str(), bytes.data(),
                                     static_cast<int>(bytes.size())),
              NATS_OK);
  }
  void Flush() { natsConnection_FlushTimeout(connection_, 2000); }

 private:
  natsConnection* connection_ = nullptr;
};

std::string Member(TKivoxLinkKind kind, const std::string& room, const std::string& callsign) {
  std::string body(1, static_cast<char>(kind));
  body.push_back(static_cast<char>(room.size()));
  body += room;
  body.push_back(static_cast<char>(callsign.size()));
  body += callsign;
  return body;
}

std::string U64(uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

std::string Join(const std::string& room, const std::string& callsign, const std::string& location) {
  std::string body = Member(TKivoxLinkKind::Join, room, callsign);
  body.push_back(static_cast<char>(location.size()));
  return body + location + U64(LinkClockMicros());
}

TEST(LinkHostileBus, BrokenAndForgedMessagesAreDroppedAndNoFloorOutlivesTheTalkTimeout) {
  NatsNode bus;
  ASSERT_TRUE(bus.Start());
  const std::vector<std::string> extra = {"TalkTimeout=1"};
  auto a = StartLinked(bus.Url(), "alpha", extra);
  auto b = StartLinked(bus.Url(), "bravo", extra);
  ASSERT_TRUE(AllHeard({a.get(), b.get()}, {"alpha", "bravo"}));
  TestClient onA, onB;
  onA.SetAutoAnswerPings(true);
  onB.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(onA, a->Port(), "A1REAL", "NET", 1));
  ASSERT_TRUE(AdmitToRoom(onB, b->Port(), "B1REAL", "NET", 2));
  ASSERT_TRUE(WaitFor(onA, MemberAction(maPresent, "B1REAL")));

  // A server gives its name up to an older claim only in its first two
  // heartbeats on the bus, when a true holder would be heard; the forgeries
  // below come later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  BusClient hostile(bus.Url());
  const std::string mallory = EncodeLinkHeader("mallory", 42, 1);
  const std::string forgedAlpha = EncodeLinkHeader("alpha", 43, 0);
  std::string packet = std::string(1, '\x01') + TestClient::AudioPayload(9);
  std::vector<std::string> broken = {
      "",
      "garbage",
      std::string(100000, '\xff'),
      mallory,                                              // no kind
      mallory + std::string(1, '\x63'),                     // unknown kind
      mallory + Member(TKivoxLinkKind::Leave, "NET", ""),   // empty call sign
      mallory + Join("NET", "EVIL\nLINE", "x"),             // control character
      mallory + Join("NET", "EVIL", "line\r\nfeed"),
      mallory + Join("NET", std::string(10, 'X'), "x").substr(0, 20),  // cut short
      mallory + Join("NET", "EVIL", "x") + "trailing",
      mallory + Member(TKivoxLinkKind::Audio, "NET", "EVIL") + std::string(1, '\x05') + "short",
      mallory + Member(TKivoxLinkKind::Audio, "NET", "EVIL") + std::string(1, '\xc7') +
          std::string(199, '\x02'),                         // not an audio packet
      mallory + std::string(1, '\x03') + std::string(1, '\x03') + "\xff\xff",  // state of 65535
      EncodeLinkHeader("bad name!", 1, 1) + EncodeLinkSimple(TKivoxLinkKind::Beat),
      std::string("KX1") + std::string(1, '\x28') + std::string(40, 'n') + U64(1) + U64(1) +
          EncodeLinkSimple(TKivoxLinkKind::Beat),  // a name too long
      // Another instance claiming alpha's name, older than alpha: dropped
      // by bravo and ignored by alpha, which has held the name for a while.
      forgedAlpha + Join("NET", "FORGED", "x"),
      forgedAlpha + EncodeLinkSimple(TKivoxLinkKind::Bye),
      mallory + Join("ADMIN", "EVIL", "x"),  // a room that never links
  };
  std::mt19937 random(26);
  for (int i = 0; i < 200; ++i) {
    std::string noise = mallory;
    const size_t length = random() % 64;
    for (size_t j = 0; j < length; ++j) noise.push_back(static_cast<char>(random()));
    broken.push_back(noise);
  }
  for (const auto& message : broken) hostile.Publish(message);
  // A well-formed stranger that keys up and never lets go.
  hostile.Publish(mallory + Join("NET", "M1LONG", "nowhere"));
  hostile.Publish(mallory + Member(TKivoxLinkKind::TxStart, "NET", "M1LONG") + U64(LinkClockMicros()));
  hostile.Flush();
  ASSERT_TRUE(WaitFor(onB, MemberAction(maStartTx, "M1LONG")));
  const auto started = std::chrono::steady_clock::now();
  // It keeps talking; TalkTimeout (1 s) frees the floor all the same.
  bool courtesy = false;
  auto ended = std::optional<ServerMessage>();
  while (!ended && std::chrono::steady_clock::now() - started < std::chrono::seconds(8)) {
    hostile.Publish(mallory + Member(TKivoxLinkKind::Audio, "NET", "M1LONG") +
                    std::string(1, static_cast<char>(packet.size())) + packet);
    hostile.Publish(mallory + EncodeLinkSimple(TKivoxLinkKind::Beat));
    while (auto message = onA.Next(0)) ASSERT_FALSE(message->Unknown);
    while (auto message = onB.Next(50)) {
      ASSERT_FALSE(message->Unknown);
      courtesy = courtesy || message->Type == MT_COURTESY;
      if (MemberAction(maStopTx, "M1LONG")(*message)) {
        ended = message;
        break;
      }
    }
  }
  ASSERT_TRUE(ended) << "the stranger kept the floor";
  EXPECT_TRUE(courtesy);
  EXPECT_LE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  // Both servers live, and the real members still talk across.
  EXPECT_TRUE(a->Alive());
  EXPECT_TRUE(b->Alive());
  // Alpha frees the stranger's floor on its own time-out, maybe a tick
  // after bravo: the member keys up until it is heard.
  std::optional<ServerMessage> heard;
  for (int i = 0; i < 100 && !heard; ++i) {
    ASSERT_TRUE(onA.SendAudio(NumberedPayload(1, 1)));
    heard = WaitFor(onB, [](const ServerMessage& m) {
      return m.Type == MT_AUDIO && static_cast<uint8_t>(m.Raw[1]) == 1;
    }, 50);
  }
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->Raw, std::string(1, '\x01') + NumberedPayload(1, 1));
  EXPECT_FALSE(a->WaitForLine("xlog.txt", "another server links as", 0));
  // No forged member, no control character ever reached a client.
  for (const auto& message : {onA.Buffered(), onB.Buffered()}) {
    EXPECT_EQ(message.find("FORGED"), std::string::npos);
    EXPECT_EQ(message.find("EVIL"), std::string::npos);
  }
}

}  // namespace
