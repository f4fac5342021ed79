/*
 * Registers one session with the shared ping scheduler at most once and removes it on Stop, which
 * also unhooks the connection's queue watcher.
 */
#include "net/PingThread.h"

#include <utility>

#include "net/IdPeerThread.h"
#include "net/PingScheduler.h"

void TPingThread::Resume() {
  std::lock_guard lock(lock_);
  if (started_ || stopped_ || !scheduler_) return;
  started_ = true;
  ticket_ = scheduler_->Add(Peer);
  Peer.Connection->WatchQueue(scheduler_.get(), ticket_);
}

void TPingThread::Stop() {
  uint64_t ticket;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    // Zeroing the ticket under the lock lets only one Stop reach Remove.
    ticket = std::exchange(ticket_, 0);
  }
  if (ticket == 0) return;
  Peer.Connection->WatchQueue(nullptr, 0);
  scheduler_->Remove(ticket);
}

bool TPingThread::Started() const {
  std::lock_guard lock(lock_);
  return started_;
}
