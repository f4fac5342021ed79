#include "net/IdTCPConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <vector>

#include "net/IdException.h"
#include "net/IdTCPServer.h"

namespace {

// Dead-peer detection for accepted sockets: probes start after a minute of
// silence, and unacknowledged data (zero-window probes included) gives up
// after the same minute, so a vanished client costs bounded time and memory.
constexpr int kKeepAliveIdleS = 60;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveCount = 6;
constexpr unsigned kUserTimeoutMs = 60000;

bool ClosesOnError(int error) { return error == ECONNABORTED || error == ESHUTDOWN; }

void SetIntOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

void ApplySendTimeout(int fd, int32_t milliseconds) {
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

TSocketHandle ConfigureAccepted(TSocketHandle socket, int32_t sendBufferBytes) {
  int fd = socket.Get();
  if (fd < 0) return socket;
  if (sendBufferBytes > 0) SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, sendBufferBytes);
  // Every message is written whole, at once: there is nothing for Nagle to
  // coalesce, only a delayed-ACK wait (up to 40 ms) added to relayed audio.
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleS);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount);
  unsigned userTimeout = kUserTimeoutMs;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  return socket;
}

}  // namespace

TIdTCPConnection::TIdTCPConnection(TSocketHandle socket, std::string peerAddress)
    : socket_(std::move(socket)), peerAddress_(std::move(peerAddress)) {
  closed_ = !socket_.Valid();
}

TIdTCPConnection::~TIdTCPConnection() { ReleaseSocket(); }

void TIdTCPConnection::ReadBytes(void* buffer, size_t count) {
  if (count == 0) return;
  if (Buffered() < count) FillBuffer(count);
  std::copy_n(BufferedData(), count, static_cast<uint8_t*>(buffer));
  Consume(count);
}

void TIdTCPConnection::Consume(size_t count) {
  receiveStart_ += count;
  if (receiveStart_ == receiveEnd_) receiveStart_ = receiveEnd_ = 0;
}

// Waits and receives until the buffer holds count bytes. Only the reader
// thread runs this, and it is also the owner, so the descriptor fetched here
// cannot be closed under it; another thread can only shut it down, which
// wakes the wait.
void TIdTCPConnection::FillBuffer(size_t count) {
  // Consumed bytes are dropped first, so the buffer never grows past what
  // one read needs plus one receive.
  if (receiveStart_ > 0) {
    std::copy(receiveBuffer_.begin() + static_cast<long>(receiveStart_),
              receiveBuffer_.begin() + static_cast<long>(receiveEnd_), receiveBuffer_.begin());
    receiveEnd_ -= receiveStart_;
    receiveStart_ = 0;
  }
  while (receiveEnd_ < count) {
    if (peerClosed_) throw EIdConnClosedGracefully();
    int fd;
    {
      std::lock_guard lock(fdLock_);
      if (closed_ || !socket_.Valid()) throw EIdNotConnected();
      fd = socket_.Get();
    }
    // The time-out rides on the socket (SO_RCVTIMEO), so that a read is one
    // system call: this is the relay path of every audio packet and the
    // wake-up of every ping answer.
    const int32_t timeout = std::max<int32_t>(0, ReadTimeout.load());
    if (timeout != appliedReadTimeout_) {
      timeval limit{timeout / 1000, (timeout % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      appliedReadTimeout_ = timeout;
    }
    const size_t room = static_cast<size_t>(std::max<int32_t>(1, RecvBufferSize.load()));
    // Grown, and so zero-filled, only when a read needs more than ever before.
    if (receiveBuffer_.size() < receiveEnd_ + room) receiveBuffer_.resize(receiveEnd_ + room);
    const ssize_t got = ::recv(fd, receiveBuffer_.data() + receiveEnd_, room, 0);
    const int error = errno;
    receiveEnd_ += static_cast<size_t>(std::max<ssize_t>(0, got));
    if (got > 0) continue;
    if (got < 0 && error == EINTR) continue;
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      if (closed_) throw EIdClosedSocket();
      throw EIdReadTimeout();
    }
    // A local close wakes the wait with an end of stream or an error; that
    // is not the peer's doing.
    if (closed_) throw EIdClosedSocket();
    if (got == 0) {
      peerClosed_ = true;
      MarkClosed();
      throw EIdConnClosedGracefully();
    }
    if (ClosesOnError(error)) MarkClosed();
    throw EIdSocketError(error);
  }
}

void TIdTCPConnection::ReadIntoStream(TMemoryStream& stream, size_t count) {
  const size_t buffered = std::min(count, Buffered());
  stream.Write(BufferedData(), buffered);
  Consume(buffered);
  size_t remaining = count - buffered;
  bool firstPiece = buffered == 0;
  while (remaining > 0) {
    if (!firstPiece && !IsConnected()) return;
    firstPiece = false;
    const size_t size =
        std::min(remaining, static_cast<size_t>(std::max<int32_t>(1, RecvBufferSize.load())));
    if (Buffered() < size) FillBuffer(size);
    stream.Write(BufferedData(), size);
    Consume(size);
    remaining -= size;
  }
}

void TIdTCPConnection::WriteBytes(const void* buffer, size_t count) {
  if (count == 0) return;
  uint64_t end;
  {
    std::lock_guard lock(writeLock_);
    if (peerClosed_) throw EIdConnClosedGracefully();
    if (closed_ || !socket_.Valid()) throw EIdNotConnected();
    if (SendOrQueueLocked(buffer, count) == twClosed) ThrowClosedLocked();
    end = takenBytes_ + Pending();
    if (end == takenBytes_) return;
  }
  AwaitTaken(end);
}

void TIdTCPConnection::WriteWholeStream(const TMemoryStream& stream) {
  WriteBytes(stream.Data(), stream.Size());
}

// The caller holds writeLock_ and found the connection closed under a write.
void TIdTCPConnection::ThrowClosedLocked() const {
  if (peerClosed_) throw EIdConnClosedGracefully();
  if (lastError_ != 0) throw EIdSocketError(lastError_);
  throw EIdNotConnected();
}

// Waits, without the write lock, until the socket has taken every byte up to
// `end`. The wait is this caller's alone: room writes and pings meanwhile join
// the queue behind its bytes, and anybody holding the write lock holds it
// only for a send that never waits. No byte taken for the send limit closes
// the connection, as a blocked send would have.
void TIdTCPConnection::AwaitTaken(uint64_t end) {
  for (;;) {
    int fd;
    int32_t limitMs;
    {
      std::lock_guard fdGuard(fdLock_);
      if (peerClosed_) throw EIdConnClosedGracefully();
      if (closed_ || !socket_.Valid()) throw EIdNotConnected();
      fd = socket_.Get();
      limitMs = sendTimeoutMs_;
    }
    // Sliced, so that a close by another thread is seen even if no wake-up
    // reaches this wait.
    pollfd wait{fd, POLLOUT, 0};
    ::poll(&wait, 1, 100);
    std::lock_guard lock(writeLock_);
    const TTryWrite flushed = FlushBacklogLocked();
    if (takenBytes_ >= end) return;
    if (flushed == twClosed) ThrowClosedLocked();
    if (limitMs > 0 && std::chrono::steady_clock::now() - backlogSince_ >= std::chrono::milliseconds(limitMs)) {
      lastError_ = ETIMEDOUT;
      stalled_ = true;
      MarkClosed();
      throw EIdSocketError(ETIMEDOUT);
    }
  }
}

// The caller holds writeLock_. One send that never waits: the bytes the
// socket took (0 when it takes none now), or -1 when the connection is
// closed, or was just closed for a socket error.
ssize_t TIdTCPConnection::SendAtOnceLocked(const void* buffer, size_t count) {
  // The write lock keeps the descriptor steady; a close from another thread
  // only shuts it down, which the send reports.
  const int fd = socket_.Get();
  if (closed_ || peerClosed_ || fd < 0) return -1;
  ssize_t sent;
  do {
    sent = ::send(fd, buffer, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) {
    takenBytes_ += static_cast<uint64_t>(sent);
    return sent;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  lastError_ = errno;
  MarkClosed();
  return -1;
}

// The caller holds writeLock_. Sends what the socket takes of the queue now;
// answers twSent when nothing stays queued.
TIdTCPConnection::TTryWrite TIdTCPConnection::FlushBacklogLocked() {
  if (!backlogged_.load(std::memory_order_relaxed)) return twSent;
  const ssize_t sent = SendAtOnceLocked(backlog_.data() + backlogHead_, Pending());
  if (sent < 0) return twClosed;
  if (sent > 0) {
    backlogHead_ += static_cast<size_t>(sent);
    backlogSince_ = std::chrono::steady_clock::now();
    // Taken bytes are cut away only once they are half of the storage, so a
    // queue of megabytes drained a socket's worth at a time is not moved
    // again on every send.
    if (backlogHead_ == backlog_.size()) {
      backlog_.clear();
      backlogHead_ = 0;
    } else if (backlogHead_ >= backlog_.size() / 2) {
      backlog_.erase(0, backlogHead_);
      backlogHead_ = 0;
    }
  }
  backlogged_ = Pending() != 0;
  return backlogged_.load(std::memory_order_relaxed) ? twBusy : twSent;
}

// The caller holds writeLock_. Whether `more` bytes fit the queue's hard
// bound. Nobody waits here: a member that reads drains a burst at its own
// pace, and one that does not is found by the send limit (TryFlush). A message
// on an empty queue always fits, since it is already built in memory whole;
// the bound is on what piles up behind it.
bool TIdTCPConnection::QueueRoomLocked(size_t more) const {
  const size_t limit = static_cast<size_t>(std::max<int32_t>(0, BacklogLimit.load()));
  const size_t pending = Pending();
  return pending == 0 || pending + more <= limit;
}

// The caller holds writeLock_. Sends the message behind what is queued, or
// queues what the socket does not take now; a queue past its bound, or a
// socket error, closes the connection.
TIdTCPConnection::TTryWrite TIdTCPConnection::SendOrQueueLocked(const void* buffer, size_t count) {
  const TTryWrite flushed = FlushBacklogLocked();
  if (flushed == twClosed) return twClosed;
  const auto* data = static_cast<const char*>(buffer);
  size_t done = 0;
  if (flushed == twSent) {
    const ssize_t sent = SendAtOnceLocked(data, count);
    if (sent < 0) return twClosed;
    done = static_cast<size_t>(sent);
    if (done == count) return twSent;
    backlogSince_ = std::chrono::steady_clock::now();
  }
  if (!QueueRoomLocked(count - done)) {
    lastError_ = ENOBUFS;
    stalled_ = true;
    MarkClosed();
    return twClosed;
  }
  const bool started = Pending() == 0;
  backlog_.append(data + done, count - done);
  backlogged_ = true;
  if (started && queueWatcher_ != nullptr) queueWatcher_->QueueStarted(queueTicket_);
  return twSent;
}

void TIdTCPConnection::WatchQueue(TQueueWatcher* watcher, uint64_t ticket) {
  std::lock_guard lock(writeLock_);
  queueWatcher_ = watcher;
  queueTicket_ = ticket;
}

bool TIdTCPConnection::WriteOrDrop(const void* buffer, size_t count) {
  if (count == 0) return true;
  // Every holder of the write lock only sends what the socket takes at once,
  // so this waits for no reader.
  std::lock_guard lock(writeLock_);
  if (SendOrQueueLocked(buffer, count) == twSent) return true;
  // Past the hard bound (nothing honest queues this much), or a socket
  // error; the connection is closed either way.
  MarkClosed();
  return false;
}

TIdTCPConnection::TTryWrite TIdTCPConnection::TryWrite(const void* buffer, size_t count) {
  std::unique_lock lock(writeLock_, std::try_to_lock);
  if (!lock.owns_lock()) return twBusy;
  // Behind a queue, the message joins it; on its own it is sent whole or not
  // at all, so the caller may try again.
  if (backlogged_.load(std::memory_order_relaxed)) return SendOrQueueLocked(buffer, count);
  const ssize_t sent = SendAtOnceLocked(buffer, count);
  if (sent == static_cast<ssize_t>(count)) return twSent;
  if (sent == 0) return twBusy;
  // Part of the message is out: the stream is unusable.
  if (sent > 0) MarkClosed();
  return twClosed;
}

TIdTCPConnection::TTryWrite TIdTCPConnection::TryFlush() {
  if (!backlogged_) return twSent;
  std::unique_lock lock(writeLock_, std::try_to_lock);
  if (!lock.owns_lock()) return twBusy;
  const TTryWrite flushed = FlushBacklogLocked();
  if (flushed != twBusy) return flushed;
  int32_t limitMs;
  {
    std::lock_guard fdGuard(fdLock_);
    limitMs = sendTimeoutMs_;
  }
  // A queue that has not moved for the send limit: the reader is gone.
  if (limitMs > 0 && std::chrono::steady_clock::now() - backlogSince_ >= std::chrono::milliseconds(limitMs)) {
    lastError_ = ETIMEDOUT;
    stalled_ = true;
    MarkClosed();
    return twClosed;
  }
  return twBusy;
}

void TIdTCPConnection::SendRaw(const void* buffer, size_t count) {
  if (!IsConnected()) throw EIdClosedSocket();
  WriteBytes(buffer, count);
}

bool TIdTCPConnection::DrainInput() {
  Consume(Buffered());
  int fd;
  {
    std::lock_guard lock(fdLock_);
    if (!socket_.Valid() || closed_) return false;
    fd = socket_.Get();
  }
  // Bounded, so that a peer that never stops talking cannot keep its owner
  // here; what is left is drained on the next call.
  uint8_t sink[4096];
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got > 0) continue;
    const int error = errno;
    if (got < 0 && error == EINTR) continue;
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return true;
    if (got == 0) peerClosed_ = true;
    MarkClosed();
    return false;
  }
  return true;
}

bool TIdTCPConnection::InputPending() {
  if (Buffered() > 0) return true;
  int fd;
  {
    std::lock_guard lock(fdLock_);
    if (!socket_.Valid() || closed_) return false;
    fd = socket_.Get();
  }
  pollfd probe{fd, POLLIN, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool TIdTCPConnection::IsConnected() const { return !closed_ && !peerClosed_; }

void TIdTCPConnection::Disconnect() { MarkClosed(); }

void TIdTCPConnection::CloseSocket() { MarkClosed(); }

// The descriptor stays open until its owner releases it, so that its number
// cannot be handed to a new accept while a reader or writer still uses it.
void TIdTCPConnection::MarkClosed() {
  std::lock_guard lock(fdLock_);
  // Set before the shutdown, so that a reader woken by it sees a local close.
  closed_ = true;
  if (socket_.Valid()) ::shutdown(socket_.Get(), SHUT_RDWR);
}

void TIdTCPConnection::ReleaseSocket() {
  std::lock_guard write(writeLock_);
  std::string().swap(backlog_);
  backlogHead_ = 0;
  backlogged_ = false;
  std::lock_guard lock(fdLock_);
  closed_ = true;
  if (!socket_.Valid()) return;
  ::shutdown(socket_.Get(), SHUT_RDWR);
  socket_.Reset();
}

std::string TIdTCPConnection::PeerAddress() const {
  std::lock_guard lock(fdLock_);
  return peerAddress_;
}

void TIdTCPConnection::SetSendTimeout(int32_t milliseconds) {
  std::lock_guard lock(fdLock_);
  sendTimeoutMs_ = std::max<int32_t>(0, milliseconds);
  if (socket_.Valid()) ApplySendTimeout(socket_.Get(), sendTimeoutMs_);
}

void TIdTCPConnection::AttachSocket(TSocketHandle socket, std::string peerAddress) {
  std::lock_guard write(writeLock_);
  std::lock_guard lock(fdLock_);
  socket_ = std::move(socket);
  peerAddress_ = std::move(peerAddress);
  receiveStart_ = receiveEnd_ = 0;
  appliedReadTimeout_ = -1;
  if (socket_.Valid() && sendTimeoutMs_ > 0) ApplySendTimeout(socket_.Get(), sendTimeoutMs_);
  peerClosed_ = false;
  closed_ = !socket_.Valid();
}

bool TIdTCPConnection::HoldsSocket() const {
  std::lock_guard lock(fdLock_);
  return socket_.Valid();
}

TIdTCPServerConnection::TIdTCPServerConnection(TIdTCPServer& server, TSocketHandle socket,
                                               std::string peerAddress, int32_t sendTimeoutMs,
                                               int32_t socketSendBufferBytes)
    : TIdTCPConnection(ConfigureAccepted(std::move(socket), socketSendBufferBytes),
                       std::move(peerAddress)),
      server_(server) {
  SetSendTimeout(sendTimeoutMs);
  BacklogLimit = server.Timing().BacklogBytes;
}
