/*
 * Closes any held descriptor before taking the new one; a self-move changes nothing.
 */
#include "net/SocketHandle.h"

#include <unistd.h>

TSocketHandle& TSocketHandle::operator=(TSocketHandle&& other) noexcept {
  if (this != &other) Reset(std::exchange(other.fd_, -1));
  return *this;
}

void TSocketHandle::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}
