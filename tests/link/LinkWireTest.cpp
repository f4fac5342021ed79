// The bus message codec and the outbox rooms hand their events to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/MessageTypes.h"
#include "server/KivoxLinkOutbox.h"
#include "server/KivoxLinkWire.h"

namespace {

// Prepended to every body under test, so each decode must give back this server name, instance and
// since value.
const std::string Header = EncodeLinkHeader("alpha-1.example", 0x1122334455667788ULL, 1234567);
const std::string Packet = std::string(1, '\x01') + std::string(AudioPayloadSize, '\x5a');
// Room names that would break a subject: they travel in the payload.
const std::string OddRoom = "A.B *>\xc3\xa9";

// A body holds no header; Kind is what the decoder must report for that body.
struct TRoundTrip {
  const char* What;
  std::string Body;
  TKivoxLinkKind Kind;
};

// One buffer serves every encoder; the lambda copies the returned size of bytes into a string
// before the next encode overwrites it. An encoder that returned zero would give an empty body,
// which the test refuses.
std::vector<TRoundTrip> RoundTrips() {
  uint8_t buffer[TKivoxLinkOutbox::FrameBytes];
  auto body = [&](size_t size) { return std::string(reinterpret_cast<const char*>(buffer), size); };
  return {
      {"join", body(EncodeLinkJoin(buffer, sizeof buffer, OddRoom, "W1AW", "Here, there", 99)),
       TKivoxLinkKind::Join},
      {"leave", body(EncodeLinkMember(buffer, sizeof buffer, TKivoxLinkKind::Leave, OddRoom, "W1AW")),
       TKivoxLinkKind::Leave},
      {"txstart", body(EncodeLinkTxStart(buffer, sizeof buffer, OddRoom, "W1AW", 77)),
       TKivoxLinkKind::TxStart},
      {"audio", body(EncodeLinkAudio(buffer, sizeof buffer, OddRoom, "W1AW", Packet.data(), Packet.size())),
       TKivoxLinkKind::Audio},
      {"hello", EncodeLinkHello("bravo"), TKivoxLinkKind::Hello},
      {"bye", EncodeLinkSimple(TKivoxLinkKind::Bye), TKivoxLinkKind::Bye},
  };
}

// DecodeLinkMessage returns an empty string on success and error text otherwise. Every cut from
// zero bytes up to one short of the whole must be refused, so no prefix can pass as a complete
// message, and one byte too many must give exactly "trailing bytes".
TEST(LinkWire, EveryKindDecodesAsEncodedAndEveryShorterCutIsRefused) {
  for (const auto& trip : RoundTrips()) {
    ASSERT_FALSE(trip.Body.empty()) << trip.What;
    const std::string whole = Header + trip.Body;
    TKivoxLinkMessage message;
    ASSERT_EQ(DecodeLinkMessage(reinterpret_cast<const uint8_t*>(whole.data()), whole.size(), message), "")
        << trip.What;
    EXPECT_EQ(message.Kind, trip.Kind) << trip.What;
    EXPECT_EQ(message.Server, "alpha-1.example");
    EXPECT_EQ(message.Instance, 0x1122334455667788ULL);
    EXPECT_EQ(message.Since, 1234567u);
    if (trip.Kind == TKivoxLinkKind::Join) {
      EXPECT_EQ(message.Room, OddRoom);
      EXPECT_EQ(message.Location, "Here, there");
      EXPECT_EQ(message.Stamp, 99u);
    }
    if (trip.Kind == TKivoxLinkKind::Audio) {
      EXPECT_EQ(message.Packet, Packet);
    }
    if (trip.Kind == TKivoxLinkKind::Hello) {
      EXPECT_EQ(message.Target, "bravo");
    }
    // The same message object is reused for the refused decodes; only the returned text is checked
    // here.
    for (size_t cut = 0; cut < whole.size(); ++cut)
      EXPECT_NE(DecodeLinkMessage(reinterpret_cast<const uint8_t*>(whole.data()), cut, message), "")
          << trip.What << " cut at " << cut;
    const std::string longer = whole + "x";
    EXPECT_EQ(DecodeLinkMessage(reinterpret_cast<const uint8_t*>(longer.data()), longer.size(), message),
              "trailing bytes")
        << trip.What;
  }
}

// Each case must be refused by both the member and the audio encoder, which signal a refusal by
// returning a size of zero.
TEST(LinkWire, TextsThatCannotTravelAreNotEncoded) {
  uint8_t buffer[TKivoxLinkOutbox::FrameBytes];
  const struct {
    const char* What;
    std::string Room, Callsign;
  } cases[] = {
      {"empty room", "", "W1AW"},
      {"empty call sign", "NET", ""},
      {"line feed", "NET", "W1\nAW"},
      {"room too long", std::string(256, 'R'), "W1AW"},
      {"call sign too long", "NET", std::string(256, 'C')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeLinkMember(buffer, sizeof buffer, TKivoxLinkKind::Leave, c.Room, c.Callsign), 0u)
        << c.What;
    EXPECT_EQ(EncodeLinkAudio(buffer, sizeof buffer, c.Room, c.Callsign, Packet.data(), Packet.size()), 0u)
        << c.What;
  }
  // The same refusal applies when the frame given is only 10 bytes long.
  EXPECT_EQ(EncodeLinkJoin(buffer, 10, "NET", "W1AW", "x", 1), 0u) << "a frame too small";
  // The location is cut to 255 bytes, and the tab and the 0x7f byte each become a space, giving "a
  // b " as the first four bytes.
  EXPECT_EQ(LinkLocation(std::string("a\tb\x7f") + std::string(300, 'c')).size(), 255u);
  EXPECT_EQ(LinkLocation("a\tb\x7f").substr(0, 4), "a b ");
}

// With 500 entries and a limit of 4000, the state must be split over several bodies; only the
// first carries LinkStateFirst, only the last carries LinkStateLast.
TEST(LinkWire, AStateTooBigForOneMessageIsSplitFirstToLast) {
  std::vector<TKivoxLinkStateEntry> entries;
  for (int i = 0; i < 500; ++i)
    entries.push_back({"ROOM" + std::to_string(i % 7), "CALL" + std::to_string(i), "somewhere", i == 3,
                       static_cast<uint64_t>(i), 1000u + static_cast<uint64_t>(i)});
  const auto bodies = EncodeLinkState(entries, 4000);
  ASSERT_GT(bodies.size(), 1u);
  // seen counts entries across all bodies, so the checks prove the split keeps the original order
  // with no entry lost or repeated.
  size_t seen = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string whole = Header + bodies[i];
    TKivoxLinkMessage message;
    ASSERT_EQ(DecodeLinkMessage(reinterpret_cast<const uint8_t*>(whole.data()), whole.size(), message), "");
    EXPECT_EQ((message.Flags & LinkStateFirst) != 0, i == 0);
    EXPECT_EQ((message.Flags & LinkStateLast) != 0, i + 1 == bodies.size());
    for (const auto& entry : message.Entries) {
      EXPECT_EQ(entry.Callsign, "CALL" + std::to_string(seen));
      EXPECT_EQ(entry.Talking, seen == 3);
      EXPECT_EQ(entry.Stamp, seen);
      // The claim of a turn travels with it; a member not talking has none.
      EXPECT_EQ(entry.Claim, seen == 3 ? 1003u : 0u);
      ++seen;
    }
  }
  EXPECT_EQ(seen, entries.size());
}

TEST(LinkWire, NamesOfServersAreLettersDigitsDotsAndDashesUpToThirtyTwo) {
  const struct {
    std::string Name;
    bool Valid;
  } cases[] = {{"a", true}, {"kivox.example-1.org", true}, {std::string(32, 'x'), true},
               {"", false}, {std::string(33, 'x'), false}, {"with space", false},
               {"star*", false}, {"gt>", false}, {"under_score", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidLinkName(c.Name), c.Valid) << c.Name;
}

// Push hands the writer lambda the frame buffer and its size; the lambda returns how many bytes it
// wrote. With room for four, pushes 4 and 5 are refused and counted in Full, and Pop returns the
// frames oldest first.
TEST(LinkOutbox, AFullOutboxDropsAndCountsInsteadOfWaiting) {
  TKivoxLinkOutbox outbox(4);
  for (int i = 0; i < 6; ++i)
    outbox.Push([i](uint8_t* out, size_t) {
      out[0] = static_cast<uint8_t>(i);
      return size_t{1};
    });
  EXPECT_EQ(outbox.Full(), 2u);
  std::vector<int> taken;
  while (outbox.Pop([&](const TKivoxLinkOutbox::TFrame& frame) { taken.push_back(frame.Body[0]); })) {
  }
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3}));
}

// With a ring of 16, audio may fill only 12 places, so 8 of the 20 audio pushes fail. Control
// frames then take the last 4 places and two more are refused, giving 8 + 2 in Full.
TEST(LinkOutbox, AudioLeavesAQuarterOfTheRingToControlFramesWhichAreLostLast) {
  TKivoxLinkOutbox outbox(16);
  auto frame = [](uint8_t mark) {
    return [mark](uint8_t* out, size_t) {
      out[0] = mark;
      return size_t{1};
    };
  };
  size_t audio = 0;
  for (int i = 0; i < 20; ++i) audio += outbox.PushAudio(frame('a')) ? 1 : 0;
  EXPECT_EQ(audio, 12u);
  size_t control = 0;
  for (int i = 0; i < 6; ++i) control += outbox.Push(frame('c')) ? 1 : 0;
  EXPECT_EQ(control, 4u);
  EXPECT_EQ(outbox.Full(), 8u + 2u);
  // Once the publisher has taken frames, audio is welcome again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(outbox.Pop([](const TKivoxLinkOutbox::TFrame&) {}));
  // After three pops 13 frames remain, still above the 12 audio may use; two more pops leave 11,
  // and audio is taken again.
  EXPECT_FALSE(outbox.PushAudio(frame('a')));  // 13 wait: still past the audio's share
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(outbox.Pop([](const TKivoxLinkOutbox::TFrame&) {}));
  EXPECT_TRUE(outbox.PushAudio(frame('a')));
}

TEST(LinkOutbox, FramesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  // The ring holds every frame: a refusal here is a fault, not a full ring.
  TKivoxLinkOutbox outbox(1 << 16);
  constexpr int Threads = 8, Frames = 8000;
  std::atomic<int> refused{0}, done{0};
  std::vector<std::jthread> producers;
  for (int t = 0; t < Threads; ++t)
    producers.emplace_back([&outbox, &refused, &done, t]() {
      for (int i = 0; i < Frames; ++i) {
        // Each frame is the thread's number followed by its loop index, five bytes in all.
        const bool pushed = outbox.Push([&](uint8_t* out, size_t) {
          out[0] = static_cast<uint8_t>(t);
          std::memcpy(out + 1, &i, sizeof i);
          return size_t{1 + sizeof i};
        });
        if (!pushed) refused.fetch_add(1);
      }
      done.fetch_add(1);
      outbox.Wake();
    });
  std::vector<int> next(Threads, 0);
  int taken = 0;
  for (;;) {
    // The mark and the done count are both read before draining. If every producer had finished by
    // then, the drain empties the ring and the loop may stop. Any push or Wake after the mark lets
    // Wait(mark) return instead of sleeping on a state it has already drained.
    const uint32_t mark = outbox.Mark();
    const bool finished = done.load() == Threads;
    bool any = false;
    while (outbox.Pop([&](const TKivoxLinkOutbox::TFrame& frame) {
      int i;
      std::memcpy(&i, frame.Body + 1, sizeof i);
      // next holds the index each thread must show next, so a frame out of order or torn would
      // fail here.
      EXPECT_EQ(i, next[frame.Body[0]]++);
      ++taken;
    }))
      any = true;
    if (finished) break;
    if (!any) outbox.Wait(mark);
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(outbox.Full(), 0u);
  EXPECT_EQ(taken, Threads * Frames);
}

}  // namespace
