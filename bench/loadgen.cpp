// kivox_loadgen: many voice clients from one epoll thread.
//
//   kivox_loadgen --port P --pid PID --scenario NAME [--clients N] [--rooms R]
//                 [--duration S] [--count K] [--label TEXT] [--pending N] [--ipv6]
//   kivox_loadgen --free-port          prints a free loopback port
//   kivox_loadgen --wait-port P        waits until something listens on P
//
// Every client connects to 127.0.0.1 from a loopback address it shares with
// at most 199 others (127.0.x.y), or with --ipv6 from ::1 to ::1, announces version 120, logs in, joins
// its room and answers every ping. The first client of each room talks: its
// audio packets carry a sequence number, the room and the send time
// (CLOCK_MONOTONIC ns); listeners take the arrival time. One line starting
// with RESULT sums the run up, including the server's CPU time, peak RSS and
// thread count read from /proc/PID.
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchWire.h"

namespace {

using namespace bench;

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
  std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
  std::exit(2);
}

struct Client {
  int fd = -1;
  int room = 0;
  bool talker = false;
  bool connected = false;
  bool admitted = false;
  bool closed = false;
  bool sawClear = false;
  bool refused = false;
  std::vector<uint8_t> in;
  std::string out;
  int64_t connectAt = 0;
  uint64_t received = 0;
  uint64_t pings = 0;
  int sent = 0;
  int64_t nextSend = 0;
};

struct ServerStats {
  double cpuSeconds = 0;
  long hwmKiB = 0;
  long threads = 0;
};

class ServerProbe {
 public:
  explicit ServerProbe(int pid) : pid_(pid) {}
  void Sample() {
    if (pid_ <= 0) return;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) stats_.hwmKiB = std::atol(line.c_str() + 6);
      if (line.rfind("Threads:", 0) == 0)
        stats_.threads = std::max(stats_.threads, std::atol(line.c_str() + 8));
    }
    std::ifstream statFile("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    stats_.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  const ServerStats& Stats() const { return stats_; }

 private:
  int pid_;
  ServerStats stats_;
};

class LoadGenerator {
 public:
  LoadGenerator(Scenario scenario, uint16_t port, int pid)
      : s_(std::move(scenario)), port_(port), probe_(pid), epoll_(epoll_create1(EPOLL_CLOEXEC)),
        clients_(static_cast<size_t>(s_.clients)), roomSize_(static_cast<size_t>(s_.rooms), 0) {
    for (int i = 0; i < s_.clients; ++i) {
      Client& c = clients_[static_cast<size_t>(i)];
      c.room = i % s_.rooms;
      c.talker = s_.talkers && i < s_.rooms;
    }
  }

  void Run(const std::string& label) {
    start_ = NowNs();
    Admit();
    admitNs_ = lastAdmit_ - start_;
    Pump(NowNs() + 1'000'000'000);  // let the join announcements settle
    for (const auto& c : clients_)
      if (c.admitted && !c.closed) ++roomSize_[static_cast<size_t>(c.room)];
    probe_.Sample();
    cpuBeforeRun_ = probe_.Stats().cpuSeconds;
    if (s_.talkers) {
      Talk();
      Drain();
    } else {
      Pump(NowNs() + static_cast<int64_t>(s_.duration * 1e9));
    }
    probe_.Sample();
    Report(label);
  }

 private:
  // Connects every client and waits until each has its member list.
  void Admit() {
    const int64_t deadline = start_ + 180'000'000'000;
    size_t next = 0;
    while (admittedCount_ + failed_ < clients_.size() && NowNs() < deadline) {
      while (next < clients_.size() &&
             (s_.maxPending == 0 || next - admittedCount_ - failed_ < static_cast<size_t>(s_.maxPending)))
      {
        Connect(clients_[next], next);
        ++next;
      }
      Poll(50);
    }
  }

  void Talk() {
    const int64_t begin = NowNs();
    if (s_.rate > 0) {
      const int64_t period = 1'000'000'000 / s_.rate;
      const int perTalker = static_cast<int>(s_.duration * s_.rate);
      for (auto& c : clients_)
        if (c.talker) c.nextSend = begin + period * c.room / std::max(1, s_.rooms);
      for (;;) {
        int64_t now = NowNs();
        int64_t soonest = INT64_MAX;
        for (auto& c : clients_) {
          if (!c.talker || c.closed || c.sent >= perTalker) continue;
          if (c.nextSend <= now) {
            QueueAudio(c, 1);
            c.nextSend += period;
          }
          soonest = std::min(soonest, c.nextSend);
        }
        if (soonest == INT64_MAX) break;
        now = NowNs();
        Poll(soonest > now ? static_cast<int>((soonest - now) / 1'000'000) : 0);
      }
    } else {
      for (;;) {
        bool pending = false, eager = false;
        for (auto& c : clients_) {
          if (!c.talker || c.closed || c.sent >= s_.count) continue;
          pending = true;
          if (c.out.empty()) {
            QueueAudio(c, std::min(16, s_.count - c.sent));
            eager = eager || c.out.empty();
          }
        }
        if (!pending) break;
        Poll(eager ? 0 : 10);
      }
    }
    talkEnd_ = NowNs();
  }

  // Waits for the deliveries still under way: until all arrived, or nothing
  // arrived for 3 s.
  void Drain() {
    const uint64_t expected = Expected();
    uint64_t seen = received_;
    int64_t lastProgress = NowNs();
    while (received_ < expected && NowNs() - lastProgress < 3'000'000'000) {
      Poll(20);
      if (received_ != seen) {
        seen = received_;
        lastProgress = NowNs();
      }
    }
    Pump(NowNs() + 200'000'000);
  }

  void Pump(int64_t until) {
    for (int64_t now = NowNs(); now < until; now = NowNs())
      Poll(static_cast<int>(std::min<int64_t>(100, (until - now) / 1'000'000 + 1)));
  }

  void Connect(Client& c, size_t index) {
    c.fd = socket(s_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      perror("kivox_loadgen: socket");
      c.closed = true;
      ++failed_;
      return;
    }
    SetNoDelay(c.fd);
    if (static_cast<size_t>(c.fd) >= byFd_.size()) byFd_.resize(static_cast<size_t>(c.fd) + 1, nullptr);
    byFd_[static_cast<size_t>(c.fd)] = &c;
    c.connectAt = NowNs();
    if (s_.ipv6) {
      // ::1 is one address: --pending keeps the joins waiting at once under
      // the server's cap per address.
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(port_);
      connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      // As clients of a real server, they come from many addresses: the
      // server lets at most 256 connections from one address wait for their
      // join.
      sockaddr_in source = Loopback(0);
      source.sin_addr.s_addr = htonl(0x7f000000u +
                                     (1u + static_cast<uint32_t>(index / 200)) * 256u + 1u +
                                     static_cast<uint32_t>(index % 200));
      const int one = 1;
      setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      if (bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        perror("kivox_loadgen: bind");
      sockaddr_in address = Loopback(port_);
      connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    event.data.fd = c.fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    std::string hello(1, static_cast<char>(kVersion));
    PutInt32(hello, 120);
    hello.push_back(static_cast<char>(kLogin));
    PutInt32(hello, 120);
    PutInt32(hello, static_cast<int32_t>(index) + 1000);
    hello.push_back(static_cast<char>(kJoin));
    char callsign[32];
    std::snprintf(callsign, sizeof callsign, "B%05zu", index);
    char room[16];
    std::snprintf(room, sizeof room, "R%04d", c.room);
    PutString(hello, callsign);
    PutString(hello, room);
    PutString(hello, "loadgen");
    PutString(hello, "");
    c.out = std::move(hello);
  }

  void Poll(int timeoutMs) {
    epoll_event events[512];
    const int ready = epoll_wait(epoll_, events, 512, std::max(0, timeoutMs));
    for (int i = 0; i < ready; ++i) {
      Client* c = byFd_[static_cast<size_t>(events[i].data.fd)];
      if (!c || c->closed) continue;
      if (events[i].events & EPOLLOUT) {
        if (!c->connected) {
          int error = 0;
          socklen_t length = sizeof error;
          getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            Lose(*c);
            continue;
          }
          c->connected = true;
        }
        Flush(*c);
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ReadAll(*c);
    }
    const int64_t now = NowNs();
    if (now >= nextSample_) {
      probe_.Sample();
      nextSample_ = now + 500'000'000;
    }
  }

  void Lose(Client& c) {
    if (c.closed) return;
    c.closed = true;
    if (!c.admitted) ++failed_;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    byFd_[static_cast<size_t>(c.fd)] = nullptr;
    close(c.fd);
  }

  void Flush(Client& c) {
    while (!c.out.empty()) {
      const ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        c.out.erase(0, static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && c.connected) Lose(c);
      return;
    }
  }

  void Send(Client& c, std::string_view bytes) {
    c.out.append(bytes);
    if (c.connected) Flush(c);
  }

  void QueueAudio(Client& c, int packets) {
    std::string batch;
    batch.reserve(static_cast<size_t>(packets) * kAudioPacket);
    const int64_t now = NowNs();
    for (int i = 0; i < packets; ++i) {
      uint8_t packet[kAudioPacket] = {};
      packet[0] = kAudio;
      const uint32_t seq = static_cast<uint32_t>(c.sent++);
      const uint32_t room = static_cast<uint32_t>(c.room);
      std::memcpy(packet + 1, &seq, 4);
      std::memcpy(packet + 5, &room, 4);
      std::memcpy(packet + 9, &now, 8);
      batch.append(reinterpret_cast<const char*>(packet), kAudioPacket);
    }
    if (firstSend_ == 0) firstSend_ = now;
    sentTotal_ += static_cast<uint64_t>(packets);
    Send(c, batch);
  }

  void ReadAll(Client& c) {
    uint8_t chunk[65536];
    for (;;) {
      const ssize_t got = recv(c.fd, chunk, sizeof chunk, 0);
      if (got > 0) {
        c.in.insert(c.in.end(), chunk, chunk + got);
        if (static_cast<size_t>(got) < sizeof chunk) break;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      Parse(c);
      Lose(c);
      return;
    }
    Parse(c);
  }

  void Parse(Client& c) {
    size_t off = 0;
    while (!c.closed) {
      const size_t used = Message(c, c.in.data() + off, c.in.size() - off);
      if (used == kIncomplete) break;
      off += used;
    }
    if (!c.closed) c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(off));
  }

  // Bytes taken by the server message at p, or kIncomplete.
  size_t Message(Client& c, const uint8_t* p, size_t size) {
    if (size == 0) return kIncomplete;
    switch (p[0]) {
      case kAudio: {
        if (size < kAudioPacket) return kIncomplete;
        int64_t sentAt;
        std::memcpy(&sentAt, p + 9, 8);
        const int64_t now = NowNs();
        latencies_.push_back(now - sentAt);
        lastReceipt_ = now;
        ++c.received;
        ++received_;
        return kAudioPacket;
      }
      case kSilence:
      case kCourtesy:
        return 1;
      case kPing: {
        ++c.pings;
        const char pong = static_cast<char>(kPing);
        Send(c, std::string_view(&pong, 1));
        return 1;
      }
      case kVersion:
        return size >= 5 ? 5 : kIncomplete;
      case kText: {
        const size_t end = TakeString(p, size, 1);
        if (end == kIncomplete) return kIncomplete;
        c.refused = true;
        ++refused_;
        return end;
      }
      case kRoomNames: {
        size_t off = SkipInt32(size, 1);
        if (off == kIncomplete) return kIncomplete;
        const uint32_t n = GetUInt32(p + 1);
        for (uint32_t i = 0; i < n && off != kIncomplete; ++i) off = TakeString(p, size, off);
        return off;
      }
      case kMembers:
        return Members(c, p, size);
      default:
        std::fprintf(stderr, "kivox_loadgen: unexpected message type %u\n", p[0]);
        Lose(c);
        return kIncomplete;
    }
  }

  // The member list that follows a clear is the one a join answers with.
  size_t Members(Client& c, const uint8_t* p, size_t size) {
    size_t off = SkipInt32(size, 1);
    if (off == kIncomplete) return kIncomplete;
    const uint32_t n = GetUInt32(p + 1);
    bool clear = false;
    for (uint32_t i = 0; i < n; ++i) {
      if (SkipInt32(size, off) == kIncomplete) return kIncomplete;
      const uint32_t action = GetUInt32(p + off);
      off += 4;
      if (action == 0) {
        off = TakeString(p, size, TakeString(p, size, off));
        if (off == kIncomplete || off >= size) return kIncomplete;
        ++off;
      } else if (action == 4) {
        clear = true;
      } else {
        off = TakeString(p, size, off);
      }
      if (off == kIncomplete) return kIncomplete;
    }
    if (clear && n == 1) {
      c.sawClear = true;
    } else if (c.sawClear && !c.admitted) {
      c.admitted = true;
      ++admittedCount_;
      lastAdmit_ = NowNs();
    }
    return off;
  }

  uint64_t Expected() const {
    uint64_t expected = 0;
    for (const auto& c : clients_) {
      const size_t members = roomSize_[static_cast<size_t>(c.room)];
      if (c.talker && members > 0) expected += static_cast<uint64_t>(c.sent) * (members - 1);
    }
    return expected;
  }

  size_t Dropped() const {
    size_t dropped = 0;
    for (const auto& c : clients_) dropped += c.admitted && c.closed;
    return dropped;
  }

  double Percentile(double q) {
    if (latencies_.empty()) return 0;
    const size_t k = std::min(latencies_.size() - 1, static_cast<size_t>(q * static_cast<double>(latencies_.size())));
    std::nth_element(latencies_.begin(), latencies_.begin() + static_cast<long>(k), latencies_.end());
    return static_cast<double>(latencies_[k]) / 1000.0;
  }

  void Report(const std::string& label) {
    const double p50 = Percentile(0.50), p90 = Percentile(0.90), p99 = Percentile(0.99);
    const double max = latencies_.empty() ? 0
                           : static_cast<double>(*std::max_element(latencies_.begin(), latencies_.end())) / 1000.0;
    const int64_t span = (lastReceipt_ > firstSend_ && firstSend_ > 0) ? lastReceipt_ - firstSend_ : 0;
    const double perSecond = span > 0 ? static_cast<double>(received_) * 1e9 / static_cast<double>(span) : 0;
    uint64_t minPings = UINT64_MAX;
    for (const auto& c : clients_)
      if (c.admitted) minPings = std::min(minPings, c.pings);
    if (minPings == UINT64_MAX) minPings = 0;
    const ServerStats& server = probe_.Stats();
    std::printf(
        "RESULT scenario=%s server=%s clients=%d admitted=%zu rooms=%d sent=%llu expected=%llu "
        "received=%llu p50_us=%.0f p90_us=%.0f p99_us=%.0f max_us=%.0f admit_ms=%.0f "
        "deliveries_per_s=%.0f dropped=%zu refused=%zu min_pings=%llu cpu_s=%.2f run_cpu_s=%.2f hwm_mib=%.1f "
        "threads=%ld\n",
        s_.name.c_str(), label.c_str(), s_.clients, admittedCount_, s_.rooms,
        static_cast<unsigned long long>(sentTotal_), static_cast<unsigned long long>(Expected()),
        static_cast<unsigned long long>(received_), p50, p90, p99, max,
        static_cast<double>(admitNs_) / 1e6, perSecond, Dropped(),
        refused_, static_cast<unsigned long long>(minPings), server.cpuSeconds,
        server.cpuSeconds - cpuBeforeRun_, static_cast<double>(server.hwmKiB) / 1024.0, server.threads);
    std::fflush(stdout);
  }

  Scenario s_;
  uint16_t port_;
  ServerProbe probe_;
  int epoll_;
  std::vector<Client> clients_;
  std::vector<size_t> roomSize_;
  std::vector<Client*> byFd_;
  std::vector<int64_t> latencies_;
  size_t admittedCount_ = 0;
  size_t failed_ = 0;
  size_t refused_ = 0;
  uint64_t sentTotal_ = 0;
  uint64_t received_ = 0;
  int64_t start_ = 0;
  int64_t lastAdmit_ = 0;
  int64_t admitNs_ = 0;
  int64_t firstSend_ = 0;
  int64_t lastReceipt_ = 0;
  int64_t talkEnd_ = 0;
  int64_t nextSample_ = 0;
  double cpuBeforeRun_ = 0;
};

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
    std::fprintf(stderr, "usage: kivox_loadgen --port P --pid PID --scenario NAME [--clients N] "
                         "[--rooms R] [--duration S] [--count K] [--label TEXT]\n");
    return 2;
  }
  Scenario scenario = Preset(name);
  if (const char* v = value("--clients")) scenario.clients = std::atoi(v);
  if (const char* v = value("--rooms")) scenario.rooms = std::max(1, std::atoi(v));
  if (const char* v = value("--duration")) scenario.duration = std::atof(v);
  if (const char* v = value("--count")) scenario.count = std::atoi(v);
  if (const char* v = value("--pending")) scenario.maxPending = std::atoi(v);
  scenario.ipv6 = std::find(args.begin(), args.end(), "--ipv6") != args.end();
  const int pid = value("--pid") ? std::atoi(value("--pid")) : 0;
  const std::string label = value("--label") ? value("--label") : "server";
  LoadGenerator generator(scenario, static_cast<uint16_t>(std::atoi(port)), pid);
  generator.Run(label);
  return 0;
}
