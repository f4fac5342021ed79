/*
 * Drives a scenario's clients against one or more servers from a single edge-triggered epoll loop
 * and prints one RESULT line. Run goes through fixed phases. Admit connects the clients and waits
 * for each join's member list, and a one-second pump lets announcements settle. Room sizes are
 * then counted and linked servers' lists get time to converge, after which talkers send stamped
 * audio while Poll reads and parses every socket. Each audio receipt goes to the DeliveryLedger,
 * whose counts are set against Expected, derived from the room sizes and from what each talker
 * sent; the server processes are sampled every half second and at the end.
 */
#include "bench/LoadGenerator.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/BenchWire.h"
#include "bench/DeliveryLedger.h"
#include "bench/ServerProbe.h"

namespace bench {
namespace {

// One simulated client. Its index in clients_ is its identity: it appears in its callsign and
// login and in the talker field of its stamps. admitted turns true on the first member list after
// the clear-only one (sawClear), and closed turns true once its socket is given up.
struct Client {
  int fd = -1;
  int room = 0;
  size_t server = 0;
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
  int members = 0;  // as the member list updates tell it, since the last clear
  int sent = 0;
  int64_t nextSend = 0;
};

class LoadGenerator {
 public:
  // Clients are laid out round-robin: room = i mod rooms, group = i / rooms, server = group mod
  // servers, and a client talks only when its group equals room mod servers, so each room has at
  // most one talker. With 4 rooms and 2 servers, client 5 is in room 1, group 1, on server 1, and
  // is room 1's talker. The ledger is sized for duration × rate packets per talker, or count when
  // rate is 0.
  LoadGenerator(Scenario scenario, std::vector<uint16_t> ports, const std::vector<int>& pids)
      : s_(std::move(scenario)), ports_(std::move(ports)), epoll_(epoll_create1(EPOLL_CLOEXEC)),
        clients_(static_cast<size_t>(s_.clients)),
        roomSize_(static_cast<size_t>(s_.rooms) * ports_.size(), 0),
        ledger_(clients_.size(), s_.talkers ? static_cast<size_t>(s_.rate > 0 ? s_.duration * s_.rate : s_.count) : 0) {
    for (int pid : pids) probes_.emplace_back(pid);
    const size_t servers = ports_.size();
    for (int i = 0; i < s_.clients; ++i) {
      Client& c = clients_[static_cast<size_t>(i)];
      c.room = i % s_.rooms;
      const size_t group = static_cast<size_t>(i / s_.rooms);
      c.server = group % servers;
      c.talker = s_.talkers && group == static_cast<size_t>(c.room) % servers;
    }
  }

  // The clients leave with the generator, so that a caller running several
  // loads in one process starts each on servers without the last one's.
  ~LoadGenerator() {
    // Lose has already closed the sockets of closed clients, so only the rest are closed here.
    for (const auto& c : clients_)
      if (!c.closed && c.fd >= 0) close(c.fd);
    close(epoll_);
  }

  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  // The phases depend on their order: room sizes are counted only after admission and the settling
  // pump, and Expected and CompleteLists read them. The CPU sample taken before talking lets the
  // report separate the cost of the run from the cost of admission.
  LoadResult Run(const std::string& label) {
    start_ = NowNs();
    Admit();
    // lastAdmit_ is the time of the last admission, so this is how long admitting everyone took.
    admitNs_ = lastAdmit_ - start_;
    Pump(NowNs() + 1'000'000'000);  // let the join announcements settle
    for (const auto& c : clients_)
      if (c.admitted && !c.closed) ++roomSize_[RoomOn(c.room, c.server)];
    if (ports_.size() > 1) SettleMemberLists();
    cpuBeforeRun_ = SampleServers().cpuSeconds;
    if (s_.talkers) {
      Talk();
      Drain();
    } else {
      Pump(NowNs() + static_cast<int64_t>(s_.duration * 1e9));
    }
    SampleServers();
    Report(label);
    return Result();
  }

 private:
  // Flat index of a (room, server) pair: with 2 servers, room 3 on server 1 is slot 7.
  size_t RoomOn(int room, size_t server) const { return static_cast<size_t>(room) * ports_.size() + server; }

  // Members of the room on every server together.
  size_t RoomTotal(int room) const {
    size_t total = 0;
    for (size_t server = 0; server < ports_.size(); ++server) total += roomSize_[RoomOn(room, server)];
    return total;
  }

  // Linked servers learn of each other's members over the bus: wait, up to
  // 10 s, until every client lists its whole room across the servers, so
  // that talking starts on a link that has settled.
  void SettleMemberLists() {
    const int64_t begin = NowNs();
    while (NowNs() - begin < 10'000'000'000 && CompleteLists() < admittedCount_) Poll(50);
    settleNs_ = NowNs() - begin;
  }

  // Counts the live admitted clients whose member count equals the admitted total of their room
  // over all servers.
  size_t CompleteLists() const {
    size_t complete = 0;
    for (const auto& c : clients_)
      complete += c.admitted && !c.closed && static_cast<size_t>(c.members) == RoomTotal(c.room);
    return complete;
  }

  // CPU seconds add up across servers, while peak RSS and thread count keep the largest single
  // server's value.
  ServerStats SampleServers() {
    ServerStats sum;
    for (auto& probe : probes_) {
      probe.Sample();
      sum.cpuSeconds += probe.Stats().cpuSeconds;
      sum.hwmKiB = std::max(sum.hwmKiB, probe.Stats().hwmKiB);
      sum.threads = std::max(sum.threads, probe.Stats().threads);
    }
    servers_ = sum;
    return sum;
  }

  // Connects every client and waits until each has its member list.
  void Admit() {
    const int64_t deadline = start_ + 180'000'000'000;
    size_t next = 0;
    // Admission gives up after 180 s. next − admitted − failed is the number of connections still
    // in flight, and new ones open only while it is under maxPending. For example, with maxPending
    // 100 and 250 opened, 120 admitted and 10 failed, 120 are in flight and none open.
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
      // Rate mode: period is the gap between a talker's packets, 20 ms at 50 packets per second.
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
            // Adding to the previous due time, not to now, keeps the schedule fixed, and a talker
            // that fell behind sends again on the next pass.
            c.nextSend += period;
          }
          soonest = std::min(soonest, c.nextSend);
        }
        // No talker has a packet left to send, or every one is closed.
        if (soonest == INT64_MAX) break;
        now = NowNs();
        // Waits until the earliest due packet in whole milliseconds, so a wait under 1 ms becomes
        // a non-blocking poll.
        Poll(soonest > now ? static_cast<int>((soonest - now) / 1'000'000) : 0);
      }
    } else {
      for (;;) {
        bool pending = false, eager = false;
        for (auto& c : clients_) {
          if (!c.talker || c.closed || c.sent >= s_.count) continue;
          pending = true;
          // Count mode queues up to 16 packets only once the previous batch has left the buffer,
          // so the kernel's send buffer sets the pace.
          if (c.out.empty()) {
            QueueAudio(c, std::min(16, s_.count - c.sent));
            // If the kernel took the whole batch at once, the next pass polls without waiting;
            // otherwise it waits up to 10 ms for EPOLLOUT.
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
    // Expected is derived from what talkers actually sent, so it is final once Talk returns.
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
    // A last 200 ms still reads late arrivals, so duplicates that come after the count was reached
    // are counted too.
    Pump(NowNs() + 200'000'000);
  }

  void Pump(int64_t until) {
    // The timeout is the remaining time plus 1 ms, capped at 100 ms, so Poll never spins with a
    // zero timeout before the deadline.
    for (int64_t now = NowNs(); now < until; now = NowNs())
      Poll(static_cast<int>(std::min<int64_t>(100, (until - now) / 1'000'000 + 1)));
  }

  // The socket is non-blocking, so connect returns at once and Poll learns the outcome from the
  // first EPOLLOUT and SO_ERROR. The whole hello waits in out until then.
  void Connect(Client& c, size_t index) {
    c.fd = socket(s_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      perror("kivox_loadgen: socket");
      c.closed = true;
      ++failed_;
      return;
    }
    SetNoDelay(c.fd);
    // byFd_ maps a descriptor to its client; the pointers stay valid because clients_ is never
    // resized after construction.
    if (static_cast<size_t>(c.fd) >= byFd_.size()) byFd_.resize(static_cast<size_t>(c.fd) + 1, nullptr);
    byFd_[static_cast<size_t>(c.fd)] = &c;
    c.connectAt = NowNs();
    if (s_.ipv6) {
      // ::1 is one address: --pending keeps the joins waiting at once under
      // the server's cap per address.
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(ports_[c.server]);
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
      // IP_BIND_ADDRESS_NO_PORT defers choosing the local port to connect, so bind reserves no
      // port ahead of time.
      setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      if (bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        perror("kivox_loadgen: bind");
      sockaddr_in address = Loopback(ports_[c.server]);
      connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    epoll_event event{};
    // Edge-triggered, so ReadAll and Flush loop instead of doing one read or write per event;
    // EPOLLRDHUP reports the server's close.
    event.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    event.data.fd = c.fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    // The hello holds three messages. Version is the type plus an int32. Login is the type plus
    // two int32s, the second being index + 1000. Join is the type plus the callsign, the room, the
    // text loadgen and an empty string. Client 7 in room 3 joins as B00007 to R0003.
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
    // At most 512 events are handled per call; the rest stay ready for the next one.
    const int ready = epoll_wait(epoll_, events, 512, std::max(0, timeoutMs));
    for (int i = 0; i < ready; ++i) {
      // Descriptors of lost clients map to null, so late events for them are dropped.
      Client* c = byFd_[static_cast<size_t>(events[i].data.fd)];
      if (!c || c->closed) continue;
      if (events[i].events & EPOLLOUT) {
        // The first writable event after connect tells whether it succeeded; a non-zero SO_ERROR
        // loses the client.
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
    // Sampling every 500 ms catches thread counts during the run, not only at its end.
    if (now >= nextSample_) {
      SampleServers();
      nextSample_ = now + 500'000'000;
    }
  }

  void Lose(Client& c) {
    if (c.closed) return;
    c.closed = true;
    // A client lost before admission counts as failed, so Admit's loop can still end.
    if (!c.admitted) ++failed_;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    // The slot is cleared because the kernel may give the same descriptor to the next Connect.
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
      // Errors before the connection completes are left to Poll's SO_ERROR check, and EAGAIN
      // leaves the rest queued for the next EPOLLOUT.
      if (sent < 0 && errno != EAGAIN && c.connected) Lose(c);
      return;
    }
  }

  void Send(Client& c, std::string_view bytes) {
    c.out.append(bytes);
    // Before connect completes the bytes only queue, and Poll's first EPOLLOUT sends them.
    if (c.connected) Flush(c);
  }

  void QueueAudio(Client& c, int packets) {
    std::string batch;
    // Each packet is the audio type byte plus 198 bytes, the first 20 holding the stamp and the
    // rest zero; all packets of a batch share one send time.
    batch.reserve(static_cast<size_t>(packets) * kAudioPacket);
    const int64_t now = NowNs();
    for (int i = 0; i < packets; ++i) {
      uint8_t packet[kAudioPacket] = {};
      packet[0] = kAudio;
      AudioStamp stamp;
      stamp.seq = static_cast<uint32_t>(c.sent++);
      stamp.room = static_cast<uint32_t>(c.room);
      stamp.sentNs = now;
      // The talker field is the client's index, recovered from its address in clients_.
      stamp.talker = static_cast<uint32_t>(&c - clients_.data());
      PutStamp(packet + 1, stamp);
      batch.append(reinterpret_cast<const char*>(packet), kAudioPacket);
    }
    // firstSend_ starts the span that the report divides deliveries by.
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
        // A read shorter than the chunk is taken to mean the socket is drained for now.
        if (static_cast<size_t>(got) < sizeof chunk) break;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      // recv returned 0 (the server closed) or a hard error: the messages already received are
      // still parsed before the client is lost.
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
    // Only whole messages are erased, and a partial one at the tail waits for the next read; after
    // Lose the buffer is left alone.
    if (!c.closed) c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(off));
  }

  // Bytes taken by the server message at p, or kIncomplete.
  size_t Message(Client& c, const uint8_t* p, size_t size) {
    if (size == 0) return kIncomplete;
    switch (p[0]) {
      case kAudio: {
        if (size < kAudioPacket) return kIncomplete;
        const AudioStamp stamp = GetStamp(p + 1);
        // Latency is now minus the stamp's send time, both read from the same monotonic clock in
        // this process.
        const int64_t now = NowNs();
        const size_t listener = static_cast<size_t>(&c - clients_.data());
        // A talker hearing itself is as wrong as a listener hearing another room.
        const bool known = stamp.talker < clients_.size() && stamp.talker != listener &&
                           clients_[stamp.talker].talker;
        // An unknown talker passes room −1, which the ledger counts as misrouted; a receipt is
        // local when talker and listener share a server.
        const Client* talker = known ? &clients_[stamp.talker] : nullptr;
        ledger_.Receive(listener, c.room, talker ? talker->room : -1, stamp, talker && talker->server == c.server,
                        now - stamp.sentNs);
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
        // A version message is the type byte plus one int32.
        return size >= 5 ? 5 : kIncomplete;
      case kText: {
        const size_t end = TakeString(p, size, 1);
        if (end == kIncomplete) return kIncomplete;
        // A text message is counted as a refusal by the server.
        c.refused = true;
        ++refused_;
        return end;
      }
      case kRoomNames: {
        size_t off = SkipInt32(size, 1);
        if (off == kIncomplete) return kIncomplete;
        const uint32_t n = GetUInt32(p + 1);
        // The room-name list is skipped: n strings after the int32 count, where an incomplete
        // string ends the loop with kIncomplete.
        for (uint32_t i = 0; i < n && off != kIncomplete; ++i) off = TakeString(p, size, off);
        return off;
      }
      case kMembers:
        return Members(c, p, size);
      default:
        std::fprintf(stderr, "kivox_loadgen: unexpected message type %u\n", p[0]);
        // An unknown type ends the client, and returning kIncomplete stops Parse.
        Lose(c);
        return kIncomplete;
    }
  }

  // The member list that follows a clear is the one a join answers with.
  size_t Members(Client& c, const uint8_t* p, size_t size) {
    // Each entry is an int32 action. Action 0 adds a member and carries two strings and one byte,
    // action 4 clears the list, and any other action carries one string. Of those others, only
    // action 1 lowers the count.
    size_t off = SkipInt32(size, 1);
    if (off == kIncomplete) return kIncomplete;
    const uint32_t n = GetUInt32(p + 1);
    bool clear = false;
    int change = 0;  // applied only once the whole message is in
    for (uint32_t i = 0; i < n; ++i) {
      if (SkipInt32(size, off) == kIncomplete) return kIncomplete;
      const uint32_t action = GetUInt32(p + off);
      off += 4;
      if (action == 0) {
        // The inner TakeString's kIncomplete passes through the outer one, so one check covers
        // both strings and the trailing byte.
        off = TakeString(p, size, TakeString(p, size, off));
        if (off == kIncomplete || off >= size) return kIncomplete;
        ++off;
        ++change;
      } else if (action == 4) {
        clear = true;
        change = 0;
      } else {
        off = TakeString(p, size, off);
        change -= action == 1;
      }
      if (off == kIncomplete) return kIncomplete;
    }
    // members changes only after the whole message has parsed, so a message parsed again after
    // more bytes arrive is not counted twice.
    c.members = (clear ? 0 : c.members) + change;
    // A join is answered first by a list holding only a clear, then by the full list. For a room
    // of 3, the first message sets members to 0 and sawClear, and the second sets members to 3 and
    // admits the client.
    if (clear && n == 1) {
      c.sawClear = true;
    } else if (c.sawClear && !c.admitted) {
      c.admitted = true;
      ++admittedCount_;
      lastAdmit_ = NowNs();
    }
    return off;
  }


  // Deliveries owed to the listeners on the talker's own server (local) or
  // on the others (remote).
  uint64_t Expected(bool local) const {
    uint64_t expected = 0;
    for (const auto& c : clients_) {
      if (!c.talker) continue;
      for (size_t server = 0; server < ports_.size(); ++server) {
        const size_t members = roomSize_[RoomOn(c.room, server)];
        if ((server == c.server) != local) continue;
        // The talker does not hear itself on its own server. A talker that sent 100 packets, with
        // 5 members on its server and 4 on another, owes 400 local and 400 remote deliveries.
        const size_t listeners = server == c.server ? (members > 0 ? members - 1 : 0) : members;
        expected += static_cast<uint64_t>(c.sent) * listeners;
      }
    }
    return expected;
  }

  uint64_t Expected() const { return Expected(true) + Expected(false); }

  size_t Dropped() const {
    size_t dropped = 0;
    // Counts admitted clients that later lost their connection.
    for (const auto& c : clients_) dropped += c.admitted && c.closed;
    return dropped;
  }

  LoadResult Result() const {
    LoadResult result;
    result.clients = clients_.size();
    result.admitted = admittedCount_;
    result.completeLists = CompleteLists();
    result.expected = Expected();
    result.received = received_;
    result.unique = ledger_.Unique();
    result.duplicates = ledger_.Duplicates();
    result.reordered = ledger_.Reordered();
    result.misrouted = ledger_.Misrouted();
    result.localExpected = Expected(true);
    result.localReceived = ledger_.Received(true);
    result.remoteExpected = Expected(false);
    result.remoteReceived = ledger_.Received(false);
    return result;
  }

  void Report(const std::string& label) {
    using Which = DeliveryLedger::Which;
    const double p50 = ledger_.PercentileUs(Which::kAll, 0.50), p90 = ledger_.PercentileUs(Which::kAll, 0.90),
                 p99 = ledger_.PercentileUs(Which::kAll, 0.99);
    // The delivery rate covers first send to last receipt; with no sends or no receipts it is 0.
    const int64_t span = (lastReceipt_ > firstSend_ && firstSend_ > 0) ? lastReceipt_ - firstSend_ : 0;
    const double perSecond = span > 0 ? static_cast<double>(received_) * 1e9 / static_cast<double>(span) : 0;
    uint64_t minPings = UINT64_MAX;
    // min_pings is the fewest pings any admitted client answered, or 0 when none was admitted.
    for (const auto& c : clients_)
      if (c.admitted) minPings = std::min(minPings, c.pings);
    if (minPings == UINT64_MAX) minPings = 0;
    const ServerStats& server = servers_;
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf(
        "RESULT scenario=%s server=%s clients=%d admitted=%zu rooms=%d sent=%llu expected=%llu "
        "received=%llu p50_us=%.0f p90_us=%.0f p99_us=%.0f max_us=%.0f admit_ms=%.0f "
        "deliveries_per_s=%.0f dropped=%zu refused=%zu min_pings=%llu cpu_s=%.2f run_cpu_s=%.2f hwm_mib=%.1f "
        "threads=%ld servers=%zu unique=%llu duplicates=%llu reordered=%llu misrouted=%llu "
        "local_expected=%llu local_received=%llu local_p50_us=%.0f remote_expected=%llu remote_received=%llu "
        "remote_p50_us=%.0f lists_complete=%zu settle_ms=%.0f\n",
        s_.name.c_str(), label.c_str(), s_.clients, admittedCount_, s_.rooms, u(sentTotal_), u(Expected()),
        u(received_), p50, p90, p99, ledger_.MaxUs(), static_cast<double>(admitNs_) / 1e6, perSecond, Dropped(),
        refused_, u(minPings), server.cpuSeconds, server.cpuSeconds - cpuBeforeRun_,
        static_cast<double>(server.hwmKiB) / 1024.0, server.threads, ports_.size(), u(ledger_.Unique()),
        u(ledger_.Duplicates()), u(ledger_.Reordered()), u(ledger_.Misrouted()), u(Expected(true)),
        u(ledger_.Received(true)), ledger_.PercentileUs(Which::kLocal, 0.50), u(Expected(false)),
        u(ledger_.Received(false)), ledger_.PercentileUs(Which::kRemote, 0.50), CompleteLists(),
        static_cast<double>(settleNs_) / 1e6);
    std::fflush(stdout);
  }

  Scenario s_;
  std::vector<uint16_t> ports_;
  std::vector<ServerProbe> probes_;
  ServerStats servers_;
  int epoll_;
  std::vector<Client> clients_;
  std::vector<size_t> roomSize_;  // admitted members per room and server, see RoomOn
  DeliveryLedger ledger_;
  // Indexed by descriptor; null for any descriptor with no live client.
  std::vector<Client*> byFd_;
  // Admitted and failed together tell Admit how many connections have settled.
  size_t admittedCount_ = 0;
  size_t failed_ = 0;
  size_t refused_ = 0;
  uint64_t sentTotal_ = 0;
  // All audio receipts of all clients, duplicates and misroutes included; Drain watches it for
  // progress.
  uint64_t received_ = 0;
  int64_t start_ = 0;
  int64_t lastAdmit_ = 0;
  int64_t admitNs_ = 0;
  int64_t firstSend_ = 0;
  int64_t lastReceipt_ = 0;
  int64_t talkEnd_ = 0;
  int64_t nextSample_ = 0;
  int64_t settleNs_ = 0;
  // Server CPU seconds when talking starts; the report subtracts it for run_cpu_s.
  double cpuBeforeRun_ = 0;
};

}  // namespace

// The generator's destructor closes every client socket before this returns, so the next run
// starts with none open.
LoadResult RunLoadGenerator(const Scenario& scenario, const std::vector<uint16_t>& ports, const std::vector<int>& pids,
                      const std::string& label) {
  LoadGenerator generator(scenario, ports, pids);
  return generator.Run(label);
}

}  // namespace bench
