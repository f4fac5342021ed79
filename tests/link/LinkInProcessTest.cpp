// One server and its link in this process, with fast link timers, against
// a real nats-server; the other side of the link is the test, speaking the
// bus messages itself. Liveness runs on the injected timers here.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <fstream>
#include <thread>

#include "link/KivoxLink.h"
#include "server/KivoxClasses.h"
#include "server/CallsignList.h"
#include "tests/link/LinkTestSupport.h"

namespace {

// The test's own connection, which also hears every message on the bus.
class FakePeer {
 public:
  // The header carries this peer's name, 7 and linkedSinceMs, and is built once; every Send puts
  // it in front of the body.
  FakePeer(const std::string& url, std::string name, uint64_t linkedSinceMs = 1)
      : header_(EncodeLinkHeader(name, 7, linkedSinceMs)) {
    EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
    // Subscribes to the same subject it publishes on, so Heard also returns this peer's own
    // messages; callers filter by server name.
    EXPECT_EQ(natsConnection_SubscribeSync(&subscription_, connection_, "kivox.v1"), NATS_OK);
    // Flushing makes sure the subscription is registered before the test starts publishing, so no
    // early message is missed.
    natsConnection_Flush(connection_);
  }
  ~FakePeer() {
    natsSubscription_Destroy(subscription_);
    natsConnection_Destroy(connection_);
  }
  // Each Send flushes, so a message is on the bus before the test's next step runs.
  void Send(const std::string& body) {
    const std::string message = header_ + body;
    natsConnection_Publish(connection_, "kivox.v1", message.data(), static_cast<int>(message.size()));
    natsConnection_Flush(connection_);
  }
  // Bus messages of other senders, decoded into owned copies of what the
  // tests look at: (server, kind, callsign).
  // Everything heard for the next forMs (the link beats all along).
  std::vector<std::tuple<std::string, TKivoxLinkKind, std::string>> Heard(int forMs) {
    std::vector<std::tuple<std::string, TKivoxLinkKind, std::string>> heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
    natsMsg* message = nullptr;
    // The loop can end before forMs if no message arrives within 100 ms, because NextMsg then
    // fails. The link's 100 ms heartbeat keeps such gaps rare.
    while (std::chrono::steady_clock::now() < deadline &&
           natsSubscription_NextMsg(&message, subscription_, 100) == NATS_OK) {
      TKivoxLinkMessage decoded;
      const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(message));
      // An empty result from DecodeLinkMessage counts as decoded; any other message is skipped
      // without being counted.
      if (DecodeLinkMessage(data, natsMsg_GetDataLength(message), decoded).empty())
        heard.emplace_back(std::string(decoded.Server), decoded.Kind, std::string(decoded.Callsign));
      natsMsg_Destroy(message);
    }
    return heard;
  }

 private:
  std::string header_;
  natsConnection* connection_ = nullptr;
  natsSubscription* subscription_ = nullptr;
};

// Writes eight bytes, least significant first; for example, 1 becomes 01 followed by seven zero
// bytes.
std::string U64(uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

// Each name is preceded by a one-byte length; for example, Join, NET, T1FAR encodes as the kind,
// 3, NET, 5, T1FAR.
std::string Member(TKivoxLinkKind kind, const std::string& room, const std::string& callsign) {
  std::string body(1, static_cast<char>(kind));
  body.push_back(static_cast<char>(room.size()));
  body += room;
  body.push_back(static_cast<char>(callsign.size()));
  return body + callsign;
}

// A member-list part of count made-up members in room, flagged as given.
std::string StatePart(uint8_t flags, const std::string& prefix, size_t count,
                      const std::string& room = "DX1") {
  std::vector<TKivoxLinkStateEntry> entries;
  // Members are named prefix plus index, such as A0, A1 and so on. Each has no location, is not
  // talking, and is stamped now.
  for (size_t i = 0; i < count; ++i)
    entries.push_back({room, prefix + std::to_string(i), "", false, LinkClockMicros()});
  // The 1 << 20 budget keeps the whole list in a single part, so at(0) is all of it. Byte 1, which
  // holds the part's flags, is then overwritten so tests can send first-only or last-only parts.
  std::string body = EncodeLinkState(entries, 1 << 20).at(0);
  body[1] = static_cast<char>(flags);
  return body;
}

class LinkInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test runs in its own temporary directory, where xroomlist.txt lists LOBBY; TearDown
    // returns to the old directory and deletes this one.
    oldDir_ = std::filesystem::current_path();
    char pattern[] = "/tmp/kivox-link-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::filesystem::current_path(dir_);
    std::ofstream("xroomlist.txt") << "LOBBY\n";
    ASSERT_TRUE(bus_.Start());
    TKivoxTiming timing;
    timing.LinkHeartbeatMs = 100;
    // Reads peerTimeoutMs_ here, so a subclass that sets it in its constructor changes the
    // time-out before the link is built.
    timing.LinkPeerTimeoutMs = peerTimeoutMs_;
    timing.LinkReconnectWaitMs = 100;
    TKivoxServerSettings settings;
    // Port 0 is asked for; tests read the real port back through ListeningPort().
    settings.Port = 0;
    settings.Link.Enabled = true;
    settings.Link.Urls = {bus_.Url()};
    settings.Link.Name = "here";
    // NET and rooms starting with DX are linked, while LOBBY stays local. Call signs matching N0.*
    // are denied, which the call-sign test relies on.
    settings.Link.Rooms = "NET|DX.*";
    settings.Guard.DenyCallsigns = "N0.*";
    link_ = std::make_unique<TKivoxLink>(settings.Link, timing);
    link_->Start();
    // The server gets the link's outbox, counters and a status lambda before SetParams, and the
    // link is attached only afterwards.
    server_ = std::make_unique<TKivox>(timing, TKivoxDirectoryAddress{"127.0.0.1", 1, false});
    server_->LinkOutbox = link_->Outbox();
    server_->LinkCounters = link_->Counters();
    // The lambda holds a raw pointer to the link, which is why TearDown destroys the server before
    // the link.
    server_->LinkStatus = [link = link_.get()]() { return link->Status(); };
    ASSERT_TRUE(server_->SetParams(settings));
    link_->Attach(*server_);
  }

  void TearDown() override {
    // Detaches first, so the link stops calling into the server before the server is destroyed.
    link_->Detach();
    server_.reset();
    link_.reset();
    std::filesystem::current_path(oldDir_);
    std::filesystem::remove_all(dir_);
  }

  // Waits until the link's status satisfies the predicate.
  template <typename TPredicate>
  bool StatusBecomes(TPredicate&& predicate, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      // Polls the status every 20 ms until the deadline.
      if (predicate(link_->Status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A reason that has never been counted reads as 0.
  uint64_t Dropped(const std::string& reason) { return link_->Status().Dropped[reason]; }

  // The default peer time-out is 500 ms; LinkInProcessPatient raises it before SetUp runs.
  int32_t peerTimeoutMs_ = 500;
  NatsNode bus_;
  std::unique_ptr<TKivoxLink> link_;
  std::unique_ptr<TKivox> server_;
  std::filesystem::path oldDir_;
  std::string dir_;
};

// A fake peer joins a member and starts a turn, then goes silent. Within the 500 ms peer time-out
// plus some slack, the local client must see the turn end with the courtesy byte and the member
// leave, and the peer must drop out of the status.
TEST_F(LinkInProcess, ASilentPeersMembersLeaveAndItsFloorIsFreedWithinThePeerTimeout) {
  ASSERT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) { return s.Up; }));
  FakePeer there(bus_.Url(), "there");
  there.Send(EncodeLinkSimple(TKivoxLinkKind::Beat));
  std::string join = Member(TKivoxLinkKind::Join, "NET", "T1FAR");
  // The byte 7 is the length of "faraway", the location that follows; the stamp comes after it.
  join += std::string(1, '\x07') + "faraway" + U64(LinkClockMicros());
  there.Send(join);
  TestClient local;
  local.SetAutoAnswerPings(true);
  const auto list = JoinAndList(local, server_->ListeningPort(), "H1NEAR", "NET", 1);
  ASSERT_TRUE(list);
  const auto names = Callsigns(*list);
  // The join can land before or after the local client gets its list, so the member is looked for
  // in either place.
  if (std::find(names.begin(), names.end(), "T1FAR") == names.end()) {
    ASSERT_TRUE(WaitFor(local, MemberAction(maPresent, "T1FAR")));
  }
  // The snapshot names the server each member is on.
  bool listed = false;
  for (const auto& room : server_->Status().Rooms)
    for (const auto& member : room.Members)
      if (member.Callsign == "T1FAR") listed = member.Server == "there";
  EXPECT_TRUE(listed);
  there.Send(Member(TKivoxLinkKind::TxStart, "NET", "T1FAR") + U64(LinkClockMicros()));
  const std::string packet = std::string(1, '\x01') + TestClient::AudioPayload(3);
  // A one-byte length, 0xc7, goes in front of the audio packet.
  there.Send(Member(TKivoxLinkKind::Audio, "NET", "T1FAR") + std::string(1, '\xc7') + packet);
  ASSERT_TRUE(WaitFor(local, MemberAction(maStartTx, "T1FAR")));
  auto heard = WaitFor(local, IsAudio);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->Raw, packet);
  // The peer must be listed in the status before it falls silent, so its later absence means it
  // was removed.
  ASSERT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) {
    return s.Peers.size() == 1 && s.Peers[0].Name == "there";
  }));
  // The peer falls silent: gone after the 500 ms time-out, floor and member.
  const auto silent = std::chrono::steady_clock::now();
  bool courtesy = false, ended = false;
  ASSERT_TRUE(WaitFor(local, [&](const ServerMessage& m) {
    courtesy = courtesy || m.Type == MT_COURTESY;
    ended = ended || MemberAction(maStopTx, "T1FAR")(m);
    return MemberAction(maLeft, "T1FAR")(m);
  }, 5000));
  EXPECT_TRUE(courtesy);
  EXPECT_TRUE(ended);
  // The three-second bound leaves slack over the 500 ms time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - silent, std::chrono::seconds(3));
  EXPECT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) { return s.Peers.empty(); }));
}

TEST_F(LinkInProcess, WhatCameFromTheBusIsNeverPublishedAgainAndUnlinkedRoomsStayLocal) {
  ASSERT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) { return s.Up; }));
  FakePeer there(bus_.Url(), "there");
  TestClient linked, unlinked;
  ASSERT_TRUE(AdmitToRoom(linked, server_->ListeningPort(), "H1NET", "NET", 1));
  ASSERT_TRUE(AdmitToRoom(unlinked, server_->ListeningPort(), "H2LOCAL", "LOBBY", 2));
  // The join names the room in lower case, while the turn and audio use NET. The linked client
  // still hears the audio, which this test relies on. The zero byte means an empty location.
  std::string join = Member(TKivoxLinkKind::Join, "net", "T1FAR");
  join += std::string(1, '\x00') + U64(LinkClockMicros());
  there.Send(join);
  there.Send(Member(TKivoxLinkKind::TxStart, "NET", "T1FAR") + U64(LinkClockMicros()));
  const std::string packet = std::string(1, '\x01') + TestClient::AudioPayload(4);
  for (int i = 0; i < 5; ++i)
    there.Send(Member(TKivoxLinkKind::Audio, "NET", "T1FAR") + std::string(1, '\xc7') + packet);
  ASSERT_TRUE(WaitFor(linked, IsAudio));
  // Audio in LOBBY must stay local. The linked member's audio arrives while T1FAR holds the floor,
  // so it must not be published.
  ASSERT_TRUE(unlinked.SendAudio(TestClient::AudioPayload(5)));
  ASSERT_TRUE(linked.SendAudio(TestClient::AudioPayload(6)));  // busy floor: dropped
  const auto heard = there.Heard(1000);
  bool ownJoin = false;
  // Only messages from "here" are checked: none may echo T1FAR, mention the LOBBY member, or carry
  // audio. Here's own join for H1NET must appear.
  for (const auto& [server, kind, callsign] : heard) {
    if (server != "here") continue;
    EXPECT_NE(callsign, "T1FAR") << "a message from the bus went out again";
    EXPECT_NE(callsign, "H2LOCAL") << "an unlinked room reached the bus";
    EXPECT_NE(kind, TKivoxLinkKind::Audio) << "audio over a busy floor reached the bus";
    ownJoin = ownJoin || (kind == TKivoxLinkKind::Join && callsign == "H1NET");
  }
  EXPECT_TRUE(ownJoin);
  // The plane sees the same through the server's status.
  const auto status = server_->Status().Link;
  EXPECT_TRUE(status.Enabled);
  EXPECT_EQ(status.Name, "here");
  EXPECT_EQ(status.State, "up");
  EXPECT_GT(status.PacketsPublished, 0u);
  EXPECT_GT(status.PacketsReceived, 0u);
}

// Lists of thousands of members take a while to read on a loaded machine:
// parts that must still be held when the next arrives get a time-out that
// reading them cannot outlast.
class LinkInProcessPatient : public LinkInProcess {
 protected:
  // Set in the constructor, so it is in place before SetUp reads peerTimeoutMs_.
  LinkInProcessPatient() { peerTimeoutMs_ = 3000; }
};

// Unfinished member lists from three peers are held against one shared bound; the one that would
// pass the bound is dropped and counted. Lists left unfinished past the peer time-out expire,
// which frees room for new lists.
TEST_F(LinkInProcessPatient, UnfinishedMemberListsOfManyServersTogetherStayWithinOneBoundAndExpire) {
  ASSERT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) { return s.Up; }));
  TestClient local;
  local.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(local, server_->ListeningPort(), "H1NEAR", "NET", 1));
  std::vector<std::unique_ptr<FakePeer>> peers;
  for (const char* name : {"p1", "p2", "p3"}) {
    peers.push_back(std::make_unique<FakePeer>(bus_.Url(), name));
    peers.back()->Send(EncodeLinkSimple(TKivoxLinkKind::Beat));
  }
  // Each part is well under the bound for one server; three of them are not.
  const size_t part = TKivoxLinkGate::MaxRemoteMembers * 9 / 20;
  // These parts are marked first but not last, so each list stays open and is held.
  peers[0]->Send(StatePart(LinkStateFirst, "A", part));
  peers[1]->Send(StatePart(LinkStateFirst, "B", part));
  EXPECT_EQ(Dropped("too many"), 0u);
  peers[2]->Send(StatePart(LinkStateFirst, "C", part));
  ASSERT_TRUE(StatusBecomes([&](const TKivoxLinkStatus& s) {
    return s.Dropped.at("too many") == 1;
  }));
  // Lists not finished within the peer time-out are forgotten: the room is
  // free again for the next ones. The peers stay alive meanwhile.
  for (int i = 0; i < 40; ++i) {
    for (auto& peer : peers) peer->Send(EncodeLinkSimple(TKivoxLinkKind::Beat));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // These lists would be dropped if the old ones were still held; the count staying at one shows
  // they were not.
  peers[2]->Send(StatePart(LinkStateFirst, "C", part));
  peers[1]->Send(StatePart(LinkStateFirst, "B", part));
  // A finished list is applied; what follows proves the parts were read.
  peers[0]->Send(StatePart(LinkStateFirst | LinkStateLast, "P", 1, "NET"));
  ASSERT_TRUE(WaitFor(local, MemberAction(maPresent, "P0")));
  EXPECT_EQ(Dropped("too many"), 1u);
}

TEST_F(LinkInProcess, TheServerRepeatsItsWholeMemberListSoThatALostLeaveIsMended) {
  ASSERT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) { return s.Up; }));
  FakePeer there(bus_.Url(), "there");
  TestClient local;
  local.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(local, server_->ListeningPort(), "H1NEAR", "NET", 1));
  // Discards whatever joining and meeting the peer produced, so only later lists are counted.
  there.Heard(300);  // what joining and meeting the peer caused
  // Nobody asks: the list comes all the same, every few heartbeats (100 ms).
  size_t lists = 0;
  // With a 100 ms heartbeat, 1600 ms leaves time for at least two repeated lists, even though no
  // peer asks for one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1600);
  while (std::chrono::steady_clock::now() < deadline)
    for (const auto& [server, kind, callsign] : there.Heard(200))
      if (server == "here" && kind == TKivoxLinkKind::State) ++lists;
  EXPECT_GE(lists, 2u);
}

// A second turn from the same server ends the first without a busy-floor drop. A later list in
// which T1FAR is missing and nobody talks ends T2FAR's turn and removes T1FAR.
TEST_F(LinkInProcess, ALostEndOfTurnNeitherBlocksTheSendersNextTalkerNorOutlivesItsNextList) {
  ASSERT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) { return s.Up; }));
  FakePeer there(bus_.Url(), "there");
  there.Send(EncodeLinkSimple(TKivoxLinkKind::Beat));
  TestClient local;
  local.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(local, server_->ListeningPort(), "H1NEAR", "NET", 1));
  for (const char* callsign : {"T1FAR", "T2FAR"}) {
    // The zero byte means an empty location.
    there.Send(Member(TKivoxLinkKind::Join, "NET", callsign) + std::string(1, '\0') +
               U64(LinkClockMicros()));
    ASSERT_TRUE(WaitFor(local, MemberAction(maPresent, callsign)));
  }
  there.Send(Member(TKivoxLinkKind::TxStart, "NET", "T1FAR") + U64(LinkClockMicros()));
  ASSERT_TRUE(WaitFor(local, MemberAction(maStartTx, "T1FAR")));
  // T1FAR's end of turn is lost; the same server's next talker takes over.
  there.Send(Member(TKivoxLinkKind::TxStart, "NET", "T2FAR") + U64(LinkClockMicros()));
  bool ended = false;
  ASSERT_TRUE(WaitFor(local, [&](const ServerMessage& m) {
    ended = ended || MemberAction(maStopTx, "T1FAR")(m);
    return MemberAction(maStartTx, "T2FAR")(m);
  }));
  EXPECT_TRUE(ended);
  EXPECT_EQ(Dropped("busy floor"), 0u);
  // T2FAR's end is lost too, and T1FAR's leave: the next list, where
  // nobody talks and T1FAR is missing, settles both.
  std::vector<TKivoxLinkStateEntry> entries = {
      {"NET", "T2FAR", "", false, LinkClockMicros()}};
  // The list names only T2FAR, not talking, so both the open turn and the missing member are
  // settled by it.
  there.Send(EncodeLinkState(entries).at(0));
  bool stopped = false;
  ASSERT_TRUE(WaitFor(local, [&](const ServerMessage& m) {
    stopped = stopped || MemberAction(maStopTx, "T2FAR")(m);
    return MemberAction(maLeft, "T1FAR")(m);
  }));
  // The end of T2FAR's turn may come before or after T1FAR's leave, so up to two more seconds are
  // allowed for it.
  EXPECT_TRUE(stopped || WaitFor(local, MemberAction(maStopTx, "T2FAR"), 2000));
}

TEST_F(LinkInProcess, AFloodOfHellosIsAnsweredAtMostOnceASecond) {
  ASSERT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) { return s.Up; }));
  FakePeer there(bus_.Url(), "there");
  there.Send(EncodeLinkSimple(TKivoxLinkKind::Beat));
  there.Heard(300);
  // A hello every 20 ms for two seconds, asking everybody and asking here.
  std::jthread flood([&there](std::stop_token stop) {
    for (int i = 0; i < 100 && !stop.stop_requested(); ++i) {
      there.Send(EncodeLinkHello(i % 2 == 0 ? "" : "here"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  size_t lists = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < deadline)
    for (const auto& [server, kind, callsign] : there.Heard(200))
      if (server == "here" && kind == TKivoxLinkKind::State) ++lists;
  flood.request_stop();
  flood.join();
  // Two or three answers, and the lists every fifth heartbeat repeats anyway.
  EXPECT_GE(lists, 2u);
  EXPECT_LE(lists, 10u);
}

// Forged join stamps and forged floor claims, each counted as malformed, must neither take the
// local member's call sign nor take the floor from the local talker.
TEST_F(LinkInProcess, ForgedStampsAndClaimsBeatNoLocalMemberAndNoLocalTalker) {
  ASSERT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) { return s.Up; }));
  // A peer linked a minute and a half ago by its own word.
  const uint64_t now = LinkClockMicros();
  // LinkClockMicros is in microseconds, so now / 1000 is in milliseconds, and subtracting 90'000
  // puts the peer's linking 90 seconds in the past.
  FakePeer there(bus_.Url(), "there", now / 1000 - 90'000);
  there.Send(EncodeLinkSimple(TKivoxLinkKind::Beat));
  TestClient local;
  local.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(local, server_->ListeningPort(), "H1NEAR", "NET", 1));
  const auto join = [](const std::string& callsign, uint64_t stamp) {
    return Member(TKivoxLinkKind::Join, "NET", callsign) + std::string(1, '\0') + U64(stamp);
  };
  // A join stamped with the current time is accepted.
  there.Send(join("T1FAR", now));
  ASSERT_TRUE(WaitFor(local, MemberAction(maPresent, "T1FAR")));
  // The local member keys up: the bus hears its turn begin.
  ASSERT_TRUE(local.SendAudio(TestClient::AudioPayload(1)));
  bool keyed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!keyed && std::chrono::steady_clock::now() < deadline)
    for (const auto& [server, kind, callsign] : there.Heard(200))
      keyed = keyed || (server == "here" && kind == TKivoxLinkKind::TxStart && callsign == "H1NEAR");
  ASSERT_TRUE(keyed);
  const auto claim = [](uint64_t stamp) {
    return Member(TKivoxLinkKind::TxStart, "NET", "T1FAR") + U64(stamp);
  };
  const auto talking = [](uint64_t claim) {
    std::vector<TKivoxLinkStateEntry> entries = {{"NET", "T1FAR", "", true, LinkClockMicros(), claim}};
    return EncodeLinkState(entries).at(0);
  };
  // One minute in microseconds, the unit of the stamps.
  const uint64_t minute = 60'000'000;
  const std::vector<std::pair<const char*, std::string>> forged = {
      {"join stamped zero", join("H1NEAR", 0)},
      {"join stamped one", join("H1NEAR", 1)},
      {"join from before the sender linked", join("H1NEAR", now - 3 * minute)},
      {"join from the future", join("H1NEAR", now + 2 * minute)},
      {"claim of zero", claim(0)},
      {"claim of one", claim(1)},
      {"claim long past", claim(now - 2 * minute)},
      {"claim from the future", claim(now + 2 * minute)},
      {"listed as talking with claim one", talking(1)},
      {"listed as talking with claim zero", talking(0)},
  };
  const uint64_t before = Dropped("malformed");
  for (const auto& [what, body] : forged) there.Send(body);
  // T9LAST serves as a marker: once it shows up, the forged messages sent before it are taken as
  // handled.
  there.Send(join("T9LAST", LinkClockMicros()));
  bool harmed = false;
  ASSERT_TRUE(WaitFor(local, [&](const ServerMessage& m) {
    harmed = harmed || MemberAction(maStartTx, "T1FAR")(m) || MemberAction(maStopTx, "H1NEAR")(m);
    return MemberAction(maPresent, "T9LAST")(m);
  }));
  EXPECT_FALSE(harmed) << "a forged claim took the floor from the local talker";
  EXPECT_TRUE(server_->CallsignList->Find("H1NEAR")) << "a forged join took the call sign";
  // Each forged message must be counted exactly once under "malformed".
  EXPECT_EQ(Dropped("malformed") - before, forged.size());
}

// Remote members, whether they arrive by join or by list and whether or not they are talking, are
// refused under this server's N0.* call-sign rule and counted; other members are shown.
TEST_F(LinkInProcess, MembersFromElsewhereMeetThisServersCallsignRules) {
  ASSERT_TRUE(StatusBecomes([](const TKivoxLinkStatus& s) { return s.Up; }));
  FakePeer there(bus_.Url(), "there");
  there.Send(EncodeLinkSimple(TKivoxLinkKind::Beat));
  TestClient local;
  local.SetAutoAnswerPings(true);
  ASSERT_TRUE(AdmitToRoom(local, server_->ListeningPort(), "H1NEAR", "NET", 1));
  const auto join = [](const std::string& callsign) {
    return Member(TKivoxLinkKind::Join, "NET", callsign) + std::string(1, '\0') +
           U64(LinkClockMicros());
  };
  std::vector<TKivoxLinkStateEntry> entries = {
      {"NET", "n0list", "", false, LinkClockMicros()},
      {"NET", "T1OK", "", false, LinkClockMicros()},
      {"NET", "N0TALK", "", true, LinkClockMicros(), LinkClockMicros()}};
  there.Send(join("N0JOIN"));
  there.Send(EncodeLinkState(entries).at(0));
  there.Send(join("T9LAST"));
  std::vector<std::string> shown;
  ASSERT_TRUE(WaitFor(local, [&](const ServerMessage& m) {
    // Collects every call sign from the member lists the client receives, until T9LAST arrives.
    if (m.Type == MT_MEMBERS)
      for (const auto& entry : m.Members) shown.push_back(entry.Callsign);
    return MemberAction(maPresent, "T9LAST")(m);
  }));
  EXPECT_NE(std::find(shown.begin(), shown.end(), "T1OK"), shown.end());
  for (const char* refused : {"N0JOIN", "n0list", "N0TALK"})
    EXPECT_EQ(std::find(shown.begin(), shown.end(), refused), shown.end()) << refused;
  // Three are refused: the join N0JOIN, and n0list and N0TALK from the list.
  EXPECT_EQ(Dropped("callsign rule"), 3u);
  EXPECT_EQ(Dropped("unknown member"), 0u);
}

}  // namespace
