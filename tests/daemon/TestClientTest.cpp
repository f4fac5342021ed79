/*
 * Checks TestClient against hand-made wire bytes instead of a real server. RawPeer listens on a
 * loopback port and gives the test one accepted connection to write raw bytes into and read the
 * client's output from. The decoding tests write a whole server stream at once and pull it back
 * message by message. One also splits a message across writes and checks ping answers, raw reads
 * and the close. The encoding test compares each send helper's bytes with the expected wire form.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestClient.h"

using namespace std::string_literals;

namespace {

// One accepted loopback connection that the test writes raw bytes to, so the
// client's decoder is checked against hand-made wire bytes.
class RawPeer {
 public:
  // The address is value-initialised, so its port is zero and the kernel picks a free one, which
  // getsockname then reads back; the client must connect before Accept, since Accept blocks and
  // the backlog of one holds the pending connection.
  RawPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RawPeer() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  uint16_t Port() const { return port_; }
  void Accept() { peer_ = ::accept(listener_, nullptr, nullptr); }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Loops because one read may return fewer bytes; on end of stream or error it stops and returns
  // only what arrived, so a short result shows the client sent less.
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(peer_, out.data() + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    return out.substr(0, got);
  }
  void Close() {
    ::close(peer_);
    peer_ = -1;
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// Wire building blocks: one type or length byte, and the client's own integer and string encoders.
std::string B(uint8_t b) { return std::string(1, char(b)); }
std::string I(int32_t v) { return TestClient::EncodeInt32(v); }
std::string S(const std::string& s) { return TestClient::EncodeString(s); }

TEST(TestClientDecoding, EveryServerMessageIsDecodedByItsType) {
  RawPeer peer;
  TestClient client;
  ASSERT_TRUE(client.Connect(peer.Port()));
  peer.Accept();
  const std::string audio = TestClient::AudioPayload(7);
  const std::string longName(300, 'x');
  TestClientInfo info;
  info.ClientID = 42;
  info.Address[0] = 127;
  info.Address[3] = 1;
  info.Kind = 2;
  info.Expiry = 99;
  info.Callsign = "G4ABC";
  info.RoomName = "LOBBY";
  // The ping (type 12) after the version must not come out of Next, and the 300-byte text is
  // longer than a one-byte length can state.
  peer.Write(B(10) + I(201) + B(12) + B(1) + audio + B(11) + S(longName) + B(20) + I(2) + S("101") +
             S("LOBBY") + B(22) + I(3) + I(0) + S("G4ABC") + S("Leeds") + B(1) + I(2) + S("G4ABC") +
             I(4) + B(15) + I(1) + S("G4ABC") + S("101") + B(0) + I(201) + I(0) + I(0) + I(35) +
             I(1000) + I(2000) + B(16) + I(1) + TestClient::EncodeClientInfo(info) + B(8));

  auto version = client.Next();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Type, 10);
  EXPECT_EQ(version->Value, 201);
  EXPECT_EQ(version->Raw, B(10) + I(201));
  auto packet = client.Next();  // the ping before it is skipped
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->Audio, audio);
  auto text = client.Next();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, longName);
  auto rooms = client.Next();
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->RoomNames, (std::vector<std::string>{"101", "LOBBY"}));
  auto members = client.Next();
  ASSERT_TRUE(members);
  ASSERT_EQ(members->Members.size(), 3u);
  EXPECT_EQ(members->Members[0].Location, "Leeds");
  EXPECT_EQ(members->Members[0].Transmitting, 1);
  EXPECT_EQ(members->Members[1].Action, 2);
  EXPECT_EQ(members->Members[2].Action, 4);
  auto admins = client.Next();
  ASSERT_TRUE(admins);
  ASSERT_EQ(admins->Admins.size(), 1u);
  EXPECT_EQ(admins->Admins[0].RoomName, "101");
  EXPECT_EQ(admins->Admins[0].PingMs, 35);
  EXPECT_EQ(admins->Admins[0].BytesIn, 2000);
  auto infos = client.Next();
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->Infos.size(), 1u);
  EXPECT_EQ(infos->Infos[0].ClientID, 42);
  EXPECT_EQ(infos->Infos[0].Address[3], 1);
  EXPECT_EQ(infos->Infos[0].RoomName, "LOBBY");
  auto courtesy = client.Next();
  ASSERT_TRUE(courtesy);
  EXPECT_EQ(courtesy->Type, 8);
  // Nothing may follow the courtesy message, so the decoder left no stray bytes behind.
  EXPECT_FALSE(client.Next(100));
}

TEST(TestClientDecoding, SplitMessageWaitsForItsRestAndPingsAreAnswered) {
  RawPeer peer;
  TestClient client;
  client.SetAutoAnswerPings(true);
  ASSERT_TRUE(client.Connect(peer.Port()));
  peer.Accept();
  const std::string message = B(20) + I(1) + S("LOBBY");
  // Six bytes of the room-names message: the type, the four-byte count and one byte of the string,
  // so Next must time out instead of returning a half message.
  peer.Write(B(12) + message.substr(0, 6));
  EXPECT_FALSE(client.Next(200));
  // The ping is answered even while the room-names message is still incomplete.
  EXPECT_EQ(peer.Read(1), B(12));
  peer.Write(message.substr(6));
  auto rooms = client.Next();
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->Raw, message);
  peer.Write(B(12));
  // With false as its second argument, Next returns the ping instead of skipping it.
  auto ping = client.Next(1000, false);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Type, 12);
  peer.Write("abc");
  // ReadRaw takes at most the requested count and leaves the rest buffered.
  EXPECT_EQ(client.ReadRaw(2), "ab");
  peer.Close();
  EXPECT_TRUE(client.WaitClosed());
  // Bytes still buffered stay readable after the peer's close is seen.
  EXPECT_EQ(client.ReadRaw(5, 100), "c");
}

TEST(TestClientEncoding, SendHelpersWriteTheWireForm) {
  RawPeer peer;
  TestClient client;
  ASSERT_TRUE(client.Connect(peer.Port()));
  peer.Accept();
  ASSERT_TRUE(client.SendLogin(201, 77));
  // Type byte plus two four-byte integers: 1 + 4 + 4 = 9 bytes.
  EXPECT_EQ(peer.Read(9), B(21) + I(201) + I(77));
  ASSERT_TRUE(client.SendJoin("G4ABC", "LOBBY", "", "pw"));
  // 1 + (1+5) + (1+5) + 1 + (1+2) = 17 bytes; the empty location is only its zero length byte.
  EXPECT_EQ(peer.Read(17), B(26) + B(5) + "G4ABC" + B(5) + "LOBBY" + B(0) + B(2) + "pw");
  EXPECT_EQ(TestClient::EncodeString(std::string(255, 'a')).substr(0, 3), "\xFF\xFF\x00"s);
  EXPECT_EQ(TestClient::EncodeString(std::string(65534, 'a')).substr(0, 7),
            "\xFF\xFF\xFF\xFE\xFF\x00\x00"s);
  // Even an all-default record encodes to a fixed 31 bytes.
  EXPECT_EQ(TestClient::EncodeClientInfo(TestClientInfo{}).size(), 31u);
}

}  // namespace
