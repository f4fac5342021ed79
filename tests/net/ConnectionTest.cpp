/*
 * Tests TIdTCPConnection over a loopback pair from MakePair: the connection under test and the raw
 * remote socket. They cover reads of an exact count, time-outs and closes that keep bytes already
 * received, errors after a disconnect or a reset, writes to a closed peer, and writers on several
 * threads whose messages must not mix. A final test checks that a short TMemoryStream read keeps
 * its position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/IdException.h"
#include "net/IdTCPConnection.h"
#include "net/MemoryStream.h"
#include "tests/net/Loopback.h"

namespace {

using loopback::MakePair;

std::string Read(TIdTCPConnection& connection, size_t count) {
  std::string bytes(count, '\0');
  connection.ReadBytes(bytes.data(), count);
  return bytes;
}

// Returns what() of the first Error thrown, or "<no error>" if the action finishes; exceptions of
// other types pass through to the test.
template <typename Error>
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(Connection, ReadsReturnExactlyTheCountAskedFor) {
  auto pair = MakePair();
  loopback::Send(pair.remote.Get(), "abcdefg");
  EXPECT_EQ(Read(*pair.connection, 2), "ab");
  EXPECT_EQ(Read(*pair.connection, 4), "cdef");
  EXPECT_EQ(Read(*pair.connection, 1), "g");
}

// The read of 4 times out after 100 ms holding "ab"; those bytes stay buffered, so once "cd"
// arrives the same read returns all four.
TEST(Connection, ReadTimeoutKeepsTheBytesThatAlreadyArrived) {
  auto pair = MakePair();
  pair.connection->ReadTimeout = 100;
  loopback::Send(pair.remote.Get(), "ab");
  EXPECT_EQ(MessageOf<EIdReadTimeout>([&] { Read(*pair.connection, 4); }), "Read Timeout");
  EXPECT_TRUE(pair.connection->IsConnected());
  loopback::Send(pair.remote.Get(), "cd");
  EXPECT_EQ(Read(*pair.connection, 4), "abcd");
}

TEST(Connection, BytesSentBeforeTheCloseAreStillDelivered) {
  auto pair = MakePair();
  loopback::Send(pair.remote.Get(), "abcd");
  pair.remote.Reset();
  EXPECT_EQ(Read(*pair.connection, 2), "ab");
  EXPECT_EQ(Read(*pair.connection, 2), "cd");
  EXPECT_EQ(MessageOf<EIdConnClosedGracefully>([&] { Read(*pair.connection, 1); }),
            "Connection Closed Gracefully.");
  EXPECT_FALSE(pair.connection->IsConnected());
}

// A read wanting more than is buffered fails at the close, yet keeps the four bytes for the next
// read; after those the close is reported again.
TEST(Connection, OnlyTheReadThatNeedsMoreThanArrivedSeesTheClose) {
  auto pair = MakePair();
  loopback::Send(pair.remote.Get(), "abcd");
  pair.remote.Reset();
  EXPECT_THROW(Read(*pair.connection, 8), EIdConnClosedGracefully);
  EXPECT_EQ(Read(*pair.connection, 4), "abcd");
  EXPECT_THROW(Read(*pair.connection, 1), EIdConnClosedGracefully);
}

// Null pointers with a count of zero must not throw even after a disconnect, so a zero count
// returns before any check.
TEST(Connection, ZeroCountsTouchNeitherSocketNorBuffer) {
  auto pair = MakePair();
  pair.connection->Disconnect();
  EXPECT_NO_THROW(pair.connection->ReadBytes(nullptr, 0));
  EXPECT_NO_THROW(pair.connection->WriteBytes(nullptr, 0));
}

// With a receive buffer of 3, reading one byte pulls "abc" and leaves "bc". ReadIntoStream then
// takes those two and six more from the socket, appending after "X" for 9 bytes, and leaves "j"
// behind.
TEST(Connection, ReadIntoStreamAppendsAtThePositionFromBufferAndSocket) {
  auto pair = MakePair();
  pair.connection->RecvBufferSize = 3;
  TMemoryStream stream;
  stream.Write("X", 1);
  loopback::Send(pair.remote.Get(), "abcdefghij");
  EXPECT_EQ(Read(*pair.connection, 1), "a");  // leaves "bc" buffered
  pair.connection->ReadIntoStream(stream, 8);
  ASSERT_EQ(stream.Size(), 9u);
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "Xbcdefghi");
  EXPECT_EQ(Read(*pair.connection, 1), "j");
}

TEST(Connection, WriteAfterDisconnectRaisesNotConnected) {
  auto pair = MakePair();
  pair.connection->Disconnect();
  EXPECT_FALSE(pair.connection->IsConnected());
  EXPECT_EQ(MessageOf<EIdNotConnected>([&] { pair.connection->WriteBytes("x", 1); }),
            "Not Connected");
  EXPECT_THROW(Read(*pair.connection, 1), EIdNotConnected);
  // SendRaw reports EIdClosedSocket, while WriteBytes and ReadBytes report EIdNotConnected.
  EXPECT_THROW(pair.connection->SendRaw("x", 1), EIdClosedSocket);
}

TEST(Connection, DisconnectFromAnotherThreadEndsABlockedRead) {
  auto pair = MakePair();
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.connection->Disconnect();
  });
  // The blocked read ends with EIdClosedSocket once the other thread disconnects, and the remote
  // side sees end of stream.
  EXPECT_THROW(Read(*pair.connection, 1), EIdClosedSocket);
  EXPECT_TRUE(loopback::SeesEndOfStream(pair.remote.Get()));
}

TEST(Connection, WriteToAResetPeerRaisesSocketError104AndCloses) {
  auto pair = MakePair();
  loopback::ResetClose(pair.remote);
  int error = 0;
  std::string text;
  // The reset may land between two sends; it is seen by the next one.
  for (int attempt = 0; attempt < 50 && error == 0; ++attempt) {
    try {
      pair.connection->WriteBytes("ping", 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const EIdSocketError& e) {
      error = e.LastError();
      text = e.what();
    }
  }
  // The error must carry ECONNRESET as its number, the same text form as other socket errors, and
  // leave the connection closed.
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_EQ(text, std::string("Socket Error # 104\r\n") + std::strerror(ECONNRESET));
  EXPECT_FALSE(pair.connection->IsConnected());
}

// Writes to a closed peer must fail by exception only; a SIGPIPE would end the test process
// instead.
TEST(Connection, WritingToAClosedPeerNeverRaisesBrokenPipe) {
  auto pair = MakePair();
  pair.remote.Reset();
  int failures = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    try {
      pair.connection->WriteBytes("data", 4);
    } catch (const EIdException&) {
      ++failures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(failures, 0);  // and the process is still here
}

// Each writer sends messages of its own tag and of growing size, some larger
// than the socket buffers so that sends come back partial; the reader checks
// that every message arrives whole and each writer's sequence is unbroken.
TEST(Connection, ConcurrentWritersNeverInterleaveTheirMessages) {
  auto pair = MakePair();
  TIdTCPConnection reader(std::move(pair.remote), "127.0.0.1");
  reader.ReadTimeout = 10000;  // a torn message must fail the test, not hang it
  pair.connection->SendBufferSize = 1000;
  constexpr int kWriters = 8;
  constexpr int kMessages = 60;
  std::vector<std::jthread> writers;
  for (int tag = 0; tag < kWriters; ++tag) {
    writers.emplace_back([&, tag] {
      try {
        for (uint32_t seq = 0; seq < kMessages; ++seq) {
          // Lengths run from 1 to 150000: seq 0 with tag 0 gives 1, and seq 0 with tag 1 gives 1 +
          // 104729 = 104730. With a send buffer of 1000, the larger messages need many partial
          // sends.
          uint32_t length = 1 + (seq * 7919u + static_cast<uint32_t>(tag) * 104729u) % 150000u;
          TMemoryStream message;
          message.Write(&length, 4);
          message.Write(&seq, 4);
          message.Write(std::string(length, static_cast<char>('A' + tag)).data(), length);
          // Even tags use WriteBytes and odd tags WriteWholeStream, so both write paths must keep
          // each message whole.
          if (tag % 2 == 0)
            pair.connection->WriteBytes(message.Data(), message.Size());
          else
            pair.connection->WriteWholeStream(message);
        }
      } catch (const EIdException&) {
        // Only after the reader gave up and closed.
      }
    });
  }
  std::map<char, uint32_t> nextSeq;
  auto readAll = [&] {
    std::vector<char> payload;
    for (int received = 0; received < kWriters * kMessages; ++received) {
      uint32_t header[2];
      reader.ReadBytes(header, sizeof header);
      ASSERT_GE(header[0], 1u);
      ASSERT_LE(header[0], 150000u);
      payload.resize(header[0]);
      reader.ReadBytes(payload.data(), payload.size());
      char tag = payload[0];
      // Every payload byte must equal the first, so a piece of another writer's message would fail
      // here.
      ASSERT_EQ(std::count(payload.begin(), payload.end(), tag), static_cast<long>(payload.size()));
      // Each tag's sequence numbers must arrive in order from zero, so no message was lost or
      // reordered within a writer.
      ASSERT_EQ(header[1], nextSeq[tag]++);
    }
  };
  readAll();
  // Unblocks the writers should the reader have stopped early.
  pair.connection->Disconnect();
  EXPECT_EQ(nextSeq.size(), static_cast<size_t>(kWriters));
}

TEST(MemoryStream, ShortReadBufferThrowsAndKeepsThePosition) {
  TMemoryStream stream;
  stream.Write("abc", 3);
  stream.Seek(1);
  char bytes[4];
  // Only two bytes remain after position 1, so asking for 3 throws EReadError, and the position
  // stays where it was for the read of 2 that follows.
  EXPECT_THROW(stream.ReadBuffer(bytes, 3), EReadError);
  EXPECT_EQ(stream.Position(), 1u);
  stream.ReadBuffer(bytes, 2);
  EXPECT_EQ(std::string(bytes, 2), "bc");
}

}  // namespace
