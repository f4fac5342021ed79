#include "net/PingThread.h"

#include <chrono>
#include <cstdint>
#include <exception>

#include "net/IdPeerThread.h"
#include "net/StopSleep.h"
#include "net/ThreadName.h"
#include "net/TickCount.h"

namespace {
constexpr uint8_t kPingByte = 12;
}

void TPingThread::Resume() {
  std::lock_guard lock(lock_);
  if (started_ || stopped_) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token token) {
    NameThisThread("ping");
    Execute(token);
  });
}

void TPingThread::Stop() {
  std::jthread ending;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    ending = std::move(thread_);
  }
  if (ending.joinable()) {
    ending.request_stop();
    ending.join();
  }
}

bool TPingThread::Started() const {
  std::lock_guard lock(lock_);
  return started_;
}

void TPingThread::Execute(std::stop_token token) {
  // One wait for the whole period: the stop request wakes it at once, so
  // slicing would only cost wake-ups, and with a ping thread per session
  // those add up to a core at ten thousand sessions.
  const auto period = std::chrono::milliseconds(timing_.PingSliceMs) * timing_.PingSlices;
  while (!token.stop_requested()) {
    bool isAdmin;
    {
      std::lock_guard lock(Peer.SessionLock);
      isAdmin = Peer.IsAdmin;
      if (!isAdmin) Peer.PingSentAt = TickCount();
    }
    if (!isAdmin) {
      try {
        Peer.Connection->WriteBytes(&kPingByte, 1);
      } catch (const std::exception&) {
        // The peer thread finds the broken connection on its own reads.
        return;
      }
    }
    if (!SleepUnlessStopped(token, period)) return;
  }
}
