/*
 * Packs and unpacks the 20-byte audio stamp and keeps the ledger's counters and latency samples.
 * Receive sorts each receipt in turn: first as misrouted or not, then as a duplicate through one
 * seen byte per listener and sequence, then as reordered against the highest sequence that
 * listener has heard. Only first receipts add latency samples, and the percentile queries later
 * partially sort those samples in place.
 */
#include "bench/DeliveryLedger.h"

#include <algorithm>
#include <cstring>

namespace bench {

// Fields are copied in host byte order, so a stamp reads back correctly in the process that wrote
// it: sequence at 0, room at 4, send time at 8, talker at 16.
void PutStamp(uint8_t* payload, const AudioStamp& stamp) {
  std::memcpy(payload, &stamp.seq, 4);
  std::memcpy(payload + 4, &stamp.room, 4);
  std::memcpy(payload + 8, &stamp.sentNs, 8);
  std::memcpy(payload + 16, &stamp.talker, 4);
}

AudioStamp GetStamp(const uint8_t* payload) {
  AudioStamp stamp;
  std::memcpy(&stamp.seq, payload, 4);
  std::memcpy(&stamp.room, payload + 4, 4);
  std::memcpy(&stamp.sentNs, payload + 8, 8);
  std::memcpy(&stamp.talker, payload + 16, 4);
  return stamp;
}

DeliveryLedger::DeliveryLedger(size_t clients, size_t packetsPerTalker)
    : perTalker_(packetsPerTalker), seen_(clients * packetsPerTalker, 0), lastSeq_(clients, -1) {}

void DeliveryLedger::Receive(size_t listener, int listenerRoom, int talkerRoom, const AudioStamp& stamp,
                             bool local, int64_t latencyNs) {
  // A packet for another room, from an unknown talker or past the run's
  // sequence numbers is never a delivery of ours: count it and keep it out
  // of the latencies.
  if (listener >= lastSeq_.size() || talkerRoom != listenerRoom || stamp.room != static_cast<uint32_t>(talkerRoom) ||
      stamp.seq >= perTalker_) {
    ++misrouted_;
    return;
  }
  (local ? localReceived_ : remoteReceived_)++;
  // One byte per (listener, sequence) pair: with 1000 packets per talker, listener 3 hearing
  // sequence 7 uses slot 3007.
  uint8_t& seen = seen_[listener * perTalker_ + stamp.seq];
  if (seen) {
    ++duplicates_;
    return;
  }
  seen = 1;
  ++unique_;
  if (static_cast<int64_t>(stamp.seq) < lastSeq_[listener]) ++reordered_;
  lastSeq_[listener] = std::max<int64_t>(lastSeq_[listener], stamp.seq);
  (local ? local_ : remote_).push_back(latencyNs);
  all_.push_back(latencyNs);
}

double DeliveryLedger::PercentileUs(Which which, double q) {
  std::vector<int64_t>& samples = which == Which::kLocal ? local_ : which == Which::kRemote ? remote_ : all_;
  if (samples.empty()) return 0;
  // k is floor(q × count), capped at the last index: 10 samples at q = 0.9 give k = 9, the
  // largest, and at q = 0.5 give k = 5, the sixth smallest.
  const size_t k = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(k), samples.end());
  return static_cast<double>(samples[k]) / 1000.0;
}

double DeliveryLedger::MaxUs() const {
  return all_.empty() ? 0 : static_cast<double>(*std::max_element(all_.begin(), all_.end())) / 1000.0;
}

}  // namespace bench
