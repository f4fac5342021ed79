#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A blocking protocol client for tests. It speaks the wire encoding on its
// own, over a raw loopback socket, so that a fault in the server's encoder
// cannot hide behind the same fault in the client. Test thread only: one
// thread drives one client.

// TClientInfo as it travels on the wire: seven int32 values, three strings.
// Strings are kept as received, uncut, so tests see what the server sent.
struct TestClientInfo {
  int32_t ClientID = 0;
  int32_t Address[4] = {0, 0, 0, 0};
  int32_t Kind = 0;
  int32_t Expiry = 0;
  std::string Callsign;
  std::string Location;
  std::string RoomName;
};

// One entry of MT_ADMINLIST (15).
struct TestAdminEntry {
  std::string Callsign;
  std::string RoomName;
  uint8_t Transmitting = 0;
  int32_t ClientVersion = 0;
  int32_t Zero1 = 0;
  int32_t Zero2 = 0;
  int32_t PingMs = 0;
  int32_t BytesOut = 0;
  int32_t BytesIn = 0;
};

// One entry of MT_MEMBERS (22). Action 0 fills all three fields, actions
// 1 to 3 only Callsign, action 4 none.
struct TestMemberEntry {
  int32_t Action = 0;
  std::string Callsign;
  std::string Location;
  uint8_t Transmitting = 0;
};

// One message from the server, decoded by its type byte. Only the members
// that belong to the type are filled; Raw always holds the whole message,
// type byte included.
struct ServerMessage {
  uint8_t Type = 0;
  std::string Raw;
  std::string Audio;                     // 1: the 198 payload bytes
  int32_t Value = 0;                     // 10: the server version
  std::string Text;                      // 11
  std::vector<TestAdminEntry> Admins;    // 15
  std::vector<TestClientInfo> Infos;     // 16
  std::vector<std::string> RoomNames;    // 20
  std::vector<TestMemberEntry> Members;  // 22
  bool Unknown = false;  // a type the client cannot parse; the stream after it is lost
};

class TestClient {
 public:
  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:port, or [::1]:port with IPv6 set; false when
  // refused or timed out.
  bool Connect(uint16_t port, int timeoutMs = 5000);
  bool IPv6 = false;
  // Loopback source address of the next Connect (host order); 0: any.
  uint32_t SourceAddress = 0;
  void Close();
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Half-closes the sending direction (the server then reads end of stream).
  void ShutdownWrite();

  // Writes all bytes; false when the connection has gone.
  bool Send(const std::string& bytes);
  bool SendByte(uint8_t type);
  bool SendVersion(int32_t version);                  // 10, int32
  bool SendLogin(int32_t version, int32_t clientId);  // 21, int32, int32
  bool SendJoin(const std::string& callsign, const std::string& room, const std::string& location,
                const std::string& password);               // 26
  bool SendAudio(const std::string& payload);               // 1 + payload (198 bytes)
  bool SendAdminRequest(const std::string& password);       // 14, string
  bool SendAddRestriction(const TestClientInfo& info);      // 18
  bool SendRemoveRestrictions(const TestClientInfo& info);  // 19

  // Wire encoding helpers, for hand-built messages.
  static std::string EncodeInt32(int32_t value);
  static std::string EncodeString(const std::string& text);  // connection form
  static std::string EncodeClientInfo(const TestClientInfo& info);
  static std::string AudioPayload(uint8_t seed);  // 198 recognisable bytes

  // When set, every ping (12) decoded by Next is answered with 12 at once.
  void SetAutoAnswerPings(bool on) { autoAnswerPings_ = on; }

  // The next whole message within timeoutMs, pings skipped unless asked.
  // nullopt on time-out or when the connection ended first; bytes of a
  // message that is not complete yet stay buffered for the next call.
  std::optional<ServerMessage> Next(int timeoutMs = 5000, bool skipPings = true);
  // Skips messages until one of the given type arrives (pings answered if
  // the option is set); nullopt on time-out or close.
  std::optional<ServerMessage> NextOfType(uint8_t type, int timeoutMs = 5000);
  // Up to n raw bytes (buffered bytes first); fewer when the time runs out
  // or the connection ends.
  std::string ReadRaw(size_t n, int timeoutMs = 5000);
  // True when the server closes the connection (end of stream or reset)
  // within the time; bytes that arrive meanwhile are kept for Next/ReadRaw.
  bool WaitClosed(int timeoutMs = 5000);
  // Bytes received but not yet consumed.
  const std::string& Buffered() const { return buffer_; }

 private:
  // Reads whatever arrives until the deadline; false on time-out or close.
  bool Fill(int64_t deadlineMs);

  int fd_ = -1;
  std::string buffer_;
  bool peerClosed_ = false;
  bool autoAnswerPings_ = false;
};

// Connects, logs in with version 120 and the client ID and joins the room:
// true once the server has sent the joiner's three member messages (itself,
// the clear, the list).
bool AdmitToRoom(TestClient& client, uint16_t port, const std::string& callsign,
                 const std::string& room, int32_t clientId);
