#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "server/KivoxSession.h"

// The TalkTimeout watch: one thread that wakes when a floor has been held
// for the limit and hands the holder to the server, whether or not its audio
// still arrives. Times are on the steady clock, so a step of the wall clock
// neither releases a talker early nor lets one keep the floor longer.
//
// Each session has one slot, the time it last took the floor, so a member
// that takes and drops the floor in a loop costs no memory. The expiry
// callback gets the session and the start it was armed with; it decides,
// under the room lock, whether that turn is still the one holding the floor.
// Locks: the timer lock is a leaf; the callback runs without it.
class TKivoxTalkTimer {
 public:
  using TClock = std::chrono::steady_clock;
  using TExpired = std::function<void(const TKivoxSessionPtr& session, TClock::time_point start)>;

  // Starts the thread; expired is called on it.
  explicit TKivoxTalkTimer(TExpired expired);
  // Stops and joins the thread; no callback runs after it returns.
  ~TKivoxTalkTimer();
  TKivoxTalkTimer(const TKivoxTalkTimer&) = delete;
  TKivoxTalkTimer& operator=(const TKivoxTalkTimer&) = delete;

  // Any thread. The session took the floor at start and may hold it for
  // limit (the limit of that moment: a reload may change it for later turns);
  // replaces its earlier turn, if any.
  void Started(const TKivoxSessionPtr& session, TClock::time_point start, TClock::duration limit);
  // Any thread. Turns waiting (for tests: a slot is freed when it falls due).
  size_t Waiting();

 private:
  struct TTurn {
    std::weak_ptr<TKivoxSession> Session;
    TClock::time_point Start;
    TClock::time_point End;
  };
  void Execute(std::stop_token token);

  const TExpired expired_;
  std::mutex lock_;  // guards turns_
  std::condition_variable_any wake_;
  std::unordered_map<const TKivoxSession*, TTurn> turns_;
  std::jthread thread_;
};
