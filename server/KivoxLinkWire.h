#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The messages linked servers exchange on the bus. Every message is a
// header (who sends it) and a body (what happened); the rooms write bodies
// into the outbox on their own threads, the link's publisher puts the header
// in front. Strings carry a one-byte length, numbers are little-endian, and
// the room travels inside the message, so that any room name works whatever
// the bus makes of dots, stars and blanks in a subject.
//
//   header: "KX1", u8 name length, name, u64 instance, u64 linked since (ms)
//   body:   u8 kind, then by kind:
//     Hello    str target (empty: everybody)      "send me your state"
//     Beat     -                                  "I am alive"
//     State    u8 flags (1 first, 2 last), u16 count,
//              count x {str room, str callsign, str location, u8 talking, u64 stamp,
//                       u64 claim (of the turn when talking, else 0)}
//     Join     str room, str callsign, str location, u64 stamp
//     Leave    str room, str callsign
//     TxStart  str room, str callsign, u64 claim
//     TxEnd    str room, str callsign
//     Audio    str room, str callsign, str packet (199 bytes, type byte first)
//     Silence  str room, str callsign
//     Bye      -
enum class TKivoxLinkKind : uint8_t {
  Hello = 1,
  Beat = 2,
  State = 3,
  Join = 4,
  Leave = 5,
  TxStart = 6,
  TxEnd = 7,
  Audio = 8,
  Silence = 9,
  Bye = 10,
};

constexpr size_t LinkNameMax = 32;
constexpr size_t LinkTextMax = 255;
constexpr uint8_t LinkStateFirst = 1;
constexpr uint8_t LinkStateLast = 2;

// One member as a state message lists it.
struct TKivoxLinkEntry {
  std::string_view Room;
  std::string_view Callsign;
  std::string_view Location;
  bool Talking = false;
  uint64_t Stamp = 0;
  uint64_t Claim = 0;
};

// A decoded message. The views point into the buffer it was decoded from.
struct TKivoxLinkMessage {
  std::string_view Server;
  uint64_t Instance = 0;
  uint64_t Since = 0;
  TKivoxLinkKind Kind = TKivoxLinkKind::Beat;
  std::string_view Room;
  std::string_view Callsign;
  std::string_view Location;
  std::string_view Target;
  std::string_view Packet;
  uint64_t Stamp = 0;
  uint8_t Flags = 0;
  std::vector<TKivoxLinkEntry> Entries;
};

// Any thread. Why the buffer is no well-formed message (empty when it is):
// a short or long buffer, an unknown kind, a name or text outside its
// alphabet, a packet that is no audio packet. Never reads past size.
std::string DecodeLinkMessage(const uint8_t* data, size_t size, TKivoxLinkMessage& message);

// Any thread. Whether the name may stand for a server: 1 to 32 letters,
// digits, "." and "-".
bool ValidLinkName(std::string_view name);
// Any thread. Whether a room name or call sign may travel: 1 to 255 bytes,
// no control character.
bool ValidLinkText(std::string_view text);

// Any thread; no allocation. Each writes a whole body into out and answers
// its size, or 0 when it does not fit or a text cannot travel.
size_t EncodeLinkMember(uint8_t* out, size_t capacity, TKivoxLinkKind kind, std::string_view room,
                        std::string_view callsign);
size_t EncodeLinkJoin(uint8_t* out, size_t capacity, std::string_view room,
                      std::string_view callsign, std::string_view location, uint64_t stamp);
size_t EncodeLinkTxStart(uint8_t* out, size_t capacity, std::string_view room,
                         std::string_view callsign, uint64_t claim);
size_t EncodeLinkAudio(uint8_t* out, size_t capacity, std::string_view room,
                       std::string_view callsign, const void* packet, size_t packetSize);

// Any thread. The header, and whole bodies of the kinds the link sends itself.
std::string EncodeLinkHeader(std::string_view server, uint64_t instance, uint64_t since);
std::string EncodeLinkHello(std::string_view target);
std::string EncodeLinkSimple(TKivoxLinkKind kind);  // Beat, Bye
// State bodies of at most about maxBytes each (at least one, flagged first
// and last).
struct TKivoxLinkStateEntry {
  std::string Room, Callsign, Location;
  bool Talking = false;
  uint64_t Stamp = 0;
  uint64_t Claim = 0;
};
std::vector<std::string> EncodeLinkState(const std::vector<TKivoxLinkStateEntry>& entries,
                                         size_t maxBytes = 60000);

// Any thread. A location as it travels: at most 255 bytes, control
// characters turned into blanks.
std::string LinkLocation(std::string_view location);
