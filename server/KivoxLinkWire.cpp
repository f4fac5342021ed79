/*
 * Encodes and decodes the link messages of the bus format described in the header. The encoders
 * write little-endian numbers and length-prefixed texts through TWriter into a fixed buffer, and
 * DecodeLinkMessage reads a whole header-plus-body buffer back through TReader. Both helpers keep
 * a sticky failure flag, so a run of writes or reads is checked once at its end instead of after
 * each step. Encoders check room and call sign before writing and answer 0 or an empty string when
 * something cannot travel, while the decoder checks each text against the same rules and reports
 * the first reason a buffer is refused.
 */
#include "server/KivoxLinkWire.h"

#include <cstring>

#include "protocol/MessageTypes.h"

namespace {

constexpr char Magic[3] = {'K', 'X', '1'};

// Writes into a caller's buffer and remembers whether everything fitted.
class TWriter {
 public:
  TWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}
  void U8(uint8_t value) { Bytes(&value, 1); }
  void U16(uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    Bytes(bytes, 2);
  }
  void U64(uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    Bytes(bytes, 8);
  }
  void Text(std::string_view text) {
    // Longer texts would not fit the one-byte length; an empty text is written as a lone zero
    // byte.
    if (text.size() > LinkTextMax) {
      ok_ = false;
      return;
    }
    U8(static_cast<uint8_t>(text.size()));
    Bytes(text.data(), text.size());
  }
  void Bytes(const void* data, size_t size) {
    // The subtraction cannot wrap because size_ never exceeds capacity_. Once a write fails, every
    // later one is refused too, and Size then answers 0, so a body comes out either whole or not
    // at all.
    if (!ok_ || size > capacity_ - size_) {
      ok_ = false;
      return;
    }
    if (size != 0) std::memcpy(out_ + size_, data, size);
    size_ += size;
  }
  size_t Size() const { return ok_ ? size_ : 0; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t size_ = 0;
  bool ok_ = true;
};

// Reads from a received buffer; any read past its end marks it bad.
class TReader {
 public:
  TReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() {
    if (!Have(1)) return 0;
    return data_[position_++];
  }
  uint16_t U16() {
    if (!Have(2)) return 0;
    const uint16_t value = static_cast<uint16_t>(data_[position_] | (data_[position_ + 1] << 8));
    position_ += 2;
    return value;
  }
  uint64_t U64() {
    if (!Have(8)) return 0;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data_[position_ + i]) << (8 * i);
    position_ += 8;
    return value;
  }
  std::string_view Text() {
    // When the reader is already bad, U8 answers 0 and Have still fails, so the view stays empty.
    const size_t length = U8();
    if (!Have(length)) return {};
    std::string_view text(reinterpret_cast<const char*>(data_ + position_), length);
    position_ += length;
    return text;
  }
  bool Have(size_t count) {
    // bad_ is sticky: after one short read, every later read answers 0 or an empty view, and
    // position_ never moves past size_.
    if (bad_ || count > size_ - position_) {
      bad_ = true;
      return false;
    }
    return true;
  }
  bool Bad() const { return bad_; }
  bool AtEnd() const { return position_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool bad_ = false;
};

// Only the byte range is checked: an empty text passes, and bytes from 0x80 up, UTF-8 included,
// are allowed.
bool ValidLocation(std::string_view text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void WriteMember(TWriter& writer, TKivoxLinkKind kind, std::string_view room,
                 std::string_view callsign) {
  writer.U8(static_cast<uint8_t>(kind));
  writer.Text(room);
  writer.Text(callsign);
}

// why stays empty when both texts are well formed. A short buffer returns false without setting
// why, so the caller's later bad-reader check reports it.
bool ReadMember(TReader& reader, TKivoxLinkMessage& message, std::string& why) {
  message.Room = reader.Text();
  message.Callsign = reader.Text();
  if (reader.Bad()) return false;
  if (!ValidLinkText(message.Room)) why = "room name";
  else if (!ValidLinkText(message.Callsign)) why = "call sign";
  return why.empty();
}

}  // namespace

bool ValidLinkName(std::string_view name) {
  if (name.empty() || name.size() > LinkNameMax) return false;
  for (const char c : name) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (!fits) return false;
  }
  return true;
}

bool ValidLinkText(std::string_view text) {
  return !text.empty() && text.size() <= LinkTextMax && ValidLocation(text);
}

std::string LinkLocation(std::string_view location) {
  // The cut counts bytes, so a multi-byte UTF-8 character may be split at the 255th byte.
  std::string text(location.substr(0, LinkTextMax));
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return text;
}

size_t EncodeLinkMember(uint8_t* out, size_t capacity, TKivoxLinkKind kind, std::string_view room,
                        std::string_view callsign) {
  if (!ValidLinkText(room) || !ValidLinkText(callsign)) return 0;
  TWriter writer(out, capacity);
  WriteMember(writer, kind, room, callsign);
  return writer.Size();
}

size_t EncodeLinkJoin(uint8_t* out, size_t capacity, std::string_view room,
                      std::string_view callsign, std::string_view location, uint64_t stamp) {
  // The location may be empty. Its length limit is enforced only by writer.Text, which makes the
  // whole result 0 when it exceeds 255 bytes.
  if (!ValidLinkText(room) || !ValidLinkText(callsign) || !ValidLocation(location)) return 0;
  TWriter writer(out, capacity);
  WriteMember(writer, TKivoxLinkKind::Join, room, callsign);
  writer.Text(location);
  writer.U64(stamp);
  return writer.Size();
}

size_t EncodeLinkTxStart(uint8_t* out, size_t capacity, std::string_view room,
                         std::string_view callsign, uint64_t claim) {
  if (!ValidLinkText(room) || !ValidLinkText(callsign)) return 0;
  TWriter writer(out, capacity);
  WriteMember(writer, TKivoxLinkKind::TxStart, room, callsign);
  writer.U64(claim);
  return writer.Size();
}

size_t EncodeLinkAudio(uint8_t* out, size_t capacity, std::string_view room,
                       std::string_view callsign, const void* packet, size_t packetSize) {
  if (!ValidLinkText(room) || !ValidLinkText(callsign)) return 0;
  TWriter writer(out, capacity);
  WriteMember(writer, TKivoxLinkKind::Audio, room, callsign);
  // The packet travels as a text, so packets over 255 bytes make the result 0. Its content is
  // checked only on decoding.
  writer.Text(std::string_view(static_cast<const char*>(packet), packetSize));
  return writer.Size();
}

std::string EncodeLinkHeader(std::string_view server, uint64_t instance, uint64_t since) {
  // The buffer holds 3 magic bytes, 1 length byte, up to 32 name bytes and two u64s: 52 bytes,
  // exactly the largest header, since the name is cut to LinkNameMax first. The name is not
  // validated here; a receiver refuses a bad one as "server name".
  uint8_t buffer[3 + 1 + LinkNameMax + 16];
  TWriter writer(buffer, sizeof buffer);
  writer.Bytes(Magic, sizeof Magic);
  writer.Text(server.substr(0, LinkNameMax));
  writer.U64(instance);
  writer.U64(since);
  return std::string(reinterpret_cast<const char*>(buffer), writer.Size());
}

std::string EncodeLinkHello(std::string_view target) {
  // A kind byte, a length byte and up to 255 target bytes; a longer target makes writer.Size() 0
  // and the answer an empty string.
  uint8_t buffer[2 + LinkTextMax];
  TWriter writer(buffer, sizeof buffer);
  writer.U8(static_cast<uint8_t>(TKivoxLinkKind::Hello));
  writer.Text(target);
  return std::string(reinterpret_cast<const char*>(buffer), writer.Size());
}

std::string EncodeLinkSimple(TKivoxLinkKind kind) {
  return std::string(1, static_cast<char>(kind));
}

std::vector<std::string> EncodeLinkState(const std::vector<TKivoxLinkStateEntry>& entries,
                                         size_t maxBytes) {
  std::vector<std::string> bodies;
  // Three texts of up to 256 bytes each with their length bytes, plus talking and two u64s, make
  // 785 bytes at most. Every entry therefore fits, and an entry is skipped only when its room or
  // call sign is empty, over 255 bytes or holds a control character.
  std::vector<uint8_t> entryBuffer(4 * (LinkTextMax + 1) + 16);
  std::string current;
  uint16_t count = 0;
  auto finish = [&](bool last) {
    std::string body(1, static_cast<char>(TKivoxLinkKind::State));
    // The first body emitted carries LinkStateFirst, and the one from the final call carries
    // LinkStateLast. With no entries, the single body has both flags and count 0.
    body.push_back(static_cast<char>((bodies.empty() ? LinkStateFirst : 0) | (last ? LinkStateLast : 0)));
    body.push_back(static_cast<char>(count & 0xff));
    body.push_back(static_cast<char>(count >> 8));
    body += current;
    bodies.push_back(std::move(body));
    current.clear();
    count = 0;
  };
  for (const auto& entry : entries) {
    TWriter writer(entryBuffer.data(), entryBuffer.size());
    writer.Text(entry.Room);
    writer.Text(entry.Callsign);
    writer.Text(LinkLocation(entry.Location));
    writer.U8(entry.Talking ? 1 : 0);
    writer.U64(entry.Stamp);
    writer.U64(entry.Talking ? entry.Claim : 0);
    if (writer.Size() == 0 || !ValidLinkText(entry.Room) || !ValidLinkText(entry.Callsign)) continue;
    // The limit covers the entries only; the four bytes of kind, flags and count come on top.
    // Example: with maxBytes 60000 and 785-byte entries, 76 fit (59660 bytes), and the 77th starts
    // a new body.
    if (current.size() + writer.Size() > maxBytes || count == UINT16_MAX) finish(false);
    current.append(reinterpret_cast<const char*>(entryBuffer.data()), writer.Size());
    ++count;
  }
  finish(true);
  return bodies;
}

std::string DecodeLinkMessage(const uint8_t* data, size_t size, TKivoxLinkMessage& message) {
  // Cleared first so that no view or entry of an earlier decode survives. The views set below
  // point into data, which must outlive message.
  message = TKivoxLinkMessage{};
  TReader reader(data, size);
  // Have is asked before memcmp so that a buffer shorter than the magic is never read past its
  // end.
  if (!reader.Have(sizeof Magic) || std::memcmp(data, Magic, sizeof Magic) != 0) return "no magic";
  reader.U8();
  reader.U8();
  reader.U8();
  message.Server = reader.Text();
  message.Instance = reader.U64();
  message.Since = reader.U64();
  if (reader.Bad()) return "short header";
  if (!ValidLinkName(message.Server)) return "server name";
  const uint8_t kind = reader.U8();
  if (reader.Bad()) return "no kind";
  message.Kind = static_cast<TKivoxLinkKind>(kind);
  std::string why;
  switch (message.Kind) {
    case TKivoxLinkKind::Hello:
      message.Target = reader.Text();
      break;
    case TKivoxLinkKind::Beat:
    case TKivoxLinkKind::Bye:
      break;
    case TKivoxLinkKind::State: {
      // Flags are taken as they come; no bit is checked.
      message.Flags = reader.U8();
      const uint16_t count = reader.U16();
      if (reader.Bad()) break;
      // Each entry takes at least 21 bytes: a count the buffer cannot hold
      // is refused before anything is reserved for it.
      if (!reader.Have(size_t{count} * 21)) break;
      message.Entries.reserve(count);
      for (uint16_t i = 0; i < count && !reader.Bad(); ++i) {
        TKivoxLinkEntry entry;
        entry.Room = reader.Text();
        entry.Callsign = reader.Text();
        entry.Location = reader.Text();
        const uint8_t talking = reader.U8();
        entry.Stamp = reader.U64();
        entry.Claim = reader.U64();
        if (reader.Bad()) break;
        if (!ValidLinkText(entry.Room) || !ValidLinkText(entry.Callsign) ||
            !ValidLocation(entry.Location) || talking > 1 || (talking == 0 && entry.Claim != 0)) {
          why = "state entry";
          break;
        }
        entry.Talking = talking == 1;
        message.Entries.push_back(entry);
      }
      break;
    }
    case TKivoxLinkKind::Join:
      if (!ReadMember(reader, message, why)) break;
      message.Location = reader.Text();
      message.Stamp = reader.U64();
      // The location is checked only when the body was long enough, so a short body reports "short
      // body" rather than "location".
      if (!reader.Bad() && !ValidLocation(message.Location)) why = "location";
      break;
    case TKivoxLinkKind::Leave:
    case TKivoxLinkKind::TxEnd:
    case TKivoxLinkKind::Silence:
      // The result is not needed, because why and the reader's bad flag are both checked after the
      // switch.
      ReadMember(reader, message, why);
      break;
    case TKivoxLinkKind::TxStart:
      if (!ReadMember(reader, message, why)) break;
      // The claim of a TxStart is kept in message.Stamp.
      message.Stamp = reader.U64();
      break;
    case TKivoxLinkKind::Audio:
      if (!ReadMember(reader, message, why)) break;
      message.Packet = reader.Text();
      // An audio packet must be its type byte, MT_AUDIO, followed by exactly AudioPayloadSize
      // bytes.
      if (!reader.Bad() && (message.Packet.size() != AudioPayloadSize + 1 ||
                            static_cast<uint8_t>(message.Packet[0]) != MT_AUDIO))
        why = "audio packet";
      break;
    default:
      return "unknown kind";
  }
  // Reasons are reported in this order: a content fault found in the switch, then a short body,
  // then bytes left over after a complete body.
  if (!why.empty()) return why;
  if (reader.Bad()) return "short body";
  if (!reader.AtEnd()) return "trailing bytes";
  return {};
}
