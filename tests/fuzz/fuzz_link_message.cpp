// Decodes arbitrary bytes as a message from the bus. The decoder may refuse
// them; a crash, a read past the end or a view outside the buffer is a
// fault. A message it takes is encoded again and must come out the same.
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/KivoxLinkWire.h"

namespace {

void Within(std::string_view view, const uint8_t* data, size_t size) {
  if (view.empty()) return;
  const auto* begin = reinterpret_cast<const uint8_t*>(view.data());
  if (begin < data || begin + view.size() > data + size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TKivoxLinkMessage message;
  if (!DecodeLinkMessage(data, size, message).empty()) return 0;
  for (const auto view : {message.Server, message.Room, message.Callsign, message.Location,
                          message.Target, message.Packet})
    Within(view, data, size);
  for (const auto& entry : message.Entries) {
    Within(entry.Room, data, size);
    Within(entry.Callsign, data, size);
    Within(entry.Location, data, size);
  }
  uint8_t body[2048];
  size_t length = 0;
  switch (message.Kind) {
    case TKivoxLinkKind::Join:
      length = EncodeLinkJoin(body, sizeof body, message.Room, message.Callsign, message.Location,
                              message.Stamp);
      break;
    case TKivoxLinkKind::TxStart:
      length = EncodeLinkTxStart(body, sizeof body, message.Room, message.Callsign, message.Stamp);
      break;
    case TKivoxLinkKind::Audio:
      length = EncodeLinkAudio(body, sizeof body, message.Room, message.Callsign,
                               message.Packet.data(), message.Packet.size());
      break;
    case TKivoxLinkKind::Leave:
    case TKivoxLinkKind::TxEnd:
    case TKivoxLinkKind::Silence:
      length = EncodeLinkMember(body, sizeof body, message.Kind, message.Room, message.Callsign);
      break;
    default:
      return 0;
  }
  const std::string again =
      EncodeLinkHeader(message.Server, message.Instance, message.Since) +
      std::string(reinterpret_cast<const char*>(body), length);
  if (length == 0 || again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
