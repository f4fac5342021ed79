#include "net/IdTCPConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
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
  std::lock_guard lock(writeLock_);
  DrainBacklogLocked();
  WriteLocked(static_cast<const uint8_t*>(buffer), count);
}

void TIdTCPConnection::WriteWholeStream(const TMemoryStream& stream) {
  size_t chunk = static_cast<size_t>(std::max<int32_t>(1, SendBufferSize.load()));
  std::lock_guard lock(writeLock_);
  DrainBacklogLocked();
  for (size_t done = 0; done < stream.Size(); done += chunk)
    WriteLocked(stream.Data() + done, std::min(chunk, stream.Size() - done));
}

// The caller holds writeLock_, which keeps the owner from closing the
// descriptor during the send (ReleaseSocket takes the same lock).
void TIdTCPConnection::WriteLocked(const uint8_t* data, size_t count) {
  if (peerClosed_) throw EIdConnClosedGracefully();
  int fd;
  {
    std::lock_guard lock(fdLock_);
    if (closed_ || !socket_.Valid()) throw EIdNotConnected();
    fd = socket_.Get();
  }
  while (count > 0) {
    ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      count -= static_cast<size_t>(sent);
      continue;
    }
    if (sent == 0) throw EIdConnClosedGracefully();
    int error = errno;
    if (error == EINTR) continue;
    // With the send time limit set, a send that took no byte for that long
    // fails with EAGAIN. Part of a message may be out, so the stream is
    // unusable: close it and report a time-out.
    if (error == EAGAIN || error == EWOULDBLOCK) {
      MarkClosed();
      throw EIdSocketError(ETIMEDOUT);
    }
    // A broken pipe leaves the stream as unusable as a reset: what follows
    // could only be cut messages, so the connection ends here too.
    if (error == ECONNRESET || error == EPIPE || ClosesOnError(error)) MarkClosed();
    throw EIdSocketError(error);
  }
}

// The caller holds writeLock_. Bytes queued earlier go first, whatever
// blocking the caller accepts.
void TIdTCPConnection::DrainBacklogLocked() {
  if (backlog_.empty()) return;
  std::string queued;
  queued.swap(backlog_);
  backlogged_ = false;
  WriteLocked(reinterpret_cast<const uint8_t*>(queued.data()), queued.size());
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
  if (sent >= 0) return sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  MarkClosed();
  return -1;
}

// The caller holds writeLock_. Sends what the socket takes of the queue now;
// answers twSent when nothing stays queued.
TIdTCPConnection::TTryWrite TIdTCPConnection::FlushBacklogLocked() {
  if (!backlogged_.load(std::memory_order_relaxed)) return twSent;
  const ssize_t sent = SendAtOnceLocked(backlog_.data(), backlog_.size());
  if (sent < 0) return twClosed;
  if (sent > 0) {
    backlog_.erase(0, static_cast<size_t>(sent));
    backlogSince_ = std::chrono::steady_clock::now();
  }
  backlogged_ = !backlog_.empty();
  return backlog_.empty() ? twSent : twBusy;
}

// The caller holds writeLock_. Whether `more` bytes fit the queue's bound. A
// member that reads, only slower than the room talks, drains it within
// DropWaitMs, so the writer waits that long before giving up on it: the room
// then goes at its pace, while one that stopped reading is dropped.
bool TIdTCPConnection::QueueRoomLocked(size_t more) {
  const size_t limit = static_cast<size_t>(std::max<int32_t>(0, BacklogLimit.load()));
  if (backlog_.size() + more <= limit) return true;
  if (more > limit) return false;
  const auto giveUp = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(std::max<int32_t>(0, DropWaitMs.load()));
  for (;;) {
    int fd;
    {
      std::lock_guard fdGuard(fdLock_);
      if (closed_ || peerClosed_ || !socket_.Valid()) return false;
      fd = socket_.Get();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd, POLLOUT, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    if (FlushBacklogLocked() == twClosed) return false;
    if (backlog_.size() + more <= limit) return true;
  }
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
    MarkClosed();
    return twClosed;
  }
  const bool started = backlog_.empty();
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
  std::unique_lock lock(writeLock_, std::try_to_lock);
  bool locked = lock.owns_lock();
  if (!locked) {
    // A writer holding the lock this long is blocked on a full socket: the
    // message could not go out at once either. Polled rather than a timed
    // lock, which the thread sanitizer of this tool chain cannot follow.
    const auto giveUp = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max<int32_t>(0, DropWaitMs.load()));
    while (!locked && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      locked = lock.try_lock();
    }
  }
  if (locked && SendOrQueueLocked(buffer, count) == twSent) return true;
  // Waiting for this reader would hold up every other one.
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
    MarkClosed();
    return twClosed;
  }
  return twBusy;
}

void TIdTCPConnection::SendRaw(const void* buffer, size_t count) {
  std::lock_guard lock(writeLock_);
  DrainBacklogLocked();
  int fd;
  {
    std::lock_guard fdLock(fdLock_);
    if (closed_ || !socket_.Valid()) throw EIdClosedSocket();
    fd = socket_.Get();
  }
  if (::send(fd, buffer, count, MSG_NOSIGNAL) < 0) throw EIdSocketError(errno);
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
  DropWaitMs = server.Timing().DropWaitMs;
  BacklogLimit = server.Timing().BacklogBytes;
}
