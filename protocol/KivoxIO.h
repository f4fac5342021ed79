#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/IdTCPConnection.h"
#include "net/MemoryStream.h"

class TIdPeerThread;

// The byte-level encoding of the protocol: bytes, little-endian int32,
// length-prefixed strings and the TClientInfo record.

// Raised for input that cannot be decoded (a string longer than the cap, a
// short read from a memory stream).
class EKivoxDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by ParseIPv4 for text that is not four dot-separated integers.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest string the server accepts from a peer. The protocol never
// carries more than a few hundred bytes; a longer length prefix ends the
// session instead of making the server allocate it.
constexpr uint32_t MaxWireStringLength = 65535;

#pragma pack(push, 1)
template <size_t Capacity>
struct TShortString {
  uint8_t Length = 0;
  char Chars[Capacity] = {};
  // Never past the field, whatever a damaged length byte says.
  std::string Str() const { return std::string(Chars, Length < Capacity ? Length : Capacity); }
  void Assign(const std::string& text);  // cut to Capacity, rest zeroed
  // For records read from a file: a length byte above the capacity becomes
  // the capacity.
  void Clamp() {
    if (Length > Capacity) Length = static_cast<uint8_t>(Capacity);
  }
};

// A connected client or a stored restriction; 191 bytes in memory and in
// "restrictions.kivox", field by field on the wire.
struct TClientInfo {
  int32_t ClientID = 0;
  int32_t Address[4] = {0, 0, 0, 0};
  int32_t Kind = 0;
  int32_t Expiry = 0;
  TShortString<10> Callsign;
  TShortString<100> Location;
  TShortString<50> RoomName;
};
#pragma pack(pop)
static_assert(sizeof(TClientInfo) == 191, "TClientInfo must be the packed 191-byte record");

// The little-endian wire form of an int32.
std::string EncodeInt32(int32_t value);
// Encodes a string as it is written to a connection (4-byte form from 65534).
std::string EncodeString(const std::string& text);
// Encodes a string as composed in an in-memory stream (4-byte form from 65535).
std::string EncodeStreamString(const std::string& text);

// Connection operations: any thread for writes (each call is one whole
// write), the reader thread for reads. Errors of the connection propagate.
bool WriteByte(TIdTCPConnection& connection, uint8_t value);
bool WriteInt32(TIdTCPConnection& connection, int32_t value);
bool WriteString(TIdTCPConnection& connection, const std::string& text);
bool WriteStringToClient(TIdTCPConnection& connection, const std::string& text);  // via SendRaw
uint8_t ReadByte(TIdTCPConnection& connection);
int32_t ReadInt32(TIdTCPConnection& connection);
std::string ReadString(TIdTCPConnection& connection, uint32_t maxLength = MaxWireStringLength);
void SendText(TIdTCPConnection& connection, const std::string& text);
TClientInfo ReadClientInfo(TIdTCPConnection& connection);
bool WriteClientInfo(TIdTCPConnection& connection, const TClientInfo& info);

// The same on a session's connection.
bool WriteByte(TIdPeerThread& session, uint8_t value);
bool WriteInt32(TIdPeerThread& session, int32_t value);
bool WriteString(TIdPeerThread& session, const std::string& text);
int32_t ReadInt32(TIdPeerThread& session);
std::string ReadString(TIdPeerThread& session);
void SendText(TIdPeerThread& session, const std::string& text);
TClientInfo ReadClientInfo(TIdPeerThread& session);
bool WriteClientInfo(TIdPeerThread& session, const TClientInfo& info);

// Stream operations, for messages assembled whole before one write. The
// plain WriteString uses the connection form, WriteStringToStream the
// in-memory form (admin user list, directory events).
void WriteByte(TMemoryStream& stream, uint8_t value);
void WriteInt32(TMemoryStream& stream, int32_t value);
void WriteString(TMemoryStream& stream, const std::string& text);
bool WriteStringToStream(TMemoryStream& stream, const std::string& text);
void WriteClientInfo(TMemoryStream& stream, const TClientInfo& info);
// Reads from the stream's position; raise EKivoxDecodeError when short.
uint8_t ReadByte(TMemoryStream& stream);
int32_t ReadInt32(TMemoryStream& stream);
std::string ReadString(TMemoryStream& stream, uint32_t maxLength = MaxWireStringLength);
TClientInfo ReadClientInfo(TMemoryStream& stream);

// Any thread (pure). <0, 0 or >0 as a compares to b ignoring ASCII case:
// how room names and call signs are matched and ordered on both ends.
int CompareIgnoringCase(const std::string& a, const std::string& b);

// A decimal int32: an optional sign, then digits only, no blanks; nothing
// for anything else or a value outside int32.
std::optional<int32_t> ParseDecimalInt32(const std::string& text);
// "a.b.c.d" into four numbers; raises EConvertError.
std::array<int32_t, 4> ParseIPv4(const std::string& text);
