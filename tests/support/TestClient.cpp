/*
 * Implements a test client that builds requests byte by byte and decodes server messages from a
 * receive buffer. Fill appends whatever one recv returns to buffer_. Next runs a Decoder over the
 * front of that buffer: a message cut short throws Incomplete, which leaves the buffer untouched
 * until more bytes arrive; a whole message is cut off and returned with its raw bytes. NextOfType,
 * ReadRaw and WaitClosed share the same buffer_ and peerClosed_, so bytes one of them reads stay
 * available to the others. Integers are four little-endian bytes, and a string is a length prefix
 * followed by its bytes.
 */
#include "tests/support/TestClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "protocol/MessageTypes.h"

namespace {

// Uses the steady clock, so a change of the wall clock cannot stretch or cut short a deadline.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Thrown by the decoder when the buffer ends inside a message.
struct Incomplete {};

// Decodes one message from the front of a buffer without consuming it.
class Decoder {
 public:
  explicit Decoder(const std::string& buffer) : buffer_(buffer) {}

  size_t Used() const { return pos_; }

  const char* Take(size_t n) {
    // Compares what remains with n instead of adding n to pos_, so a huge length read from the
    // stream cannot wrap around; it is simply treated as not yet arrived.
    if (buffer_.size() - pos_ < n) throw Incomplete{};
    const char* p = buffer_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint8_t Byte() { return static_cast<uint8_t>(*Take(1)); }
  uint32_t Unsigned(size_t bytes) {
    const char* p = Take(bytes);
    uint32_t value = 0;
    // Little-endian: the bytes 2A 01 give 0x012A = 298.
    for (size_t i = 0; i < bytes; ++i) value |= uint32_t(uint8_t(p[i])) << (8 * i);
    return value;
  }
  int32_t Int32() { return static_cast<int32_t>(Unsigned(4)); }
  std::string String() {
    // One byte below 255 is the length itself. 255 escapes to two bytes, and 65535 in those two
    // escapes to four. A 300-byte string thus starts FF 2C 01.
    uint32_t length = Byte();
    if (length == 255) {
      length = Unsigned(2);
      if (length == 65535) length = Unsigned(4);
    }
    return std::string(Take(length), length);
  }
  TestClientInfo ClientInfo() {
    TestClientInfo info;
    info.ClientID = Int32();
    for (auto& part : info.Address) part = Int32();
    info.Kind = Int32();
    info.Expiry = Int32();
    info.Callsign = String();
    info.Location = String();
    info.RoomName = String();
    return info;
  }
  // A count that cannot be right is a broken stream, not a wait for more.
  int32_t Count() {
    int32_t n = Int32();
    if (n < 0 || n > 1000000) throw std::runtime_error("implausible count");
    return n;
  }

 private:
  const std::string& buffer_;
  size_t pos_ = 0;
};

// Reads the body for the type byte already taken. Types 2, 8 and 12 have no body, and audio is
// always 198 bytes. An unknown type only sets Unknown, because its length cannot be known.
void DecodeBody(Decoder& in, ServerMessage& message) {
  switch (message.Type) {
    case 1:
      message.Audio.assign(in.Take(198), 198);
      break;
    case 2:
    case 8:
    case 12:
      break;
    case 10:
      message.Value = in.Int32();
      break;
    case 11:
      message.Text = in.String();
      break;
    case 15:
      for (int32_t i = in.Count(); i > 0; --i) {
        TestAdminEntry e;
        e.Callsign = in.String();
        e.RoomName = in.String();
        e.Transmitting = in.Byte();
        e.ClientVersion = in.Int32();
        e.Zero1 = in.Int32();
        e.Zero2 = in.Int32();
        e.PingMs = in.Int32();
        e.BytesOut = in.Int32();
        e.BytesIn = in.Int32();
        message.Admins.push_back(std::move(e));
      }
      break;
    case 16:
      for (int32_t i = in.Count(); i > 0; --i) message.Infos.push_back(in.ClientInfo());
      break;
    case 20:
      for (int32_t i = in.Count(); i > 0; --i) message.RoomNames.push_back(in.String());
      break;
    case 22:
      for (int32_t i = in.Count(); i > 0; --i) {
        TestMemberEntry e;
        e.Action = in.Int32();
        // Actions 0 to 3 carry a call sign, and action 0 also carries the location and the
        // transmitting byte; any other action has nothing after its int32.
        if (e.Action >= 0 && e.Action <= 3) e.Callsign = in.String();
        if (e.Action == 0) {
          e.Location = in.String();
          e.Transmitting = in.Byte();
        }
        message.Members.push_back(std::move(e));
      }
      break;
    default:
      message.Unknown = true;
      break;
  }
}

}  // namespace

TestClient::~TestClient() { Close(); }

bool TestClient::Connect(uint16_t port, int timeoutMs) {
  Close();
  // SOCK_CLOEXEC closes the socket in any child that execs, such as a daemon or control run
  // started by the test.
  int fd = ::socket(IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage address{};
  socklen_t addressSize;
  if (IPv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
    addressSize = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addressSize = sizeof in4;
  }
  if (SourceAddress != 0 && !IPv6) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(SourceAddress);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return false;
    }
  }
  // Non-blocking connect so that a full backlog cannot hang the test.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), addressSize);
  // When poll times out or fails, rc stays nonzero and the socket is closed below. A loopback
  // connect that completes at once skips the poll.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      rc = error == 0 ? 0 : -1;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, flags);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  // Bytes and the close flag of an earlier connection must not be decoded as this one's.
  buffer_.clear();
  peerClosed_ = false;
  return true;
}

void TestClient::Close() {
  // The buffer is kept, so Buffered still shows leftover bytes until the next Connect.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TestClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool TestClient::Send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

bool TestClient::SendByte(uint8_t type) { return Send(std::string(1, char(type))); }

bool TestClient::SendVersion(int32_t version) {
  return Send(std::string(1, char(10)) + EncodeInt32(version));
}

bool TestClient::SendLogin(int32_t version, int32_t clientId) {
  return Send(std::string(1, char(21)) + EncodeInt32(version) + EncodeInt32(clientId));
}

bool TestClient::SendJoin(const std::string& callsign, const std::string& room,
                          const std::string& location, const std::string& password) {
  return Send(std::string(1, char(26)) + EncodeString(callsign) + EncodeString(room) +
              EncodeString(location) + EncodeString(password));
}

bool TestClient::SendAudio(const std::string& payload) {
  return Send(std::string(1, char(1)) + payload);
}

bool TestClient::SendAdminRequest(const std::string& password) {
  return Send(std::string(1, char(14)) + EncodeString(password));
}

bool TestClient::SendAddRestriction(const TestClientInfo& info) {
  return Send(std::string(1, char(18)) + EncodeClientInfo(info));
}

bool TestClient::SendRemoveRestrictions(const TestClientInfo& info) {
  return Send(std::string(1, char(19)) + EncodeClientInfo(info));
}

// 120 encodes as 78 00 00 00; -1 as FF FF FF FF.
std::string TestClient::EncodeInt32(int32_t value) {
  std::string out(4, '\0');
  auto u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = char((u >> (8 * i)) & 0xFF);
  return out;
}

// Lengths from 65534 up take the four-byte form after FF FF FF, which the decoder reaches through
// the 65535 escape.
std::string TestClient::EncodeString(const std::string& text) {
  const size_t length = text.size();
  std::string out;
  if (length < 255) {
    out.push_back(char(length));
  } else if (length < 65534) {
    out.push_back(char(255));
    out.push_back(char(length & 0xFF));
    out.push_back(char((length >> 8) & 0xFF));
  } else {
    out += "\xFF\xFF\xFF";
    out += EncodeInt32(static_cast<int32_t>(length));
  }
  return out + text;
}

std::string TestClient::EncodeClientInfo(const TestClientInfo& info) {
  std::string out = EncodeInt32(info.ClientID);
  for (int32_t part : info.Address) out += EncodeInt32(part);
  out += EncodeInt32(info.Kind) + EncodeInt32(info.Expiry);
  return out + EncodeString(info.Callsign) + EncodeString(info.Location) +
         EncodeString(info.RoomName);
}

std::string TestClient::AudioPayload(uint8_t seed) {
  std::string payload(198, '\0');
  // Byte i is seed + i modulo 256: seed 7 gives 07 08 … CC, so two talkers' packets can be told
  // apart.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(uint8_t(seed + i));
  return payload;
}

// Makes one recv per call. Once recv reports end or error, peerClosed_ stays set, and every later
// Fill fails at once until Connect resets it.
bool TestClient::Fill(int64_t deadlineMs) {
  if (fd_ < 0 || peerClosed_) return false;
  for (;;) {
    int64_t left = deadlineMs - NowMs();
    if (left < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      peerClosed_ = true;
      return false;
    }
    buffer_.append(chunk, size_t(n));
    return true;
  }
}

std::optional<ServerMessage> TestClient::Next(int timeoutMs, bool skipPings) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    // Buffered bytes are decoded before any wait, so a message already received comes back even
    // with a timeout of 0.
    if (!buffer_.empty()) {
      ServerMessage message;
      Decoder in(buffer_);
      bool complete = true;
      try {
        message.Type = in.Byte();
        DecodeBody(in, message);
      } catch (const Incomplete&) {
        complete = false;
      } catch (const std::runtime_error&) {
        message.Unknown = true;
      }
      if (complete) {
        // An unknown message has no known end, so it takes the whole buffer; Raw then holds
        // everything received so far.
        size_t used = message.Unknown ? buffer_.size() : in.Used();
        message.Raw = buffer_.substr(0, used);
        buffer_.erase(0, used);
        // The ping is answered before the skip check, so pings that are skipped still get their
        // answer.
        if (message.Type == 12 && autoAnswerPings_) SendByte(12);
        if (message.Type == 12 && skipPings) continue;
        return message;
      }
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::optional<ServerMessage> TestClient::NextOfType(uint8_t type, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int left = static_cast<int>(deadline - NowMs());
    if (left < 0) return std::nullopt;
    // Asking for type 12 turns off skipping, since otherwise no ping could ever be returned.
    auto message = Next(left, type != 12);
    if (!message || message->Type == type) return message;
    // After an unknown message the stream cannot be decoded any further, so the search ends.
    if (message->Unknown) return std::nullopt;
  }
}

std::string TestClient::ReadRaw(size_t n, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  // Stops at n bytes, at the deadline, or at the close; the result can be shorter than n.
  while (buffer_.size() < n && Fill(deadline)) {
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, out.size());
  return out;
}

bool TestClient::WaitClosed(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  // Fill fails either at the close or at the deadline; only peerClosed_ tells the two apart.
  // Received bytes stay buffered.
  while (Fill(deadline)) {
  }
  return peerClosed_;
}

// The order version, login, join is required: each step waits for the server's answer to the one
// before.
bool AdmitToRoom(TestClient& client, uint16_t port, const std::string& callsign,
                 const std::string& room, int32_t clientId) {
  if (!client.Connect(port) || !client.SendVersion(120) || !client.NextOfType(MT_VERSION))
    return false;
  if (!client.SendLogin(120, clientId) || !client.NextOfType(MT_ROOMNAMES)) return false;
  if (!client.SendJoin(callsign, room, "QTH", "")) return false;
  for (int i = 0; i < 3; ++i) {
    if (!client.NextOfType(MT_MEMBERS)) return false;
  }
  return true;
}
