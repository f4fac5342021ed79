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
};

// Admits the scenario's clients to the servers listening on ports (one or
// several linked servers), runs it and prints its RESULT line; pids are the
// servers' processes, read for CPU, peak RSS and threads.
void RunLoadGenerator(const Scenario& scenario, const std::vector<uint16_t>& ports, const std::vector<int>& pids,
                      const std::string& label);

}  // namespace bench
