#pragma once
#include <utility>

// Owns one file descriptor and closes it once, when destroyed or reset.
class TSocketHandle {
 public:
  TSocketHandle() = default;
  explicit TSocketHandle(int fd) : fd_(fd) {}
  TSocketHandle(TSocketHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TSocketHandle& operator=(TSocketHandle&& other) noexcept;
  TSocketHandle(const TSocketHandle&) = delete;
  TSocketHandle& operator=(const TSocketHandle&) = delete;
  ~TSocketHandle() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset(int fd = -1);  // closes the held descriptor, if any

 private:
  int fd_ = -1;
};
