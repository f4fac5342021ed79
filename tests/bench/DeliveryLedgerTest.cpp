/*
 * Tests the benchmark's delivery ledger: an audio stamp read back from a payload unchanged, each
 * receipt sorted as unique, duplicate, reordered or misrouted and counted as local or remote, and
 * latency percentiles that keep local and remote apart and ignore duplicates.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/DeliveryLedger.h"

namespace {

using bench::AudioStamp;
using bench::DeliveryLedger;
using Which = DeliveryLedger::Which;

TEST(DeliveryLedger, StampSurvivesTheAudioPayloadUnchanged) {
  // A negative sent time checks that the signed field keeps its sign through the payload.
  const AudioStamp stamp{0xA1B2C3D4u, 77u, -1234567890123LL, 899u};
  std::array<uint8_t, 198> payload{};
  bench::PutStamp(payload.data(), stamp);
  const AudioStamp back = bench::GetStamp(payload.data());
  EXPECT_EQ(back.seq, stamp.seq);
  EXPECT_EQ(back.room, stamp.room);
  EXPECT_EQ(back.sentNs, stamp.sentNs);
  EXPECT_EQ(back.talker, stamp.talker);
}

// One receipt as the load generator reports it to the ledger.
struct Receipt {
  size_t listener;
  int listenerRoom;
  int talkerRoom;  // -1: the stamp names no talker of the run, or the listener itself
  uint32_t seq;
  uint32_t stampRoom;
  bool local;
};

struct Case {
  std::string name;
  std::vector<Receipt> receipts;
  // Expected counts in order: unique, duplicates, reordered, misrouted, then receipts counted as
  // local and as remote.
  uint64_t unique, duplicates, reordered, misrouted, local, remote;
};

TEST(DeliveryLedger, CountsEachReceiptAsOnceDuplicateOutOfOrderOrMisrouted) {
  // Received counts duplicates and reordered receipts too (the second case: 1 unique but 2
  // remote), while misrouted ones count in neither direction.
  const std::vector<Case> cases = {
      {"in order, local and remote", {{0, 3, 3, 0, 3, true}, {0, 3, 3, 1, 3, true}, {1, 3, 3, 0, 3, false}},
       3, 0, 0, 0, 2, 1},
      {"the same sequence twice to one listener", {{0, 3, 3, 5, 3, false}, {0, 3, 3, 5, 3, false}}, 1, 1, 0, 0, 0, 2},
      {"the same sequence to two listeners is no duplicate", {{0, 3, 3, 5, 3, true}, {1, 3, 3, 5, 3, true}},
       2, 0, 0, 0, 2, 0},
      {"an earlier sequence after a later one", {{0, 3, 3, 4, 3, true}, {0, 3, 3, 2, 3, true}}, 2, 0, 1, 0, 2, 0},
      {"a talker of another room", {{0, 3, 4, 0, 4, true}}, 0, 0, 0, 1, 0, 0},
      {"a stamp whose room is not its talker's", {{0, 3, 3, 0, 9, true}}, 0, 0, 0, 1, 0, 0},
      {"no talker of the run, or the listener hearing itself", {{0, 3, -1, 0, 3, true}}, 0, 0, 0, 1, 0, 0},
      {"a sequence past the run's last", {{0, 3, 3, 10, 3, true}, {0, 3, 3, 0xFFFFFFFFu, 3, true}}, 0, 0, 0, 2, 0, 0},
      {"a listener past the run's clients", {{2, 3, 3, 0, 3, true}}, 0, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two clients and ten sequences: listener 2, sequence 10 and sequence 0xFFFFFFFF fall outside
    // the run and count as misrouted.
    DeliveryLedger ledger(2, 10);
    for (const Receipt& r : c.receipts)
      ledger.Receive(r.listener, r.listenerRoom, r.talkerRoom, AudioStamp{r.seq, r.stampRoom, 0, 0}, r.local, 1000);
    EXPECT_EQ(ledger.Unique(), c.unique);
    EXPECT_EQ(ledger.Duplicates(), c.duplicates);
    EXPECT_EQ(ledger.Reordered(), c.reordered);
    EXPECT_EQ(ledger.Misrouted(), c.misrouted);
    EXPECT_EQ(ledger.Received(true), c.local);
    EXPECT_EQ(ledger.Received(false), c.remote);
  }
}

TEST(DeliveryLedger, KeepsLocalAndRemoteLatenciesApartAndLeavesDuplicatesOut) {
  DeliveryLedger ledger(3, 100);
  for (uint32_t seq = 0; seq < 100; ++seq) {
    // With the stamp's sent time 0, the last argument sets the latency in nanoseconds: 100'000
    // reads back as 100 microseconds.
    ledger.Receive(0, 1, 1, AudioStamp{seq, 1, 0, 0}, true, 100'000);
    ledger.Receive(1, 1, 1, AudioStamp{seq, 1, 0, 0}, false, 2'000'000);
  }
  // A late duplicate must not move the figures.
  ledger.Receive(1, 1, 1, AudioStamp{0, 1, 0, 0}, false, 900'000'000);
  EXPECT_DOUBLE_EQ(ledger.PercentileUs(Which::kLocal, 0.5), 100.0);
  EXPECT_DOUBLE_EQ(ledger.PercentileUs(Which::kRemote, 0.5), 2000.0);
  // Half the first-time receipts take 100 and half 2000 microseconds, so the 99th percentile of
  // both together is 2000, and the 900 ms duplicate leaves the maximum at 2000.
  EXPECT_DOUBLE_EQ(ledger.PercentileUs(Which::kAll, 0.99), 2000.0);
  EXPECT_DOUBLE_EQ(ledger.MaxUs(), 2000.0);
  EXPECT_EQ(ledger.Duplicates(), 1u);
}

TEST(DeliveryLedger, ReportsZeroLatencyWhenNothingArrived) {
  // With zero sequences in the run, even sequence 0 is misrouted, so no latency is recorded and
  // every figure falls back to zero.
  DeliveryLedger ledger(1, 0);
  ledger.Receive(0, 0, 0, AudioStamp{0, 0, 0, 0}, true, 5);
  EXPECT_EQ(ledger.Misrouted(), 1u);
  EXPECT_EQ(ledger.PercentileUs(Which::kRemote, 0.5), 0.0);
  EXPECT_EQ(ledger.MaxUs(), 0.0);
}

}  // namespace
