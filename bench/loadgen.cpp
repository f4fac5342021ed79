// kivox_loadgen: many voice clients from one epoll thread.
//
//   kivox_loadgen --port P[,P...] --pid PID[,PID...] --scenario NAME [--clients N]
//                 [--rooms R] [--duration S] [--count K] [--label TEXT] [--pending N]
//                 [--ipv6]
//   kivox_loadgen --free-port          prints a free loopback port
//   kivox_loadgen --wait-port P        waits until something listens on P
//
// Every client connects to 127.0.0.1 from a loopback address it shares with
// at most 199 others (127.0.x.y), or with --ipv6 from ::1 to ::1, announces version 120, logs in, joins
// its room and answers every ping. One client of each room talks: its audio
// packets carry a sequence number, the room, the talker and the send time
// (CLOCK_MONOTONIC ns); listeners take the arrival time and check that each
// packet reaches them once and in order. One line starting with RESULT sums
// the run up, including the server's CPU time, peak RSS and thread count read
// from /proc/PID.
//
// With several ports the clients are spread over several servers that link
// the same rooms: client i is in room i % R on server (i / R) % S, and the
// talker of room r is on server r % S, so every server has talkers and
// listeners both; a delivery is local when talker and listener share a
// server and remote otherwise. CPU is summed over the servers, peak RSS and
// threads are the largest of any one.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchWire.h"
#include "bench/LoadGenerator.h"

namespace {

using namespace bench;

Scenario Preset(const std::string& name) {
  if (name == "realtime") return {name, 1000, 100, 8, 30, 0, true, 0};
  // Every client connects at once: the server counts a connection against
  // its address only until its join is in, so a burst into one busy room is
  // admitted in full without pacing.
  if (name == "bigroom") return {name, 1000, 1, 8, 30, 0, true, 0};
  if (name == "flood") return {name, 200, 10, 0, 0, 3000, true, 0};
  if (name == "joinstorm") return {name, 5000, 1, 0, 2, 0, false, 0};
  // Joined idle clients held for a minute, answering every ping.
  if (name == "scale" || name == "ceiling") return {name, 10000, 1000, 0, 60, 0, false, 200};
  // Three servers on one bus, 3 members per room on each.
  if (name == "linked") return {name, 900, 100, 8, 20, 0, true, 0};
  std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
  std::exit(2);
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("%u\n", ntohs(address.sin_port));
  close(fd);
  return 0;
}

int WaitPort(uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return 0;
    usleep(100'000);
  }
  std::fprintf(stderr, "kivox_loadgen: nothing listens on port %u\n", port);
  return 1;
}

// "1,2,3" as numbers.
std::vector<int> IntList(const std::string& text) {
  std::vector<int> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    numbers.push_back(std::atoi(text.substr(start, comma - start).c_str()));
    start = comma + 1;
  }
  return numbers;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto value = [&](const std::string& key) -> const char* {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == key) return args[i + 1].c_str();
    return nullptr;
  };
  if (!args.empty() && args[0] == "--free-port") return FreePort();
  if (const char* port = value("--wait-port")) return WaitPort(static_cast<uint16_t>(std::atoi(port)));
  const char* port = value("--port");
  const char* name = value("--scenario");
  if (!port || !name) {
    std::fprintf(stderr, "usage: kivox_loadgen --port P[,P...] --pid PID[,PID...] --scenario NAME "
                         "[--clients N] [--rooms R] [--duration S] [--count K] [--label TEXT]\n");
    return 2;
  }
  Scenario scenario = Preset(name);
  if (const char* v = value("--clients")) scenario.clients = std::atoi(v);
  if (const char* v = value("--rooms")) scenario.rooms = std::max(1, std::atoi(v));
  if (const char* v = value("--duration")) scenario.duration = std::atof(v);
  if (const char* v = value("--count")) scenario.count = std::atoi(v);
  if (const char* v = value("--pending")) scenario.maxPending = std::atoi(v);
  scenario.ipv6 = std::find(args.begin(), args.end(), "--ipv6") != args.end();
  std::vector<uint16_t> ports;
  for (int p : IntList(port)) ports.push_back(static_cast<uint16_t>(p));
  const std::vector<int> pids = value("--pid") ? IntList(value("--pid")) : std::vector<int>{};
  if (ports.empty() || std::find(ports.begin(), ports.end(), 0) != ports.end()) {
    std::fprintf(stderr, "kivox_loadgen: bad --port %s\n", port);
    return 2;
  }
  const std::string label = value("--label") ? value("--label") : "server";
  RunLoadGenerator(scenario, ports, pids, label);
  return 0;
}
