#include "server/KivoxTalkTimer.h"

#include <vector>

#include "net/ThreadName.h"

TKivoxTalkTimer::TKivoxTalkTimer(TExpired expired) : expired_(std::move(expired)) {
  thread_ = std::jthread([this](std::stop_token token) {
    NameThisThread("talk timer");
    Execute(token);
  });
}

TKivoxTalkTimer::~TKivoxTalkTimer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TKivoxTalkTimer::Started(const TKivoxSessionPtr& session, TClock::time_point start,
                              TClock::duration limit) {
  std::lock_guard guard(lock_);
  turns_[session.get()] = {session, start, start + limit};
  wake_.notify_one();
}

size_t TKivoxTalkTimer::Waiting() {
  std::lock_guard guard(lock_);
  return turns_.size();
}

// A scan per wake-up: there are at most as many turns as members that
// talked within the limit, and the thread wakes once per turn at most.
void TKivoxTalkTimer::Execute(std::stop_token token) {
  std::unique_lock guard(lock_);
  std::vector<TTurn> due;
  while (!token.stop_requested()) {
    const auto now = TClock::now();
    auto next = TClock::time_point::max();
    for (auto it = turns_.begin(); it != turns_.end();) {
      const auto end = it->second.End;
      if (end <= now) {
        due.push_back(std::move(it->second));
        it = turns_.erase(it);
      } else {
        next = std::min(next, end);
        ++it;
      }
    }
    if (!due.empty()) {
      guard.unlock();
      for (const TTurn& turn : due) {
        if (const auto session = turn.Session.lock()) expired_(session, turn.Start);
      }
      due.clear();
      guard.lock();
      continue;
    }
    // Woken early by a new turn (maybe due sooner) or the stop request.
    const size_t before = turns_.size();
    if (next == TClock::time_point::max()) {
      wake_.wait(guard, token, [&] { return turns_.size() != before; });
    } else {
      wake_.wait_until(guard, token, next, [&] { return false; });
    }
  }
}
