/*
 * Exercises TIdTCPServer sessions from start to end, with plain loopback sockets playing the
 * clients. The fixture starts a server with short timing values; its handlers log to a shared
 * Events list and keep a shared_ptr to every session. Tests drive a session by sending one command
 * byte at a time ('E' is echoed, 'R' resumes its ping thread), then check the order of handler
 * events, how pings behave when a socket is full or the session is an admin one, and what
 * activation and deactivation do to ports and sessions. Session(n) is only meaningful after Join,
 * which waits until the session is recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/IdException.h"
#include "net/IdPeerThread.h"
#include "net/IdTCPServer.h"
#include "net/TickCount.h"
#include "tests/net/Loopback.h"

namespace {

using namespace std::chrono_literals;

// A ping period here is 10 ms × 5 slices = 50 ms. The 300 ms send limit and 4096-byte send buffer
// let a peer that stops reading reach the limit well within a second.
TKivoxTiming FastTiming() {
  TKivoxTiming timing;
  timing.PingSliceMs = 10;
  timing.PingSlices = 5;
  timing.ListenSliceMs = 20;
  timing.TerminateCheckMs = 20;
  timing.SendTimeoutMs = 300;
  timing.SocketSendBufferBytes = 4096;
  return timing;
}

// A server whose handlers log to an event list. OnExecute reads one byte: 'E'
// is echoed, 'R' resumes the ping thread.
class ServerTest : public ::testing::Test {
 protected:
  // The mem-initializer overrides timing_'s default initializer, and timing_ is declared before
  // server_, so server_ is built from the timing passed in. OnConnect sets the read timeout before
  // the first read and keeps the session alive in peers_, so tests can inspect it after it has
  // ended.
  explicit ServerTest(TKivoxTiming timing = FastTiming()) : timing_(timing), server_(timing_) {
    server_.TerminateWaitTime = 10000;
    server_.OnConnect = [this](TIdPeerThread& peer) {
      events_.Add("connect");
      peer.Connection->ReadTimeout = readTimeoutMs_;
      std::lock_guard lock(peersMutex_);
      peers_.push_back(peer.shared_from_this());
    };
    server_.OnExecute = [this](TIdPeerThread& peer) {
      events_.Add("execute");
      char command;
      peer.Connection->ReadBytes(&command, 1);
      if (command == 'E') peer.Connection->WriteBytes(&command, 1);
      if (command == 'R') peer.PingThread.Resume();
    };
    server_.OnException = [this](TIdPeerThread&, const std::exception& error) {
      events_.Add(std::string("exception:") + error.what());
    };
    server_.OnDisconnect = [this](TIdPeerThread&) { events_.Add("disconnect"); };
  }

  uint16_t Activate() {
    server_.SetActive(true);
    return server_.BoundPort();
  }

  // Connects and waits until the server has the session in its list.
  TSocketHandle Join(uint16_t port, int receiveBuffer = 0) {
    // The count is taken before connecting and the wait is for a larger one, so the returned
    // client belongs to the newest session and Session(n) matches the n-th Join.
    size_t before = Sessions();
    TSocketHandle client = loopback::Connect(port, receiveBuffer);
    EXPECT_TRUE(loopback::WaitUntil([&] { return Sessions() > before; }));
    return client;
  }

  size_t Sessions() {
    std::lock_guard lock(peersMutex_);
    return peers_.size();
  }

  std::shared_ptr<TIdPeerThread> Session(size_t index) {
    std::lock_guard lock(peersMutex_);
    return peers_.at(index);
  }

  // Receive gives empty text after its 5 s timeout, so a session that no longer answers yields
  // false instead of hanging the test.
  bool Echoes(int fd) {
    loopback::Send(fd, "E");
    return loopback::Receive(fd, 1) == "E";
  }

  bool WaitForEvent(const std::string& event) {
    return loopback::WaitUntil([&] { return events_.Has(event); });
  }

  TKivoxTiming timing_ = FastTiming();
  int32_t readTimeoutMs_ = 0;
  loopback::Events events_;
  std::mutex peersMutex_;
  std::vector<std::shared_ptr<TIdPeerThread>> peers_;  // every session ever connected
  TIdTCPServer server_;
};

// One way for a client to leave: the read timeout its session gets, what the client does to its
// socket, and the start of the OnException message that this way must produce.
struct LeaveCase {
  const char* name;
  int32_t readTimeoutMs;
  std::function<void(TSocketHandle&)> leave;
  std::string exceptionPrefix;
};

// Lets gtest print each case by its name instead of dumping the struct's bytes.
void PrintTo(const LeaveCase& leaveCase, std::ostream* out) { *out << leaveCase.name; }

class HandlerOrder : public ServerTest, public ::testing::WithParamInterface<LeaveCase> {};

// Five events in order: connect, an execute that echoes, a second execute whose read fails, that
// failure in OnException, then disconnect. So a failed read reaches OnException before
// OnDisconnect, and OnExecute is not called again.
TEST_P(HandlerOrder, FollowsTheWayTheClientLeaves) {
  readTimeoutMs_ = GetParam().readTimeoutMs;
  TSocketHandle client = Join(Activate());
  ASSERT_TRUE(Echoes(client.Get()));
  GetParam().leave(client);
  ASSERT_TRUE(WaitForEvent("disconnect"));
  ASSERT_TRUE(loopback::WaitUntil([&] { return server_.PeerCount() == 0; }));
  auto events = events_.All();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "connect");
  EXPECT_EQ(events[1], "execute");
  EXPECT_EQ(events[2], "execute");
  EXPECT_EQ(events[3].rfind("exception:" + GetParam().exceptionPrefix, 0), 0u) << events[3];
  EXPECT_EQ(events[4], "disconnect");
  // The shared_ptr kept in peers_ still holds the session after PeerCount drops to zero, so its
  // closed connection can be checked.
  EXPECT_FALSE(Session(0)->Connection->IsConnected());
}

// The last argument names each instantiation after its case. ResetClose makes the server see a
// reset instead of an end of stream, which gives a different exception text.
INSTANTIATE_TEST_SUITE_P(
    Sessions, HandlerOrder,
    ::testing::Values(LeaveCase{"SilentClient", 150, [](TSocketHandle&) {}, "Read Timeout"},
                      LeaveCase{"ClosingClient", 5000, [](TSocketHandle& s) { s.Reset(); },
                                "Connection Closed Gracefully."},
                      LeaveCase{"ResettingClient", 5000, [](TSocketHandle& s) { loopback::ResetClose(s); },
                                "Socket Error # 104\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// With a 150 ms read timeout and nothing sent, the server closes the socket itself, and the client
// sees that as the end of the stream.
TEST_F(ServerTest, SilentClientIsClosedAfterTheReadTimeout) {
  readTimeoutMs_ = 150;
  TSocketHandle client = Join(Activate());
  EXPECT_TRUE(loopback::SeesEndOfStream(client.Get()));
  ASSERT_TRUE(WaitForEvent("disconnect"));
  EXPECT_TRUE(events_.Has("exception:Read Timeout"));
}

// Disconnecting inside OnConnect skips OnExecute entirely, but OnDisconnect still runs.
TEST_F(ServerTest, ConnectionClosedInOnConnectGetsNoExecuteButDisconnect) {
  server_.OnConnect = [this](TIdPeerThread& peer) {
    events_.Add("connect");
    peer.Connection->Disconnect();
  };
  TSocketHandle client = loopback::Connect(Activate());
  ASSERT_TRUE(WaitForEvent("disconnect"));
  EXPECT_TRUE(loopback::SeesEndOfStream(client.Get()));
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"connect", "disconnect"}));
}

// A throw from OnConnect closes the socket and drops the session without calling OnException or
// OnDisconnect.
TEST_F(ServerTest, ExceptionInOnConnectOnlyReleasesTheSession) {
  server_.OnConnect = [this](TIdPeerThread&) {
    events_.Add("connect");
    throw std::runtime_error("refused");
  };
  TSocketHandle client = loopback::Connect(Activate());
  EXPECT_TRUE(loopback::SeesEndOfStream(client.Get()));
  EXPECT_TRUE(loopback::WaitUntil([&] { return server_.PeerCount() == 0; }));
  EXPECT_EQ(events_.All(), std::vector<std::string>{"connect"});
}

// OnExecute's exception reaches OnException with its message, followed by OnDisconnect, and the
// socket is closed.
TEST_F(ServerTest, HandlerFailureEndsTheSessionAfterOnException) {
  server_.OnExecute = [this](TIdPeerThread& peer) {
    events_.Add("execute");
    char byte;
    peer.Connection->ReadBytes(&byte, 1);
    throw std::runtime_error("bad message");
  };
  TSocketHandle client = Join(Activate());
  loopback::Send(client.Get(), "x");
  EXPECT_TRUE(loopback::SeesEndOfStream(client.Get()));
  ASSERT_TRUE(WaitForEvent("disconnect"));
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"connect", "execute", "exception:bad message",
                                                     "disconnect"}));
}

// PingSentAt is zeroed under SessionLock, so the nonzero value at the end proves a ping was
// stamped after the resume. Until the 'R' arrives the ping thread is not started, and three ping
// bytes follow it.
TEST_F(ServerTest, PingsStartOnlyWhenThePingThreadIsResumed) {
  TSocketHandle client = Join(Activate());
  auto session = Session(0);
  {
    std::lock_guard lock(session->SessionLock);
    session->PingSentAt = 0;
  }
  // Ten ping periods without a resume bring nothing.
  EXPECT_FALSE(loopback::Readable(client.Get(), 500));
  EXPECT_FALSE(session->PingThread.Started());
  loopback::Send(client.Get(), "R");
  EXPECT_EQ(loopback::Receive(client.Get(), 3), std::string(3, '\x0c'));
  std::lock_guard lock(session->SessionLock);
  EXPECT_NE(session->PingSentAt, 0u);
}

// An admin session's ping thread starts but sends nothing, and it leaves the PingSentAt value
// planted by the test untouched.
TEST_F(ServerTest, AdminSessionsGetNoPings) {
  TSocketHandle client = Join(Activate());
  auto session = Session(0);
  {
    std::lock_guard lock(session->SessionLock);
    session->IsAdmin = true;
    session->PingSentAt = 7;
  }
  loopback::Send(client.Get(), "R");
  ASSERT_TRUE(loopback::WaitUntil([&] { return session->PingThread.Started(); }));
  EXPECT_FALSE(loopback::Readable(client.Get(), 500));
  std::lock_guard lock(session->SessionLock);
  EXPECT_EQ(session->PingSentAt, 7u);
}

// One thread writes every session's pings, so a session whose socket is full
// must neither hold up the pings of the others nor be waited on for ever: its
// ping is retried until the send limit, which then closes its connection.
TEST_F(ServerTest, PingThatCannotGoOutWithinTheSendLimitClosesOnlyThatConnection) {
  // Session(0) is the stalled client's because it joined first, and its 4096-byte receive buffer
  // fills quickly. TryWrite is repeated until it reports anything but twSent, which fills the path
  // without blocking. Five pings reaching the healthy client, the stalled connection closing and
  // three more pings arriving show the shared ping thread never waited on the full socket.
  const uint16_t port = Activate();
  TSocketHandle stalled = Join(port, 4096);
  TSocketHandle healthy = Join(port);
  auto stalledSession = Session(0);
  // Fill the stalled client's path with whole chunks until it takes no more.
  const std::string chunk(1024, 'x');
  while (stalledSession->Connection->TryWrite(chunk.data(), chunk.size()) == TIdTCPConnection::twSent) {
  }
  ASSERT_TRUE(stalledSession->Connection->IsConnected());
  loopback::Send(stalled.Get(), "R");
  loopback::Send(healthy.Get(), "R");
  // The healthy client hears ping after ping meanwhile.
  EXPECT_EQ(loopback::Receive(healthy.Get(), 5), std::string(5, '\x0c'));
  EXPECT_TRUE(loopback::WaitUntil([&] { return !stalledSession->Connection->IsConnected(); }));
  EXPECT_EQ(loopback::Receive(healthy.Get(), 3), std::string(3, '\x0c'));
}

// A send limit long enough for a ping to wait out a full socket.
class PatientPingTest : public ServerTest {
 protected:
  // The base constructor receives this timing, so the server gets a 60 s send limit, and the
  // held-up ping keeps retrying instead of closing the connection.
  PatientPingTest() : ServerTest(Patient()) {}
  static TKivoxTiming Patient() {
    TKivoxTiming timing = FastTiming();
    timing.SendTimeoutMs = 60000;
    return timing;
  }
};

// The ping time is the peer's answer time: a ping that waited for room in a
// full socket is timed from the try that went out, not from its first.
TEST_F(PatientPingTest, PingHeldUpByAFullSocketIsTimedFromTheTryThatWentOut) {
  const uint16_t port = Activate();
  TSocketHandle client = Join(port, 4096);
  auto session = Session(0);
  {
    std::lock_guard lock(session->SessionLock);
    session->PingSentAt = 0;
  }
  const std::string chunk(1024, 'x');
  while (session->Connection->TryWrite(chunk.data(), chunk.size()) == TIdTCPConnection::twSent) {
  }
  // Backlogged being false shows that the filling left no partial chunk queued, so the ping itself
  // is what has to wait for room.
  ASSERT_FALSE(session->Connection->Backlogged());
  loopback::Send(client.Get(), "R");
  ASSERT_TRUE(loopback::WaitUntil([&] {
    std::lock_guard lock(session->SessionLock);
    return session->PingSentAt != 0;
  }));
  // Several retry slots pass while the socket stays full.
  std::this_thread::sleep_for(300ms);
  // The unsigned tick difference is cast to signed, so a stamp made after draining began gives a
  // negative value and also passes; the ping must not carry the stamp of its first, blocked try.
  const uint32_t drainedFrom = TickCount();
  std::string received;
  while (received.find('\x0c') == std::string::npos) {
    ASSERT_TRUE(loopback::Readable(client.Get(), 5000)) << "no ping came";
    char bytes[4096];
    const ssize_t got = ::recv(client.Get(), bytes, sizeof bytes, 0);
    ASSERT_GT(got, 0);
    received.append(bytes, static_cast<size_t>(got));
  }
  std::lock_guard lock(session->SessionLock);
  // A try stamped just before the drain began may be the one that went out.
  EXPECT_LT(static_cast<int32_t>(drainedFrom - session->PingSentAt), 100)
      << "the ping was timed from a try made " << drainedFrom - session->PingSentAt
      << " ms before the socket had room";
}

// The stalled client's socket buffers are small, so its send limit runs out
// quickly; meanwhile the other client's session goes on.
TEST_F(ServerTest, NonReadingPeerMakesTheWriterFailWhileOthersAreServed) {
  uint16_t port = Activate();
  TSocketHandle stalled = Join(port, 4096);
  TSocketHandle active = Join(port);
  auto stalledSession = Session(0);

  // The writer offers up to 4096 × 16 KiB = 64 MiB, far more than the small buffers hold, so
  // WriteBytes must give up with ETIMEDOUT at the 300 ms limit while five echoes on the other
  // session succeed. The explicit join makes the checks run only after the writer has ended.
  std::atomic<int> error{0};
  std::jthread writer([&] {
    std::vector<char> chunk(16384, 'a');
    try {
      for (int i = 0; i < 4096; ++i) stalledSession->Connection->WriteBytes(chunk.data(), chunk.size());
    } catch (const EIdSocketError& e) {
      error = e.LastError();
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Echoes(active.Get()));
  writer.join();
  EXPECT_EQ(error.load(), ETIMEDOUT);
  EXPECT_FALSE(stalledSession->Connection->IsConnected());
  EXPECT_TRUE(WaitForEvent("disconnect"));
  EXPECT_TRUE(Echoes(active.Get()));
  EXPECT_EQ(server_.PeerCount(), 1u);
}

TEST_F(ServerTest, DeactivationReturnsOnceEverySessionHasEnded) {
  uint16_t port = Activate();
  std::vector<TSocketHandle> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Join(port));
  auto started = std::chrono::steady_clock::now();
  // Deactivation ends each session's blocked read with "Socket is closed." before OnDisconnect,
  // and SetActive(false) returns only after all three sessions end, well under half of the 10 s
  // TerminateWaitTime.
  server_.SetActive(false);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(server_.TerminateWaitTime / 2));
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.PeerCount(), 0u);
  EXPECT_EQ(events_.Count("disconnect"), 3u);
  EXPECT_EQ(events_.Count("exception:Socket is closed."), 3u);
  for (auto& client : clients) EXPECT_TRUE(loopback::SeesEndOfStream(client.Get()));
}

TEST_F(ServerTest, DeactivationRaisesTerminateThreadTimeoutWhenASessionHangs) {
  std::atomic<bool> release{false};
  // OnDisconnect spins until release is set, so the session cannot end and the 200 ms wait
  // expires. Releasing it afterwards lets the session finish before the fixture is destroyed.
  server_.OnDisconnect = [&](TIdPeerThread&) {
    while (!release) std::this_thread::sleep_for(5ms);
  };
  server_.TerminateWaitTime = 200;
  TSocketHandle client = Join(Activate());
  try {
    server_.SetActive(false);
    ADD_FAILURE() << "deactivation did not time out";
  } catch (const EIdTerminateThreadTimeout& error) {
    EXPECT_STREQ(error.what(), "Terminate Thread Timeout");
  }
  release = true;
  EXPECT_TRUE(loopback::WaitUntil([&] { return server_.PeerCount() == 0; }));
}

TEST_F(ServerTest, SecondActivationListensOnTheSamePort) {
  uint16_t port = Activate();
  {
    TSocketHandle client = Join(port);
    ASSERT_TRUE(Echoes(client.Get()));
    server_.SetActive(false);
  }
  // The earlier port is reused as soon as the first activation has been shut down.
  server_.DefaultPort = port;
  server_.SetActive(true);
  EXPECT_EQ(server_.BoundPort(), port);
  TSocketHandle client = Join(port);
  EXPECT_TRUE(Echoes(client.Get()));
}

TEST_F(ServerTest, ActivationOnATakenPortRaisesSocketError) {
  uint16_t port = Activate();
  TIdTCPServer other(timing_);
  other.DefaultPort = port;
  try {
    other.SetActive(true);
    ADD_FAILURE() << "bind succeeded";
  } catch (const EIdSocketError& error) {
    // A second server on a port already listened on reports EADDRINUSE through EIdSocketError and
    // stays inactive.
    EXPECT_EQ(error.LastError(), EADDRINUSE);
  }
  EXPECT_FALSE(other.Active());
}

TEST_F(ServerTest, SessionsKnowTheirPeerAddress) {
  TSocketHandle client = Join(Activate());
  EXPECT_EQ(Session(0)->Connection->PeerAddress(), "127.0.0.1");
  size_t visited = 0;
  // ForEachPeer visits each live session; there is one here.
  server_.ForEachPeer([&](TIdPeerThread&) { ++visited; });
  EXPECT_EQ(visited, 1u);
}

}  // namespace
