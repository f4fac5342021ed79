#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/MemoryStream.h"
#include "net/SocketHandle.h"

// Told when a write leaves bytes queued on a connection that had none, so
// that somebody moves them on without waiting for a later write to it: the
// last words of a transmission must not sit in a queue until the next ping.
class TQueueWatcher {
 public:
  // Called by the writer with the connection's write lock held: take only
  // leaf locks and never wait.
  virtual void QueueStarted(uint64_t ticket) = 0;

 protected:
  ~TQueueWatcher() = default;
};

// One TCP connection: exact-count reads with a per-wait time-out, whole
// writes under a write lock, and a close that is safe from any thread.
//
// Descriptor ownership: only the owner closes the descriptor (ReleaseSocket,
// the destructor, or a client's reconnect). Disconnect from any other thread
// shuts the socket down in both directions and marks the connection closed,
// so that a descriptor number is never reused by a new accept while another
// thread still reads or writes it.
class TIdTCPConnection {
 public:
  TIdTCPConnection() = default;
  TIdTCPConnection(TSocketHandle socket, std::string peerAddress);
  virtual ~TIdTCPConnection();
  TIdTCPConnection(const TIdTCPConnection&) = delete;
  TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

  // Reader thread only. Returns when count bytes were copied; raises
  // EIdReadTimeout (buffered bytes kept), EIdConnClosedGracefully,
  // EIdNotConnected or EIdSocketError.
  void ReadBytes(void* buffer, size_t count);
  // Reader thread only. Reads exactly count bytes into the stream at its
  // position; stops early, without error, if the connection is found closed
  // between pieces.
  void ReadIntoStream(TMemoryStream& stream, size_t count);

  // Any thread; takes the write lock (a leaf) only for sends that never
  // wait. The bytes reach the socket whole, behind what is queued: no other
  // writer's bytes fall inside them. Then waits, with no lock held, until the
  // socket has taken them; a wait in which no byte moves for the send time
  // limit closes the connection and raises EIdSocketError.
  void WriteBytes(const void* buffer, size_t count);
  // Any thread; the whole stream from its start, as WriteBytes.
  void WriteWholeStream(const TMemoryStream& stream);
  // Any thread; never waits on the peer. Sends the message, or queues what
  // the socket does not take now behind what is queued already (the queue
  // goes out first with any later write, and with TryFlush). Closes the
  // connection and answers false when the queue would pass BacklogLimit, or
  // on a socket error. For writers that hold a lock others need, such as a
  // room writing to its members.
  bool WriteOrDrop(const void* buffer, size_t count);
  // Any thread; never waits. With nothing queued, sends the message whole if
  // the write lock is free and the socket takes all of it now (twSent), or
  // sends nothing and answers twBusy, so the caller may try again; behind a
  // queue the message joins it (as WriteOrDrop). twClosed when the
  // connection is or was just closed.
  enum TTryWrite { twSent, twBusy, twClosed };
  TTryWrite TryWrite(const void* buffer, size_t count);
  // Any thread; never waits. Sends what the socket takes of the queue:
  // twSent once it is empty, twBusy while bytes stay, twClosed when the
  // connection is closed, or was closed because the queue did not move for
  // the send time limit.
  TTryWrite TryFlush();
  // Any thread; takes the write lock. Who is told, with which ticket, when a
  // queue starts (nullptr: nobody). Clear it before the watcher goes.
  void WatchQueue(TQueueWatcher* watcher, uint64_t ticket);
  // Any thread; reads nothing. Asks the cache for the line a write touches,
  // for a writer about to visit many cold connections in turn.
  void PrefetchForWrite() const { __builtin_prefetch(&writeLock_, 1); }
  // Any thread. Whether this connection was closed for a queue past its
  // bound or one that did not move for the send time limit.
  bool Stalled() const { return stalled_.load(); }
  // Any thread. Whether bytes wait in the queue.
  bool Backlogged() const { return backlogged_.load(); }
  // Any thread; WriteBytes, raising EIdClosedSocket when the connection is
  // already closed.
  void SendRaw(const void* buffer, size_t count);

  // Any thread. True while there is a socket and no end of stream was seen.
  bool IsConnected() const;
  // Any thread. Shuts the socket down both ways and marks it closed; blocked
  // reads and writes in other threads fail.
  void Disconnect();
  // Any thread. The same closing, for owners that only want the socket gone.
  void CloseSocket();
  // Owner only: closes the descriptor for good (after Disconnect semantics).
  void ReleaseSocket();

  // Owner thread, for peers whose bytes are of no use (the directory
  // server): reads and drops what is waiting, without blocking. False when
  // an end of stream or a socket error was found; the connection is then
  // closed. Bytes alone never mean the peer has gone.
  bool DrainInput();
  // Owner thread. True when the socket has input or an end of stream
  // waiting, without reading it (kivostat waits on this between redraws).
  bool InputPending();
  // Any thread.
  std::string PeerAddress() const;
  // Owner, before concurrent use: time limit of one send (0: none).
  void SetSendTimeout(int32_t milliseconds);

  // Longest wait for more data in one wait, ms; 0 means no limit.
  std::atomic<int32_t> ReadTimeout{0};
  std::atomic<int32_t> RecvBufferSize{32768};
  std::atomic<int32_t> SendBufferSize{32768};
  // Most bytes queued beyond the socket's buffer behind a message (the hard
  // bound of a member's queue).
  std::atomic<int32_t> BacklogLimit{4 << 20};

 protected:
  // Owner only (clients): installs a freshly connected socket.
  void AttachSocket(TSocketHandle socket, std::string peerAddress);
  bool HoldsSocket() const;

 private:
  void AwaitTaken(uint64_t end);
  [[noreturn]] void ThrowClosedLocked() const;
  size_t Pending() const { return backlog_.size() - backlogHead_; }
  ssize_t SendAtOnceLocked(const void* buffer, size_t count);
  TTryWrite FlushBacklogLocked();
  bool QueueRoomLocked(size_t more) const;
  TTryWrite SendOrQueueLocked(const void* buffer, size_t count);
  void FillBuffer(size_t count);
  size_t Buffered() const { return receiveEnd_ - receiveStart_; }
  const uint8_t* BufferedData() const { return receiveBuffer_.data() + receiveStart_; }
  void Consume(size_t count);
  void MarkClosed();

  // What a room write to a member touches sits in one cache line: a relay
  // visits every member of the room, and their connections are cold.
  // writeLock_: whole messages and the queue; taken before fdLock_. socket_
  // changes only under both locks, so either one keeps it steady.
  alignas(64) std::mutex writeLock_;
  TSocketHandle socket_;
  std::atomic<bool> closed_{true};
  std::atomic<bool> peerClosed_{false};
  std::atomic<bool> backlogged_{false};  // the queue below is not empty
  std::atomic<bool> stalled_{false};
  mutable std::mutex fdLock_;  // guards socket_ (with writeLock_) and peerAddress_; innermost
  std::string peerAddress_;
  // Reader thread only: bytes received and not yet consumed lie from
  // receiveStart_ to receiveEnd_. Received into and copied out of in place,
  // so that a read allocates and clears nothing once the storage has grown
  // to its working size.
  std::vector<uint8_t> receiveBuffer_;
  size_t receiveStart_ = 0;
  size_t receiveEnd_ = 0;  // the storage only grows, so a receive never clears it
  int32_t appliedReadTimeout_ = -1;  // reader thread: ReadTimeout as set on the socket
  int32_t sendTimeoutMs_ = 0;
  // Guarded by writeLock_: bytes written whole by the caller that the socket
  // has not taken yet (from backlogHead_ on), when the queue last moved, how
  // many bytes the socket has taken in all, and the error that closed it.
  std::string backlog_;
  size_t backlogHead_ = 0;
  std::chrono::steady_clock::time_point backlogSince_;
  uint64_t takenBytes_ = 0;
  int lastError_ = 0;
  TQueueWatcher* queueWatcher_ = nullptr;  // guarded by writeLock_
  uint64_t queueTicket_ = 0;               // guarded by writeLock_
};

// The server side of an accepted socket. Accepted sockets get a bounded
// kernel send buffer, keep-alive and the send time limit, so that a client
// that stops reading is dropped within seconds and costs bounded memory.
class TIdTCPServer;
class TIdTCPServerConnection : public TIdTCPConnection {
 public:
  TIdTCPServerConnection(TIdTCPServer& server, TSocketHandle socket, std::string peerAddress,
                         int32_t sendTimeoutMs, int32_t socketSendBufferBytes);
  TIdTCPServer& Server() const { return server_; }

 private:
  TIdTCPServer& server_;
};
