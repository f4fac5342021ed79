/*
 * Tests the console's wire reading and writing against a real loopback TCP connection, so reads go
 * through TIdTCPClient as they do in use. The fixture connects the client, keeps the accepted
 * server end, and lets each test push raw bytes with Send or collect what the client wrote with
 * Receive. The tests cover the string length forms, a length that is too large, reads after the
 * server closes, the login message bytes, and building messages in memory.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/KivoConsoleFunctions.h"
#include "console/KivoStat.h"
#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "net/SocketHandle.h"
#include "protocol/KivoxIO.h"

namespace {

// A TIdTCPClient connected to a loopback socket that the test writes to.
class ConsoleConnection : public ::testing::Test {
 protected:
  // Binding with the zeroed port 0 lets the kernel choose a free port, which getsockname then
  // reads back for the client; the connect completes into the backlog before accept4 takes it.
  void SetUp() override {
    TSocketHandle listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listening.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.Get(), 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listening.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    client_.Host = "127.0.0.1";
    client_.Port = ntohs(address.sin_port);
    // The two-second read timeout keeps a test that waits for bytes that never come from hanging.
    client_.ReadTimeout = 2000;
    client_.Connect(5000);
    server_.Reset(::accept4(listening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server_.Valid());
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(server_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // recv may return part of the bytes, so it loops; on close or error it stops and returns fewer
  // than count bytes, which makes the comparison fail.
  std::string Receive(size_t count) {
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
      const ssize_t got = ::recv(server_.Get(), bytes.data() + done, count - done, 0);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }

  TIdTCPClient client_;
  TSocketHandle server_;
};

TEST_F(ConsoleConnection, StringsAreReadInEveryLengthForm) {
  const std::string long300(300, 'x');
  // Three length forms appear: one length byte (5 gives "G4ABC"), 0xFF then two little-endian
  // bytes (0x2C 0x01 is 300), and three 0xFF then four little-endian bytes, which may also be 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x00", 1), ""},
      {std::string("\x05G4ABC"), "G4ABC"},
      {std::string("\xFF\x2C\x01", 3) + long300, long300},
      {std::string("\xFF\xFF\xFF\x00\x00\x00\x00", 7), ""},
      {std::string("\xFF\xFF\xFF\x03\x00\x00\x00", 7) + "abc", "abc"},
  };
  for (const auto& [wire, text] : cases) {
    Send(wire);
    EXPECT_EQ(ReadWireString(client_), text);
  }
}

TEST_F(ConsoleConnection, OverlongStringLengthIsADecodeError) {
  // The four-byte length here is 0x00011171, that is 70001; the decoder rejects it, but the
  // connection stays open.
  Send(std::string("\xFF\xFF\xFF\x71\x11\x01\x00", 7));
  EXPECT_THROW(ReadWireString(client_), EKivoxDecodeError);
  EXPECT_TRUE(client_.IsConnected());
}

TEST_F(ConsoleConnection, ClosedServerEndsAReadAtOnce) {
  // Three bytes are sent before the close: the byte read gets 15, and the int32 read finds only
  // two bytes and then end of stream.
  Send(std::string("\x0F\x01\x00", 3));
  server_.Reset();
  EXPECT_EQ(ReadWireByte(client_), 15);
  // The closed server must end the read with this exception at once rather than after the read
  // timeout, and the client must then count as disconnected.
  EXPECT_THROW(ReadWireInt32(client_), EIdConnClosedGracefully);
  EXPECT_FALSE(client_.IsConnected());
}

TEST_F(ConsoleConnection, LoginMessageCarriesVersionAndTheFixedClientID) {
  std::string login;
  AppendByte(login, 21);
  AppendInt32(login, KivoStatVersion);
  AppendInt32(login, KivoStatClientID);
  WriteMessage(client_, login);
  // All fields are little-endian, so the type 21 is 0x15 and the low byte of each int32 is sent
  // first.
  EXPECT_EQ(Receive(9), std::string("\x15\x78\x00\x00\x00\xCC\xDC\xB2\xCC", 9));
}

TEST(KivoConsoleFunctions, AppendedStringsUseTheConnectionEncoding) {
  // These lengths lie on both sides of the points where the length prefix changes form, so each
  // form is compared with EncodeString.
  for (size_t length : {0u, 254u, 255u, 65533u, 65534u}) {
    std::string message;
    AppendWireString(message, std::string(length, 'p'));
    EXPECT_EQ(message, EncodeString(std::string(length, 'p'))) << length;
  }
  std::string admin;
  AppendByte(admin, 14);
  AppendWireString(admin, "TuRnStIlE");
  // The admin message is type 14, then the one-byte length 9, then the text as typed.
  EXPECT_EQ(admin, std::string("\x0E\x09TuRnStIlE"));
}

}  // namespace
