/*
 * Tests how TIdTCPClient connects over loopback: a refused connect, a connect that times out
 * against a full backlog, a second Connect while still connected, and reconnecting after
 * CloseSocket. ProbeClient makes HoldsSocket public so the tests can check that a failed connect
 * keeps no socket.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "tests/net/Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

class ProbeClient : public TIdTCPClient {
 public:
  using TIdTCPClient::HoldsSocket;
};

void Aim(TIdTCPClient& client, uint16_t port) {
  client.Host = "127.0.0.1";
  client.Port = port;
}

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The refusal must surface as EIdConnectException with the errno text, well before the 5000 ms
// allowed, so the client must not wait out its time-out.
TEST(Client, ConnectToAPortWithoutListenerFailsFast) {
  ProbeClient client;
  Aim(client, loopback::UnusedPort());
  auto start = Clock::now();
  try {
    client.Connect(5000);
    ADD_FAILURE() << "connected";
  } catch (const EIdConnectException& error) {
    // The text is "Socket Error # " and the errno number, a CRLF, then strerror of that error.
    EXPECT_EQ(std::string(error.what()),
              std::string("Socket Error # 111\r\n") + std::strerror(ECONNREFUSED));
  }
  EXPECT_LT(Since(start), std::chrono::milliseconds(2500));
  EXPECT_FALSE(client.HoldsSocket());
  EXPECT_FALSE(client.IsConnected());
}

// A listener that never accepts and whose backlog is full drops further
// handshakes, so the connect neither succeeds nor fails until the time-out.
TEST(Client, ConnectToAFullBacklogTimesOutAndLeavesNoSocket) {
  uint16_t port = 0;
  // A backlog of 0 and four non-blocking fillers that are never accepted leave no room for the
  // client's handshake.
  TSocketHandle listening = loopback::Listen(0, port);
  std::vector<TSocketHandle> fillers;
  for (int i = 0; i < 4; ++i) {
    TSocketHandle filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback::Address(port);
    ::connect(filler.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(std::move(filler));
  }
  // The first filler takes the only place in the queue; wait until it has.
  pollfd connected{fillers[0].Get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&connected, 1, 5000), 1);

  ProbeClient client;
  Aim(client, port);
  int descriptors = loopback::OpenDescriptorCount();
  auto start = Clock::now();
  try {
    // A time-out of 400 ms; the 390 ms bound below allows for clock rounding.
    client.Connect(400, 50);
    ADD_FAILURE() << "connected";
  } catch (const EIdConnectTimeout& error) {
    EXPECT_STREQ(error.what(), "Connect timed out.");
  }
  EXPECT_GE(Since(start), std::chrono::milliseconds(390));
  EXPECT_FALSE(client.HoldsSocket());
  // An equal descriptor count shows that the timed-out attempt closed the socket it opened.
  EXPECT_EQ(loopback::OpenDescriptorCount(), descriptors);
}

TEST(Client, ConnectWhileConnectedRaisesAlreadyConnectedAndKeepsTheConnection) {
  uint16_t port = 0;
  TSocketHandle listening = loopback::Listen(4, port);
  ProbeClient client;
  Aim(client, port);
  client.Connect(2000);
  // The connection is accepted before the second Connect so that it can be checked for data
  // afterwards.
  TSocketHandle accepted = loopback::Accept(listening.Get());
  try {
    client.Connect(2000);
    ADD_FAILURE() << "connected twice";
  } catch (const EIdAlreadyConnected& error) {
    EXPECT_STREQ(error.what(), "Already connected.");
  }
  // After the refused second Connect, the first connection still carries data and still reports
  // its peer.
  EXPECT_TRUE(client.IsConnected());
  client.WriteBytes("hello", 5);
  EXPECT_EQ(loopback::Receive(accepted.Get(), 5), "hello");
  EXPECT_EQ(client.PeerAddress(), "127.0.0.1");
}

TEST(Client, ConnectsAgainAfterCloseSocket) {
  uint16_t port = 0;
  TSocketHandle listening = loopback::Listen(4, port);
  TIdTCPClient client;
  Aim(client, port);
  client.Connect(2000);
  TSocketHandle first = loopback::Accept(listening.Get());
  // CloseSocket sends the peer an end of stream and leaves the client able to connect again on the
  // same Host and Port.
  client.CloseSocket();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(loopback::SeesEndOfStream(first.Get()));

  client.Connect(2000);
  TSocketHandle second = loopback::Accept(listening.Get());
  loopback::Send(second.Get(), "again");
  char bytes[5];
  client.ReadBytes(bytes, 5);
  EXPECT_EQ(std::string(bytes, 5), "again");
}

}  // namespace
