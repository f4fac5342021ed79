/*
 * Encodes and decodes the protocol's primitive values: little-endian int32, strings with a 1-, 3-
 * or 7-byte length prefix, and the TClientInfo record. Each value has one encoder that builds a
 * whole byte string and one templated reader driven by a readExact callback. The connection and
 * memory-stream variants therefore share one format and differ only in where bytes come from and
 * how a short read fails. Session overloads forward to the session's connection. The file also
 * holds the case-insensitive name comparison and the strict decimal and dotted-quad parsers.
 */
#include "protocol/KivoxIO.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <iterator>

#include "net/IdPeerThread.h"

namespace {

constexpr uint8_t LongLengthEscape = 255;
constexpr uint16_t WideLengthEscape = 65535;
constexpr uint8_t TextMessageType = 11;  // MT_TEXT
// A length of 2^31 or more can never be a string of ours, whatever the cap.
constexpr uint32_t AbsoluteStringLimit = static_cast<uint32_t>(INT32_MAX);

// Least significant byte first: 0x01020304 appends 04 03 02 01.
void AppendInt32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// fourByteFrom is the first length that needs the 4-byte form: the connection
// writers switch one value earlier than the stream writers, and peers accept
// both, so each keeps its own threshold.
std::string EncodeWithThreshold(const std::string& text, size_t fourByteFrom) {
  const size_t length = text.size();
  std::string out;
  out.reserve(length + 7);
  // Lengths 0 to 254 take one byte. With threshold 65534, length 300 becomes FF 2C 01, and 70000
  // becomes FF FF FF 70 11 01 00.
  if (length < LongLengthEscape) {
    out.push_back(static_cast<char>(length));
  } else if (length < fourByteFrom) {
    out.push_back(static_cast<char>(LongLengthEscape));
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
  } else {
    out.push_back(static_cast<char>(LongLengthEscape));
    out.push_back(static_cast<char>(0xFF));
    out.push_back(static_cast<char>(0xFF));
    AppendInt32(out, static_cast<uint32_t>(length));
  }
  out += text;
  return out;
}

// Inverse of AppendInt32: bytes 04 03 02 01 give 0x01020304.
uint32_t DecodeUInt32(const uint8_t bytes[4]) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Shared by the connection and the stream readers; readExact(buffer, count)
// must deliver exactly count bytes or raise.
template <class ReadExact>
int32_t ReadInt32With(ReadExact&& readExact) {
  uint8_t bytes[4];
  readExact(bytes, sizeof bytes);
  // The unsigned value is reinterpreted, so FF FF FF FF reads as -1.
  return static_cast<int32_t>(DecodeUInt32(bytes));
}

// The cap is checked right after the prefix, before anything is allocated or
// read, so that a hostile prefix costs neither memory nor a wait for bytes
// that will never come.
template <class ReadExact>
std::string ReadStringWith(ReadExact&& readExact, uint32_t maxLength) {
  uint8_t first = 0;
  readExact(&first, 1);
  uint32_t length = first;
  // 255 escapes to a 16-bit length, and a 16-bit 65535 escapes again to a 32-bit one, mirroring
  // EncodeWithThreshold.
  if (first == LongLengthEscape) {
    uint8_t wide[2];
    readExact(wide, sizeof wide);
    length = static_cast<uint32_t>(wide[0]) | static_cast<uint32_t>(wide[1]) << 8;
    if (length == WideLengthEscape) {
      // A negative int32 prefix becomes a length of 2^31 or more here, which the limit below
      // always rejects.
      length = static_cast<uint32_t>(ReadInt32With(readExact));
    }
  }
  // Example: with the default cap of 65535, a prefix of 70000 raises before any payload byte is
  // read.
  const uint32_t limit = std::min(maxLength, AbsoluteStringLimit);
  if (length > limit) {
    throw EKivoxDecodeError("String length " + std::to_string(length) + " exceeds the limit of " +
                            std::to_string(limit));
  }
  std::string text(length, '\0');
  if (length > 0) {
    readExact(text.data(), length);
  }
  return text;
}

template <class ReadInt32, class ReadString>
TClientInfo ReadClientInfoWith(ReadInt32&& readInt32, ReadString&& readString) {
  // The field order must match EncodeClientInfo: ID, four address parts, kind, expiry, then call
  // sign, location and room name.
  TClientInfo info;
  info.ClientID = readInt32();
  // Indexed, not iterated: a reference into the packed record may be misaligned.
  for (size_t part = 0; part < 4; ++part) {
    info.Address[part] = readInt32();
  }
  info.Kind = readInt32();
  info.Expiry = readInt32();
  // Assign cuts a string longer than the field, so an over-long call sign arrives shortened rather
  // than failing.
  info.Callsign.Assign(readString());
  info.Location.Assign(readString());
  info.RoomName.Assign(readString());
  return info;
}

// The whole record in one buffer, so that it reaches the peer in one write.
std::string EncodeClientInfo(const TClientInfo& info) {
  // Strings use the connection form, also when the record goes into a memory stream; the readers
  // accept either form.
  std::string out;
  AppendInt32(out, static_cast<uint32_t>(info.ClientID));
  for (size_t part = 0; part < 4; ++part) {
    AppendInt32(out, static_cast<uint32_t>(info.Address[part]));
  }
  AppendInt32(out, static_cast<uint32_t>(info.Kind));
  AppendInt32(out, static_cast<uint32_t>(info.Expiry));
  out += EncodeString(info.Callsign.Str());
  out += EncodeString(info.Location.Str());
  out += EncodeString(info.RoomName.Str());
  return out;
}

void WriteEncoded(TIdTCPConnection& connection, const std::string& bytes) {
  connection.WriteBytes(bytes.data(), bytes.size());
}

// The lambda captures the connection by reference, so it must not outlive the read it serves.
auto ConnectionReader(TIdTCPConnection& connection) {
  return [&connection](void* buffer, size_t count) { connection.ReadBytes(buffer, count); };
}

auto StreamReader(TMemoryStream& stream) {
  return [&stream](void* buffer, size_t count) {
    // A short read raises EKivoxDecodeError, so no value is ever built from bytes the stream does
    // not hold.
    if (stream.Read(buffer, count) != count) {
      throw EKivoxDecodeError("Stream read beyond its end");
    }
  };
}

}  // namespace

template <size_t Capacity>
void TShortString<Capacity>::Assign(const std::string& text) {
  // The length fits in uint8_t because every instantiated capacity is at most 100. Zeroing the
  // field first clears bytes left over from a longer earlier value.
  const size_t kept = std::min(text.size(), Capacity);
  Length = static_cast<uint8_t>(kept);
  std::memset(Chars, 0, Capacity);
  std::memcpy(Chars, text.data(), kept);
}

// Explicit instantiations for the three capacities TClientInfo uses, since Assign is defined only
// in this file.
template struct TShortString<10>;
template struct TShortString<50>;
template struct TShortString<100>;

std::string EncodeInt32(int32_t value) {
  std::string out;
  AppendInt32(out, static_cast<uint32_t>(value));
  return out;
}

// At length 65534 the connection form already needs the 4-byte prefix, while the stream form below
// still uses 2 bytes.
std::string EncodeString(const std::string& text) { return EncodeWithThreshold(text, 65534); }

std::string EncodeStreamString(const std::string& text) { return EncodeWithThreshold(text, 65535); }

// Always answers true; failures of the connection surface as exceptions instead.
bool WriteByte(TIdTCPConnection& connection, uint8_t value) {
  connection.WriteBytes(&value, 1);
  return true;
}

bool WriteInt32(TIdTCPConnection& connection, int32_t value) {
  WriteEncoded(connection, EncodeInt32(value));
  return true;
}

bool WriteString(TIdTCPConnection& connection, const std::string& text) {
  WriteEncoded(connection, EncodeString(text));
  // Answers false for an empty string, even though its one-byte zero prefix was written.
  return !text.empty();
}

bool WriteStringToClient(TIdTCPConnection& connection, const std::string& text) {
  const std::string bytes = EncodeString(text);
  // Same encoding as WriteString, handed to SendRaw instead of WriteBytes.
  connection.SendRaw(bytes.data(), bytes.size());
  return !text.empty();
}

uint8_t ReadByte(TIdTCPConnection& connection) {
  uint8_t value = 0;
  connection.ReadBytes(&value, 1);
  return value;
}

int32_t ReadInt32(TIdTCPConnection& connection) {
  return ReadInt32With(ConnectionReader(connection));
}

std::string ReadString(TIdTCPConnection& connection, uint32_t maxLength) {
  return ReadStringWith(ConnectionReader(connection), maxLength);
}

void SendText(TIdTCPConnection& connection, const std::string& text) {
  // The type byte and the string go in one buffer and leave in a single write; "hi" gives 0B 02 68
  // 69.
  std::string bytes(1, static_cast<char>(TextMessageType));
  bytes += EncodeString(text);
  WriteEncoded(connection, bytes);
}

TClientInfo ReadClientInfo(TIdTCPConnection& connection) {
  // Strings here are read with the default cap, MaxWireStringLength.
  return ReadClientInfoWith([&connection]() { return ReadInt32(connection); },
                            [&connection]() { return ReadString(connection); });
}

bool WriteClientInfo(TIdTCPConnection& connection, const TClientInfo& info) {
  WriteEncoded(connection, EncodeClientInfo(info));
  return true;
}

bool WriteByte(TIdPeerThread& session, uint8_t value) { return WriteByte(*session.Connection, value); }

bool WriteInt32(TIdPeerThread& session, int32_t value) {
  return WriteInt32(*session.Connection, value);
}

bool WriteString(TIdPeerThread& session, const std::string& text) {
  return WriteString(*session.Connection, text);
}

int32_t ReadInt32(TIdPeerThread& session) { return ReadInt32(*session.Connection); }

std::string ReadString(TIdPeerThread& session) { return ReadString(*session.Connection); }

void SendText(TIdPeerThread& session, const std::string& text) {
  SendText(*session.Connection, text);
}

TClientInfo ReadClientInfo(TIdPeerThread& session) { return ReadClientInfo(*session.Connection); }

bool WriteClientInfo(TIdPeerThread& session, const TClientInfo& info) {
  return WriteClientInfo(*session.Connection, info);
}

void WriteByte(TMemoryStream& stream, uint8_t value) { stream.Write(&value, 1); }

void WriteInt32(TMemoryStream& stream, int32_t value) {
  const std::string bytes = EncodeInt32(value);
  stream.Write(bytes.data(), bytes.size());
}

void WriteString(TMemoryStream& stream, const std::string& text) {
  const std::string bytes = EncodeString(text);
  stream.Write(bytes.data(), bytes.size());
}

bool WriteStringToStream(TMemoryStream& stream, const std::string& text) {
  const std::string bytes = EncodeStreamString(text);
  stream.Write(bytes.data(), bytes.size());
  return !text.empty();
}

void WriteClientInfo(TMemoryStream& stream, const TClientInfo& info) {
  const std::string bytes = EncodeClientInfo(info);
  stream.Write(bytes.data(), bytes.size());
}

uint8_t ReadByte(TMemoryStream& stream) {
  uint8_t value = 0;
  // Going through StreamReader makes reading past the end raise, like the other stream readers.
  StreamReader(stream)(&value, 1);
  return value;
}

int32_t ReadInt32(TMemoryStream& stream) { return ReadInt32With(StreamReader(stream)); }

std::string ReadString(TMemoryStream& stream, uint32_t maxLength) {
  return ReadStringWith(StreamReader(stream), maxLength);
}

TClientInfo ReadClientInfo(TMemoryStream& stream) {
  return ReadClientInfoWith([&stream]() { return ReadInt32(stream); },
                            [&stream]() { return ReadString(stream); });
}

// Compares byte by byte after tolower. On a common prefix the shorter string sorts first, so "ab"
// against "ABC" gives -1.
int CompareIgnoringCase(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    // The cast to unsigned char keeps bytes above 127 a valid argument for tolower.
    const int left = std::tolower(static_cast<unsigned char>(a[i]));
    const int right = std::tolower(static_cast<unsigned char>(b[i]));
    if (left != right) return left - right;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::optional<int32_t> ParseDecimalInt32(const std::string& text) {
  size_t index = 0;
  bool negative = false;
  if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
    negative = text[index] == '-';
    ++index;
  }
  // A lone sign or an empty text has no digits and is rejected.
  if (index == text.size()) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (; index < text.size(); ++index) {
    const char c = text[index];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    // Stopping just past INT32_MAX keeps the 64-bit accumulator from overflowing yet still admits
    // "-2147483648"; "2147483648" passes here and is rejected below.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) {
      return std::nullopt;
    }
  }
  if (negative) {
    value = -value;
  }
  if (value > INT32_MAX || value < INT32_MIN) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::array<int32_t, 4> ParseIPv4(const std::string& text) {
  std::array<int32_t, 4> parts{};
  std::string rest = text + ".";
  for (int32_t& part : parts) {
    // Without a further dot the part is empty, which is not an integer.
    const size_t dot = rest.find('.');
    const std::string piece = dot == std::string::npos ? std::string() : rest.substr(0, dot);
    // Parts follow ParseDecimalInt32's rules: " 7" fails on the blank, while "+7" is accepted.
    const auto value = ParseDecimalInt32(piece);
    if (!value) throw EConvertError("'" + piece + "' is not a valid integer value");
    part = *value;
    // A missing dot has already raised above, so this erase only runs with a real dot position.
    rest.erase(0, dot + 1);
  }
  return parts;
}
