#pragma once
// The load generator's clients, all on one epoll thread: see loadgen.cpp for
// what they do and what the RESULT line holds.
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Scenario {
  std::string name;
  int clients = 0;
  int rooms = 0;
  int rate = 0;         // packets per second per talker; 0: as fast as taken
  double duration = 0;  // seconds of talking (rate > 0) or of holding (no talkers)
  int count = 0;        // packets per talker when rate is 0
  bool talkers = true;
  int maxPending = 0;   // connections being admitted at once; 0: all at once
  bool ipv6 = false;    // every client connects from and to ::1
};

// The delivery counts of a run, as its RESULT line has them.
struct LoadResult {
  size_t clients = 0;
  size_t admitted = 0;
  size_t completeLists = 0;
  uint64_t expected = 0;
  uint64_t received = 0;
  uint64_t unique = 0;
  uint64_t duplicates = 0;
  uint64_t reordered = 0;
  uint64_t misrouted = 0;
  uint64_t localExpected = 0;
  uint64_t localReceived = 0;
  uint64_t remoteExpected = 0;
  uint64_t remoteReceived = 0;
};

// Admits the scenario's clients to the servers listening on ports (one or
// several linked servers), runs it and prints its RESULT line; pids are the
// servers' processes, read for CPU, peak RSS and threads.
LoadResult RunLoadGenerator(const Scenario& scenario, const std::vector<uint16_t>& ports, const std::vector<int>& pids,
                      const std::string& label);

}  // namespace bench
