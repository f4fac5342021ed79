/*
 * Checks the Kivox wire encoding: length-prefixed strings in two prefix forms, little-endian
 * 32-bit integers and bytes, the TClientInfo record, SendText and ParseIPv4. Each writer and
 * reader runs against an in-memory TMemoryStream and, where the transport matters, over a real
 * loopback TCP pair built with raw socket calls. Parameterised cases fix the prefix thresholds,
 * the prefix forms the reader accepts and the inputs that must raise EKivoxDecodeError. Later
 * tests check how many bytes are consumed after an error or a cut string.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/IdPeerThread.h"
#include "net/IdTCPConnection.h"
#include "net/IdTCPServer.h"
#include "net/MemoryStream.h"
#include "protocol/KivoxIO.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Keeps all but the last length bytes, which for a text of that many one-byte characters leaves
// only the prefix; for example, 258 bytes for 255 characters leave {255, 255, 0}.
Bytes Prefix(const std::string& encoded, size_t length) {
  return Bytes(encoded.begin(), encoded.end() - static_cast<std::ptrdiff_t>(length));
}

TMemoryStream StreamOf(const Bytes& bytes) {
  TMemoryStream stream;
  stream.Assign(bytes);
  return stream;
}

// Two connected TCP sockets on 127.0.0.1, made with plain socket calls so
// that only the connection classes themselves are under test.
std::pair<TSocketHandle, TSocketHandle> LoopbackSockets() {
  TSocketHandle listener(::socket(AF_INET, SOCK_STREAM, 0));
  // Zero-initialising leaves the port at 0, so bind takes any free port and getsockname writes the
  // chosen one back into address for the connect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.Get(), 1) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("loopback listener");
  }
  TSocketHandle client(::socket(AF_INET, SOCK_STREAM, 0));
  if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("loopback connect");
  }
  // The connect has already completed against the backlog of one, so this accept returns at once;
  // only the two connected ends are handed back.
  TSocketHandle accepted(::accept(listener.Get(), nullptr, nullptr));
  return {std::move(client), std::move(accepted)};
}

struct LoopbackPair {
  std::unique_ptr<TIdTCPConnection> Writer;
  std::unique_ptr<TIdTCPConnection> Reader;

  LoopbackPair() {
    auto [client, accepted] = LoopbackSockets();
    Writer = std::make_unique<TIdTCPConnection>(std::move(client), "127.0.0.1");
    Reader = std::make_unique<TIdTCPConnection>(std::move(accepted), "127.0.0.1");
    // A read time-out is set on the reading end only, since every test here reads from Reader and
    // writes to Writer.
    Reader->ReadTimeout = 5000;
  }
};

// One threshold case: a text of Length characters and the bytes expected before its characters in
// the EncodeString form and in the EncodeStreamString form.
struct EncodingCase {
  size_t Length;
  Bytes ConnectionPrefix;
  Bytes StreamPrefix;
};

class StringEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(StringEncoding, PrefixMatchesTheFormAndBothFormsDecodeToTheSameString) {
  const EncodingCase& c = GetParam();
  const std::string text(c.Length, 'k');

  EXPECT_EQ(Prefix(EncodeString(text), c.Length), c.ConnectionPrefix);
  EXPECT_EQ(Prefix(EncodeStreamString(text), c.Length), c.StreamPrefix);

  TMemoryStream connectionForm;
  WriteString(connectionForm, text);
  TMemoryStream streamForm;
  WriteStringToStream(streamForm, text);
  EXPECT_EQ(connectionForm.Bytes(), ToBytes(EncodeString(text)));
  EXPECT_EQ(streamForm.Bytes(), ToBytes(EncodeStreamString(text)));

  for (TMemoryStream* stream : {&connectionForm, &streamForm}) {
    stream->Seek(0);
    // The cap of 100000 lets the 70000-character case through; without a cap, a 65536 prefix is
    // refused (see OverlongPrefix). Both forms must decode with the same reader and leave the
    // position at the end.
    EXPECT_EQ(ReadString(*stream, 100000), text);
    EXPECT_EQ(stream->Position(), stream->Size());
  }
}

// Below 255 the length is one byte, and from 255 to 65533 it is 255 followed by a two-byte
// little-endian length. The forms part at 65534, which the stream form still writes in two bytes
// while the connection form escapes it as 255, 255, 255 and four bytes. 70000 is 0x00011170,
// written 0x70, 0x11, 1, 0.
INSTANTIATE_TEST_SUITE_P(
    EveryThreshold, StringEncoding,
    testing::Values(EncodingCase{0, {0}, {0}}, EncodingCase{1, {1}, {1}},
                    EncodingCase{254, {254}, {254}},
                    EncodingCase{255, {255, 255, 0}, {255, 255, 0}},
                    EncodingCase{65533, {255, 0xFD, 0xFF}, {255, 0xFD, 0xFF}},
                    EncodingCase{65534, {255, 255, 255, 0xFE, 0xFF, 0, 0}, {255, 0xFE, 0xFF}},
                    EncodingCase{65535, {255, 255, 255, 0xFF, 0xFF, 0, 0},
                                 {255, 255, 255, 0xFF, 0xFF, 0, 0}},
                    EncodingCase{70000, {255, 255, 255, 0x70, 0x11, 1, 0},
                                 {255, 255, 255, 0x70, 0x11, 1, 0}}));

// Input bytes, the string they decode to and how many bytes the read must consume; each input ends
// in an 'x' that must stay unread.
struct DecodeCase {
  Bytes Input;
  std::string Expected;
  size_t Consumed;
};

class StringDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(StringDecoding, ReaderAcceptsEveryPrefixFormAndStopsAfterTheString) {
  const DecodeCase& c = GetParam();
  TMemoryStream stream = StreamOf(c.Input);
  EXPECT_EQ(ReadString(stream), c.Expected);
  EXPECT_EQ(stream.Position(), c.Consumed);
}

// A zero length is accepted in either long form. The last case shows that a first byte below 255
// is a plain length even when 0xFF follows.
INSTANTIATE_TEST_SUITE_P(
    PrefixForms, StringDecoding,
    testing::Values(DecodeCase{{0, 'x'}, "", 1},
                    DecodeCase{{255, 255, 255, 0, 0, 0, 0, 'x'}, "", 7},
                    DecodeCase{{255, 0, 0, 'x'}, "", 3},
                    DecodeCase{{255, 3, 0, 'a', 'b', 'c', 'x'}, "abc", 6},
                    DecodeCase{{255, 255, 255, 2, 0, 0, 0, 'h', 'i', 'x'}, "hi", 9},
                    DecodeCase{{2, 0xFF, 0x00, 'x'}, std::string("\xFF\0", 2), 3}));

class TruncatedInput : public testing::TestWithParam<Bytes> {};

TEST_P(TruncatedInput, StreamReadRaisesDecodeError) {
  TMemoryStream stream = StreamOf(GetParam());
  EXPECT_THROW(ReadString(stream), EKivoxDecodeError);
}

// Each input ends early: no prefix, a 255 with none or half of its two-byte length, a cut
// four-byte length, or fewer characters than the prefix announced.
INSTANTIATE_TEST_SUITE_P(ShortStreams, TruncatedInput,
                         testing::Values(Bytes{}, Bytes{255}, Bytes{255, 1},
                                         Bytes{255, 255, 255, 1, 0}, Bytes{3, 'a', 'b'},
                                         Bytes{255, 255, 255, 5, 0, 0, 0, 'a'}));

TEST(ShortReads, IntegersBytesAndRecordsFromAShortStreamRaise) {
  TMemoryStream three = StreamOf({1, 2, 3});
  EXPECT_THROW(ReadInt32(three), EKivoxDecodeError);
  TMemoryStream empty;
  EXPECT_THROW(ReadByte(empty), EKivoxDecodeError);

  TMemoryStream record;
  WriteClientInfo(record, TClientInfo{});
  // Dropping the final byte cuts the last string of the record, so the read runs out inside it.
  record.SetSize(record.Size() - 1);
  record.Seek(0);
  EXPECT_THROW(ReadClientInfo(record), EKivoxDecodeError);
}

TEST(OverlongPrefix, RaisesBeforeReadingAnyCharacter) {
  // 0x00010000 is 65536, over the default cap; the seven prefix bytes are consumed but no
  // character is, leaving the position at 7.
  TMemoryStream stream = StreamOf({255, 255, 255, 0x00, 0x00, 0x01, 0x00, 'a', 'b'});
  EXPECT_THROW(ReadString(stream), EKivoxDecodeError);
  EXPECT_EQ(stream.Position(), 7u);

  TMemoryStream capped = StreamOf({11, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'});
  // An explicit cap of 10 refuses the one-byte length 11 straight after reading it.
  EXPECT_THROW(ReadString(capped, 10), EKivoxDecodeError);
  EXPECT_EQ(capped.Position(), 1u);

  TMemoryStream huge = StreamOf({255, 255, 255, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_THROW(ReadString(huge, 0xFFFFFFFFu), EKivoxDecodeError);
}

TEST(OverlongPrefix, OnAConnectionLeavesTheFollowingBytesUnread) {
  LoopbackPair pair;
  const Bytes wire{255, 255, 255, 0x00, 0x00, 0x01, 0x00, 42, 43};
  pair.Writer->WriteBytes(wire.data(), wire.size());
  // The two bytes after the refused prefix remain on the connection, so reading can go on with the
  // next value.
  EXPECT_THROW(ReadString(*pair.Reader), EKivoxDecodeError);
  EXPECT_EQ(ReadByte(*pair.Reader), 42);
  EXPECT_EQ(ReadByte(*pair.Reader), 43);
}

TEST(WriteResults, StringWritersAnswerTrueOnlyWhenACharacterWasWritten) {
  TMemoryStream stream;
  EXPECT_FALSE(WriteStringToStream(stream, ""));
  EXPECT_TRUE(WriteStringToStream(stream, "a"));

  LoopbackPair pair;
  // A false result still sends a prefix: the reader below gets an empty string for each empty
  // write.
  EXPECT_FALSE(WriteString(*pair.Writer, ""));
  EXPECT_TRUE(WriteString(*pair.Writer, "abc"));
  EXPECT_FALSE(WriteStringToClient(*pair.Writer, ""));
  EXPECT_TRUE(WriteStringToClient(*pair.Writer, "de"));
  EXPECT_EQ(ReadString(*pair.Reader), "");
  EXPECT_EQ(ReadString(*pair.Reader), "abc");
  EXPECT_EQ(ReadString(*pair.Reader), "");
  EXPECT_EQ(ReadString(*pair.Reader), "de");
}

TEST(Integers, AreLittleEndianTwosComplement) {
  TMemoryStream stream;
  WriteInt32(stream, 0x01020304);
  WriteInt32(stream, -2);
  WriteByte(stream, 200);
  // 0x01020304 goes out lowest byte first as 4, 3, 2, 1, and -2 goes out as its two's complement
  // 0xFFFFFFFE, also lowest byte first.
  EXPECT_EQ(stream.Bytes(), (Bytes{4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 200}));
  stream.Seek(0);
  EXPECT_EQ(ReadInt32(stream), 0x01020304);
  EXPECT_EQ(ReadInt32(stream), -2);
  EXPECT_EQ(ReadByte(stream), 200);
}

TEST(Integers, TravelOverAConnection) {
  LoopbackPair pair;
  EXPECT_TRUE(WriteInt32(*pair.Writer, INT32_MIN));
  EXPECT_TRUE(WriteByte(*pair.Writer, 7));
  EXPECT_EQ(ReadInt32(*pair.Reader), INT32_MIN);
  EXPECT_EQ(ReadByte(*pair.Reader), 7);
}

TEST(SendText, WritesTheTextTypeByteThenTheString) {
  LoopbackPair pair;
  SendText(*pair.Writer, "Server full");
  // 11 is the type byte that SendText writes before the string.
  EXPECT_EQ(ReadByte(*pair.Reader), 11);
  EXPECT_EQ(ReadString(*pair.Reader), "Server full");
}

// Every text fits its field and is shorter than 255, so each string takes a one-byte prefix.
TClientInfo SampleRecord() {
  TClientInfo info;
  info.ClientID = 123456;
  info.Address[0] = 192;
  info.Address[1] = 168;
  info.Address[2] = 1;
  info.Address[3] = 20;
  info.Kind = 2;
  info.Expiry = -5;
  info.Callsign.Assign("PA3XYZ");
  info.Location.Assign(std::string(100, 'L'));
  info.RoomName.Assign("101");
  return info;
}

void ExpectSameRecord(const TClientInfo& a, const TClientInfo& b) {
  // Comparing the raw bytes of the whole record also covers the characters past each Length. The
  // comparison therefore relies on Assign zeroing them.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(a.Callsign.Str(), b.Callsign.Str());
  EXPECT_EQ(a.Location.Str(), b.Location.Str());
  EXPECT_EQ(a.RoomName.Str(), b.RoomName.Str());
}

TEST(ClientInfo, RoundTripsOverALoopbackConnection) {
  LoopbackPair pair;
  const TClientInfo sent = SampleRecord();
  EXPECT_TRUE(WriteClientInfo(*pair.Writer, sent));
  EXPECT_TRUE(WriteByte(*pair.Writer, 99));
  ExpectSameRecord(ReadClientInfo(*pair.Reader), sent);
  EXPECT_EQ(ReadByte(*pair.Reader), 99);
}

TEST(ClientInfo, RoundTripsThroughAStreamFieldByField) {
  const TClientInfo sent = SampleRecord();
  TMemoryStream stream;
  WriteClientInfo(stream, sent);
  // Seven 32-bit integers (ClientID, four Address parts, Kind, Expiry) make 28 bytes, then each
  // string adds one prefix byte plus its characters: 28 + 7 + 101 + 4 = 140.
  EXPECT_EQ(stream.Size(), 7 * 4 + (1 + 6) + (1 + 100) + (1 + 3));
  stream.Seek(0);
  ExpectSameRecord(ReadClientInfo(stream), sent);
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(ClientInfo, OverlongStringsAreCutAndTheNextFieldStillDecodes) {
  LoopbackPair pair;
  // The integers in record order: ClientID 1, Address parts 2 to 5, Kind 1, Expiry 0.
  for (int32_t value : {1, 2, 3, 4, 5, 1, 0}) {
    WriteInt32(*pair.Writer, value);
  }
  WriteString(*pair.Writer, "ABCDEFGHIJKL");
  WriteString(*pair.Writer, std::string(105, 'l'));
  WriteString(*pair.Writer, std::string(60, 'r'));
  WriteByte(*pair.Writer, 12);

  // Callsign, Location and RoomName come back cut to 10, 100 and 50 characters. The byte 12
  // written after them is still read next, so the cut characters are consumed rather than left on
  // the wire.
  const TClientInfo info = ReadClientInfo(*pair.Reader);
  EXPECT_EQ(int32_t{info.ClientID}, 1);
  EXPECT_EQ(int32_t{info.Address[3]}, 5);
  EXPECT_EQ(int32_t{info.Kind}, 1);
  EXPECT_EQ(info.Callsign.Str(), "ABCDEFGHIJ");
  EXPECT_EQ(info.Location.Str(), std::string(100, 'l'));
  EXPECT_EQ(info.RoomName.Str(), std::string(50, 'r'));
  EXPECT_EQ(ReadByte(*pair.Reader), 12);
}

TEST(ShortString, AssignCutsToCapacityAndZeroesTheRest) {
  TShortString<10> text;
  text.Assign("ABCDEFGHIJKL");
  EXPECT_EQ(int{text.Length}, 10);
  EXPECT_EQ(text.Str(), "ABCDEFGHIJ");
  text.Assign("AB");
  EXPECT_EQ(text.Str(), "AB");
  // The shorter second Assign must clear what the first one left, which lets ExpectSameRecord
  // compare records byte for byte.
  for (size_t i = 2; i < 10; ++i) {
    EXPECT_EQ(text.Chars[i], '\0') << "index " << i;
  }
}

// The TIdPeerThread overloads read and write through the session's Connection, checked in both
// directions against a plain connection on the other end.
TEST(SessionOverloads, ReadAndWriteTheSessionsConnection) {
  TIdTCPServer server;
  auto [client, accepted] = LoopbackSockets();
  TIdTCPConnection peer(std::move(client), "127.0.0.1");
  peer.ReadTimeout = 5000;
  TIdPeerThread session(server, std::make_unique<TIdTCPServerConnection>(
                                    server, std::move(accepted), "127.0.0.1", 5000, 32768));
  session.Connection->ReadTimeout = 5000;

  EXPECT_TRUE(WriteByte(session, 10));
  EXPECT_TRUE(WriteInt32(session, 201));
  EXPECT_TRUE(WriteString(session, "101"));
  SendText(session, "Bye");
  EXPECT_TRUE(WriteClientInfo(session, SampleRecord()));
  EXPECT_EQ(ReadByte(peer), 10);
  EXPECT_EQ(ReadInt32(peer), 201);
  EXPECT_EQ(ReadString(peer), "101");
  // SendText on a session writes the same type byte 11 as on a connection.
  EXPECT_EQ(ReadByte(peer), 11);
  EXPECT_EQ(ReadString(peer), "Bye");
  ExpectSameRecord(ReadClientInfo(peer), SampleRecord());

  WriteInt32(peer, -7);
  WriteString(peer, "PA3XYZ");
  WriteClientInfo(peer, SampleRecord());
  EXPECT_EQ(ReadInt32(session), -7);
  EXPECT_EQ(ReadString(session), "PA3XYZ");
  ExpectSameRecord(ReadClientInfo(session), SampleRecord());
}

struct ParseCase {
  std::string Text;
  std::array<int32_t, 4> Parts;
};

class ParseIPv4Valid : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseIPv4Valid, YieldsTheFirstFourNumbers) {
  EXPECT_EQ(ParseIPv4(GetParam().Text), GetParam().Parts);
}

// Anything after the fourth number is ignored and signs are allowed. Leading zeros are read as
// decimal, so 003 is 3, and parts above 255 pass through unchanged.
INSTANTIATE_TEST_SUITE_P(Addresses, ParseIPv4Valid,
                         testing::Values(ParseCase{"192.168.1.20", {192, 168, 1, 20}},
                                         ParseCase{"127.0.0.1", {127, 0, 0, 1}},
                                         ParseCase{"0.0.0.0", {0, 0, 0, 0}},
                                         ParseCase{"1.2.3.4.5", {1, 2, 3, 4}},
                                         ParseCase{"1.2.3.4.junk", {1, 2, 3, 4}},
                                         ParseCase{"-1.+2.003.4", {-1, 2, 3, 4}},
                                         ParseCase{"300.2.3.4", {300, 2, 3, 4}}));

class ParseIPv4Invalid : public testing::TestWithParam<std::string> {};

TEST_P(ParseIPv4Invalid, RaisesConvertError) {
  EXPECT_THROW(ParseIPv4(GetParam()), EConvertError);
}

// These are refused: fewer than four parts, a blank before or after, an empty part, a hex prefix,
// a bare sign, and a part beyond the int32 range such as 2147483648.
INSTANTIATE_TEST_SUITE_P(NotFourIntegers, ParseIPv4Invalid,
                         testing::Values("192.168.1", "", "::1", "1.2.3.x", " 1.2.3.4", "1.2.3.4 ",
                                         "1..2.3", "0x1.2.3.4", "1.2.3.-", "99999999999.1.1.1",
                                         "2147483648.0.0.0"));

// Parts keep the full int32 range, shown here at both ends.
TEST(ParseIPv4Limits, AcceptsTheInt32Extremes) {
  EXPECT_EQ(ParseIPv4("2147483647.-2147483648.0.0"),
            (std::array<int32_t, 4>{INT32_MAX, INT32_MIN, 0, 0}));
}

}  // namespace
