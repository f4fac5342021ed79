/*
 * Keeps a byte vector with a cursor: writes overwrite or extend at the cursor, reads copy only
 * what lies before the end.
 */
#include "net/MemoryStream.h"

#include <algorithm>
#include <cstring>

void TMemoryStream::Write(const void* data, size_t count) {
  if (count == 0) return;
  // After seeking past the end, the gap is zero-filled: position 10 on 4 bytes, writing 2 gives 12
  // bytes.
  if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
  std::memcpy(bytes_.data() + position_, data, count);
  position_ += count;
}

size_t TMemoryStream::Read(void* data, size_t count) {
  if (position_ >= bytes_.size()) return 0;
  size_t n = std::min(count, bytes_.size() - position_);
  if (n > 0) std::memcpy(data, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

void TMemoryStream::ReadBuffer(void* data, size_t count) {
  if (count == 0) return;
  // The first test keeps the subtraction from wrapping; a short stream throws before the position
  // moves.
  if (position_ > bytes_.size() || bytes_.size() - position_ < count) throw EReadError();
  Read(data, count);
}

void TMemoryStream::Seek(size_t position) { position_ = position; }

void TMemoryStream::SetSize(size_t size) {
  bytes_.resize(size);
  position_ = std::min(position_, size);
}

void TMemoryStream::Clear() {
  bytes_.clear();
  position_ = 0;
}

void TMemoryStream::Assign(std::vector<uint8_t> bytes) {
  bytes_ = std::move(bytes);
  position_ = 0;
}
