#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

// A stream read that found fewer bytes than it needed.
class EReadError : public std::runtime_error {
 public:
  EReadError() : std::runtime_error("Stream read error") {}
};

// A growable in-memory byte stream with a position, for messages composed
// before they are sent. Not thread-safe: the owner guards it.
class TMemoryStream {
 public:
  // Writes at the position, growing the stream as needed; advances.
  void Write(const void* data, size_t count);
  // Reads up to count bytes from the position; answers how many were read.
  size_t Read(void* data, size_t count);
  // Reads exactly count bytes or throws EReadError, leaving position as it was.
  void ReadBuffer(void* data, size_t count);
  void Seek(size_t position);  // clamps nothing: positions past the end grow on write
  size_t Position() const { return position_; }
  size_t Size() const { return bytes_.size(); }
  void SetSize(size_t size);
  void Clear();  // empties and rewinds
  const uint8_t* Data() const { return bytes_.data(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void Assign(std::vector<uint8_t> bytes);  // replaces the content, rewinds

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};
