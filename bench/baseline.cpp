// kivox_baseline: the bare fan-out relay that kivoxd is measured against.
// One epoll thread. It answers version, login and join minimally, pings
// joined clients every 3 s, and copies each audio packet to the other members
// of the sender's room with one send per member. Everything else is ignored.
//
//   kivox_baseline PORT      (0: any free port; the port is printed first)
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchWire.h"

namespace {

using namespace bench;

// One connection, stored in conns_ at the index of its descriptor. fd −1 marks a free slot, and
// room is an index into rooms_, or −1 before a join.
struct Conn {
  int fd = -1;
  std::vector<uint8_t> in;
  std::string out;  // bytes the kernel did not take yet, in order
  int room = -1;
};

// The listener and the client sockets share one epoll set; each client's state lives in conns_,
// and room membership lives in rooms_ as lists of descriptors.
class Relay {
 public:
  explicit Relay(int listenFd) : listen_(listenFd), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    Watch(listen_, EPOLLIN);
  }

  void Run() {
    std::vector<epoll_event> events(1024);
    int64_t nextPing = NowNs() + kPingPeriodNs;
    for (;;) {
      // The 500 ms timeout lets the ping check run even when no socket is active, and adding the
      // period to nextPing keeps pings on a 3 s cadence.
      const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 500);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listen_) {
          AcceptAll();
          continue;
        }
        if (events[static_cast<size_t>(i)].events & EPOLLOUT) Flush(fd);
        if (events[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadAll(fd);
      }
      if (NowNs() >= nextPing) {
        PingAll();
        nextPing += kPingPeriodNs;
      }
    }
  }

 private:
  static constexpr int64_t kPingPeriodNs = 3'000'000'000;

  void Watch(int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  // Returns null for descriptors beyond the table and for slots already closed, so late events for
  // them are ignored.
  Conn* Find(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= conns_.size() || conns_[fd].fd < 0) return nullptr;
    return &conns_[static_cast<size_t>(fd)];
  }

  void AcceptAll() {
    for (;;) {
      // The listener is level-triggered, but accepting until accept4 fails empties the backlog in
      // one go.
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      SetNoDelay(fd);
      if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 1);
      // The slot is reset because descriptor numbers are reused after close.
      conns_[static_cast<size_t>(fd)] = Conn{};
      conns_[static_cast<size_t>(fd)].fd = fd;
      Watch(fd, EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP);
    }
  }

  void Close(Conn& conn) {
    Leave(conn);
    callsigns_.erase(conn.fd);
    close(conn.fd);
    // Resetting the slot sets fd to −1, which ReadAll checks after each handled message.
    conn = Conn{};
  }

  void Leave(Conn& conn) {
    if (conn.room < 0) return;
    auto& members = rooms_[static_cast<size_t>(conn.room)];
    // The room's id stays in roomIds_ even when its list becomes empty.
    std::erase(members, conn.fd);
    conn.room = -1;
  }

  void ReadAll(int fd) {
    Conn* conn = Find(fd);
    if (!conn) return;
    uint8_t chunk[65536];
    for (;;) {
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got > 0) {
        conn->in.insert(conn->in.end(), chunk, chunk + got);
        // Client sockets are edge-triggered, so reading goes on until EAGAIN.
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      // EOF or a hard error closes the connection and discards any unprocessed bytes.
      Close(*conn);
      return;
    }
    size_t off = 0;
    while (conn->fd >= 0) {
      const size_t used = Handle(*conn, conn->in.data() + off, conn->in.size() - off);
      // 0 means Handle closed the connection, after which the buffer is not touched.
      if (used == 0 || used == kIncomplete) break;
      off += used;
    }
    if (conn->fd >= 0) conn->in.erase(conn->in.begin(), conn->in.begin() + static_cast<long>(off));
  }

  // Bytes taken by the message at p, kIncomplete, or 0 after closing.
  size_t Handle(Conn& conn, const uint8_t* p, size_t size) {
    if (size == 0) return kIncomplete;
    switch (p[0]) {
      case kAudio:
        if (size < kAudioPacket) return kIncomplete;
        FanOut(conn, p);
        return kAudioPacket;
      case kVersion: {
        if (size < 5) return kIncomplete;
        std::string reply(1, static_cast<char>(kVersion));
        PutInt32(reply, 201);
        Send(conn, reply.data(), reply.size());
        return 5;
      }
      case kLogin: {
        // Login is the type byte and two int32s, 9 bytes in all; the reply is a room-name list
        // with zero names.
        if (size < 9) return kIncomplete;
        std::string reply(1, static_cast<char>(kRoomNames));
        PutInt32(reply, 0);
        Send(conn, reply.data(), reply.size());
        return 9;
      }
      case kJoin:
        return HandleJoin(conn, p, size);
      // These one-byte types are consumed and ignored, including the pings clients send back.
      case 0: case kSilence: case 3: case 5: case 6: case 7: case kCourtesy: case 9:
      case kPing: case kEndTx:
        return 1;
      default:
        // Any other type closes the connection.
        Close(conn);
        return 0;
    }
  }

  size_t HandleJoin(Conn& conn, const uint8_t* p, size_t size) {
    std::string callsign, room, location;
    // Once one string is incomplete, every later TakeString returns kIncomplete, so one check
    // after the fourth covers them all; the fourth string is skipped.
    size_t off = TakeString(p, size, 1, &callsign);
    off = TakeString(p, size, off, &room);
    off = TakeString(p, size, off, &location);
    off = TakeString(p, size, off);
    if (off == kIncomplete) return kIncomplete;
    // Leaving first makes a second join move the client instead of listing it in two rooms.
    Leave(conn);
    // Room ids follow first appearance: a new name gets the next index and an empty member list.
    auto [entry, added] = roomIds_.try_emplace(room, static_cast<int>(rooms_.size()));
    if (added) rooms_.emplace_back();
    conn.room = entry->second;
    auto& members = rooms_[static_cast<size_t>(conn.room)];
    members.push_back(conn.fd);
    callsigns_[conn.fd] = callsign;
    // The reply is two member messages. The first holds a single clear entry (action 4). The
    // second holds one add entry (action 0) per member, the joiner included, each with its
    // callsign, the joiner's location and a zero byte. Existing members get no update.
    std::string reply(1, static_cast<char>(kMembers));
    PutInt32(reply, 1);
    PutInt32(reply, 4);
    reply.push_back(static_cast<char>(kMembers));
    PutInt32(reply, static_cast<int32_t>(members.size()));
    for (int member : members) {
      PutInt32(reply, 0);
      PutString(reply, callsigns_[member]);
      PutString(reply, location);
      reply.push_back(0);
    }
    Send(conn, reply.data(), reply.size());
    return off;
  }

  void FanOut(Conn& sender, const uint8_t* packet) {
    // Audio from a connection that has not joined is dropped.
    if (sender.room < 0) return;
    for (int fd : rooms_[static_cast<size_t>(sender.room)]) {
      // One send per listener, the sender excluded.
      if (fd != sender.fd) Send(conns_[static_cast<size_t>(fd)], packet, kAudioPacket);
    }
  }

  void Send(Conn& conn, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    // Bytes go straight to the kernel only when nothing is queued, which keeps their order; after
    // a partial send or EAGAIN, the remainder is queued.
    if (conn.out.empty()) {
      const ssize_t sent = send(conn.fd, bytes, size, MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(size)) return;
      if (sent < 0 && errno != EAGAIN) return;  // the reader finds the broken socket
      const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
      bytes += done;
      size -= done;
    }
    conn.out.append(bytes, size);
  }

  void Flush(int fd) {
    Conn* conn = Find(fd);
    if (!conn || conn->out.empty()) return;
    // Sends the queued bytes once per writable event and erases what the kernel took.
    const ssize_t sent = send(fd, conn->out.data(), conn->out.size(), MSG_NOSIGNAL);
    if (sent > 0) conn->out.erase(0, static_cast<size_t>(sent));
  }

  void PingAll() {
    const char ping = static_cast<char>(kPing);
    // Only connections in a room are pinged.
    for (auto& members : rooms_)
      for (int fd : members) Send(conns_[static_cast<size_t>(fd)], &ping, 1);
  }

  int listen_;
  int epoll_;
  std::vector<Conn> conns_;
  // Member descriptors per room id, in join order.
  std::vector<std::vector<int>> rooms_;
  // Room name to index in rooms_.
  std::unordered_map<std::string, int> roomIds_;
  // Callsign per descriptor, used to list members in join replies.
  std::unordered_map<int, std::string> callsigns_;
};

int OpenListener(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  // SO_REUSEADDR lets the port be bound again soon after an earlier run closed it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  // Binds to loopback only; with port 0 the kernel picks a port, and getsockname reads it back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    perror("kivox_baseline: listen");
    std::exit(1);
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // PORT is the first output line, and flushing makes it visible at once to a process reading the
  // pipe.
  std::printf("PORT %u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE keeps a write to a closed peer from ending the relay; the sends also pass
  // MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_IGN);
  // Each client holds a descriptor, so many clients need the raised limit.
  RaiseOpenFileLimit();
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  Relay relay(OpenListener(static_cast<uint16_t>(port)));
  relay.Run();
}
