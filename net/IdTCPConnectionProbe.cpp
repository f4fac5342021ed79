/*
 * Answers, without blocking, whether a read would find something: buffered bytes first, else a
 * zero-timeout poll of the socket.
 */
#include <poll.h>

#include "net/IdTCPConnection.h"

bool TIdTCPConnection::InputPending() {
  if (!receiveBuffer_.empty()) return true;
  int fd;
  {
    std::lock_guard lock(fdLock_);
    if (!socket_.Valid() || closed_) return false;
    fd = socket_.Get();
  }
  pollfd probe{fd, POLLIN, 0};
  // A hang-up or error counts as pending, so the reader learns of it.
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}
