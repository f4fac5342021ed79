#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include <httplib.h>

// The HTTP server's workers: a fixed number of threads and a cap on the
// connections they hold (running or waiting). cpp-httplib hands over an
// accepted connection as a job that must run to close its socket, so a
// connection past the cap is not refused at accept but marked: its job runs
// with ShedThisConnection() true and the plane answers 503 at once.
class TKivoxPlaneTaskQueue : public httplib::TaskQueue {
 public:
  TKivoxPlaneTaskQueue(size_t workers, size_t maxConnections);
  ~TKivoxPlaneTaskQueue() override;

  // HTTP accept thread.
  void enqueue(std::function<void()> job) override;
  // Owner thread: finishes the queued jobs and joins the workers.
  void shutdown() override;

  // A worker thread: true while it serves a connection over the cap.
  static bool ShedThisConnection();

 private:
  struct TJob {
    std::function<void()> Run;
    bool Shed = false;
  };
  void Work(std::stop_token token);

  const size_t maxConnections_;
  std::mutex lock_;  // guards jobs_, held_ and stopping_; a leaf
  std::condition_variable_any ready_;
  std::deque<TJob> jobs_;
  size_t held_ = 0;  // jobs waiting or running
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};
