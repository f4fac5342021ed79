#include "web/KivoxPlaneTaskQueue.h"

#include "net/ThreadName.h"

namespace {

thread_local bool shedThisConnection = false;

}  // namespace

TKivoxPlaneTaskQueue::TKivoxPlaneTaskQueue(size_t workers, size_t maxConnections)
    : maxConnections_(maxConnections) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i)
    workers_.emplace_back([this](std::stop_token token) { Work(token); });
}

TKivoxPlaneTaskQueue::~TKivoxPlaneTaskQueue() { shutdown(); }

void TKivoxPlaneTaskQueue::enqueue(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    const bool shed = held_ >= maxConnections_;
    ++held_;
    // Shed jobs go first: they end at once and give their socket back.
    if (shed)
      jobs_.push_front({std::move(job), true});
    else
      jobs_.push_back({std::move(job), false});
  }
  ready_.notify_one();
}

void TKivoxPlaneTaskQueue::shutdown() {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.notify_all();
  workers_.clear();  // each jthread runs out of jobs, then ends
}

bool TKivoxPlaneTaskQueue::ShedThisConnection() { return shedThisConnection; }

void TKivoxPlaneTaskQueue::Work(std::stop_token) {
  NameThisThread("http worker");
  for (;;) {
    TJob job;
    {
      std::unique_lock guard(lock_);
      ready_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
      // Every queued job still runs, since only it closes its socket.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    shedThisConnection = job.Shed;
    job.Run();
    shedThisConnection = false;
    std::lock_guard guard(lock_);
    --held_;
  }
}
