#pragma once
// Small helpers shared by the load generator and the baseline relay: the
// byte encoding of the client protocol, incremental (a parser answers
// "incomplete" instead of blocking), and socket set-up.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

constexpr uint8_t kAudio = 1;
constexpr uint8_t kSilence = 2;
constexpr uint8_t kCourtesy = 8;
constexpr uint8_t kVersion = 10;
constexpr uint8_t kText = 11;
constexpr uint8_t kPing = 12;
constexpr uint8_t kEndTx = 13;
constexpr uint8_t kRoomNames = 20;
constexpr uint8_t kLogin = 21;
constexpr uint8_t kMembers = 22;
constexpr uint8_t kJoin = 26;
constexpr size_t kAudioPayload = 198;
constexpr size_t kAudioPacket = kAudioPayload + 1;
constexpr size_t kIncomplete = static_cast<size_t>(-1);

inline int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline void PutInt32(std::string& out, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

inline void PutString(std::string& out, std::string_view text) {
  const size_t length = text.size();
  if (length < 255) {
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(static_cast<char>(255));
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
  }
  out.append(text);
}

inline uint32_t GetUInt32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Offset just past the int32 at off, or kIncomplete.
inline size_t SkipInt32(size_t size, size_t off) { return off + 4 <= size ? off + 4 : kIncomplete; }

// Offset just past the string at off, or kIncomplete; text receives it.
inline size_t TakeString(const uint8_t* p, size_t size, size_t off, std::string* text = nullptr) {
  if (off == kIncomplete || off >= size) return kIncomplete;
  size_t length = p[off++];
  if (length == 255) {
    if (off + 2 > size) return kIncomplete;
    length = static_cast<size_t>(p[off]) | static_cast<size_t>(p[off + 1]) << 8;
    off += 2;
    if (length == 65535) {
      if (off + 4 > size) return kIncomplete;
      length = GetUInt32(p + off);
      off += 4;
    }
  }
  if (off + length > size) return kIncomplete;
  if (text) text->assign(reinterpret_cast<const char*>(p + off), length);
  return off + length;
}

inline void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline void SetNoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Thousands of sockets in one process need the hard open-file limit.
inline void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace bench
