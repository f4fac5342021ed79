#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "net/MemoryStream.h"

// The directory event list (MT_DIRECTORYEVENTS) under construction: always
// one complete message, or nothing. Guarded by the room list's queue lock.
class TKivoxMessageQueue {
 public:
  // Appends one entry and rewrites the header count. Room list, queue lock held.
  void Append(int32_t event, const std::string& room, const std::string& callsign,
              const std::string& location, bool transmitting);
  // Copies the message out, empties the queue and resets the counter.
  std::vector<uint8_t> Take();
  void Clear();
  bool Empty() const { return stream_.Size() == 0; }
  size_t Size() const { return stream_.Size(); }

  int32_t EntryCounter = 1;  // the number the next entry will carry in the header
  bool Enabled = false;

 private:
  TMemoryStream stream_;
};
