/*
 * Builds the directory event message in place. Each Append rewrites the type byte and count at the
 * start, then adds its entry at the end, so the stream is a whole message after every call. Take
 * hands the message out and starts over.
 */
#include "server/KivoxMessageQueue.h"

#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"

void TKivoxMessageQueue::Append(int32_t event, const std::string& room, const std::string& callsign,
                                const std::string& location, bool transmitting) {
  stream_.Seek(0);
  WriteByte(stream_, MT_DIRECTORYEVENTS);
  WriteInt32(stream_, EntryCounter);
  stream_.Seek(stream_.Size());
  WriteInt32(stream_, 0);
  WriteStringToStream(stream_, room);
  // The header gets EntryCounter before this increment. The first entry writes 1 and the second
  // writes 2, so the count always equals the entries present.
  ++EntryCounter;
  WriteInt32(stream_, 1);
  WriteInt32(stream_, event);
  WriteStringToStream(stream_, callsign);
  if (event == maPresent) {
    WriteStringToStream(stream_, location);
    WriteByte(stream_, transmitting ? 1 : 0);
  }
}

std::vector<uint8_t> TKivoxMessageQueue::Take() {
  std::vector<uint8_t> bytes = stream_.Bytes();
  Clear();
  return bytes;
}

void TKivoxMessageQueue::Clear() {
  stream_.Clear();
  EntryCounter = 1;
}
