#pragma once
// Exactly-once accounting of audio deliveries. Every audio packet a talker
// sends carries its sequence number, room, talker and send time, and the
// server relays it unchanged, so each receipt can be checked on its own: a
// listener that hears a sequence number twice got a duplicate, one that hears
// it after a later one got it out of order, one that hears a talker of another
// room (or itself) got it misrouted. Latency is kept apart for listeners on the
// talker's own server (local) and on another server (remote); the load
// generator measures both with one clock.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// The audio payload as the load generator lays it out.
struct AudioStamp {
  uint32_t seq = 0;
  uint32_t room = 0;
  int64_t sentNs = 0;
  uint32_t talker = 0;
};

constexpr size_t kStampSize = 20;

// Writes the stamp at the start of an audio payload of at least kStampSize bytes.
void PutStamp(uint8_t* payload, const AudioStamp& stamp);
AudioStamp GetStamp(const uint8_t* payload);

class DeliveryLedger {
 public:
  // clients: listeners are numbered 0..clients-1; packetsPerTalker: the most
  // sequence numbers a talker sends in the run.
  DeliveryLedger(size_t clients, size_t packetsPerTalker);

  // Load generator thread only. listenerRoom is the room the listener joined;
  // talkerRoom the room of the talker named in the stamp (or -1 when the
  // stamp names no talker of the run).
  void Receive(size_t listener, int listenerRoom, int talkerRoom, const AudioStamp& stamp, bool local,
               int64_t latencyNs);

  uint64_t Received(bool local) const { return local ? localReceived_ : remoteReceived_; }
  uint64_t Unique() const { return unique_; }
  uint64_t Duplicates() const { return duplicates_; }
  uint64_t Reordered() const { return reordered_; }
  uint64_t Misrouted() const { return misrouted_; }

  // Latency percentile q (0..1) in microseconds of the local, remote or all
  // receipts; 0 when there are none. Reorders the samples.
  enum class Which { kLocal, kRemote, kAll };
  double PercentileUs(Which which, double q);
  double MaxUs() const;

 private:
  size_t perTalker_;
  std::vector<uint8_t> seen_;      // clients x perTalker_, one byte per (listener, sequence)
  std::vector<int64_t> lastSeq_;   // per listener, the highest sequence number heard
  std::vector<int64_t> local_;
  std::vector<int64_t> remote_;
  std::vector<int64_t> all_;
  uint64_t localReceived_ = 0;
  uint64_t remoteReceived_ = 0;
  uint64_t unique_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t reordered_ = 0;
  uint64_t misrouted_ = 0;
};

}  // namespace bench
