#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/KivoxCounters.h"
#include "server/KivoxSession.h"

// The echo test behind the parrot room: each member's transmission there is
// recorded in memory and, once it ends, played back to that member alone with
// the spacing it arrived with, announced as a talker called after the room.
//
// One playback thread serves every recording. Memory is bounded: at most
// MaxRecordings recordings exist at once (recording or playing), and each
// keeps at most maxRecordMs of transmission and MaxPacketsPerRecording
// packets, whatever a client sends.
//
// Lock order: a room lock, then lock_, then nothing. A recording's WriteLock
// is never taken with lock_ held: the playback thread holds it alone around
// its writes (which, like room writes, never wait long), Forget takes it under
// the room lock after lock_ is released. The playback thread takes no room
// lock, so a member that stops reading holds up neither a room nor the
// other recordings.
class TKivoxParrot {
 public:
  static constexpr size_t MaxRecordings = 16;
  // Far above the packets a client sends in the longest recording (about
  // 50 a second), so that only a flooding client meets it.
  static constexpr size_t MaxPacketsPerRecording = 6000;
  static constexpr const char* Location = "echo test";

  using TLogger = std::function<void(const std::string&)>;

  // Main thread. name is the parrot's call sign (the room's name); log gets
  // the refusal line, at most once per refusalLogMs.
  TKivoxParrot(std::string name, int32_t maxRecordMs, TKivoxCounters* counters, TLogger log,
               int32_t refusalLogMs = 60000);
  // Stops the playback thread; recordings are dropped unplayed.
  ~TKivoxParrot();
  TKivoxParrot(const TKivoxParrot&) = delete;
  TKivoxParrot& operator=(const TKivoxParrot&) = delete;

  // Any thread.
  const std::string& Name() const { return name_; }
  // Talker's thread, under the room lock. Starts a recording for the member;
  // false (the audio is dropped as for a busy floor) while its playback runs
  // or every recording place is taken.
  bool BeginRecording(const TKivoxSessionPtr& member);
  // Talker's thread, under the room lock: one audio or silence message,
  // whole. Past the length bound it is dropped; nothing without a recording.
  void Record(const TKivoxSession& member, const void* data, size_t size);
  // Under the room lock: the transmission ended; its playback starts.
  void Finish(const TKivoxSession& member);
  // Under the room lock: the member left; its recording and playback go, and
  // once this returns nothing more is written to it for the parrot.
  void Forget(const TKivoxSession& member);
  // Any thread: recordings held or playing.
  size_t Active();

 private:
  using TClock = std::chrono::steady_clock;
  struct TRecording {
    std::weak_ptr<TKivoxSession> Member;
    const TKivoxSession* Key = nullptr;
    TClock::time_point StartedAt;
    std::string Data;                 // the messages, back to back
    std::vector<uint32_t> Ends;       // end offset of each message in Data
    std::vector<int64_t> OffsetsUs;   // arrival of each message after the first
    // Set under lock_; Data, Ends and OffsetsUs change only before it is.
    bool Playing = false;
    // Playback thread only, under WriteLock.
    bool Announced = false;
    size_t Next = 0;
    TClock::time_point PlayStart;
    std::mutex WriteLock;  // around the playback's writes; Forget waits on it
    bool Cancelled = false;  // under WriteLock
  };
  using TRecordingPtr = std::shared_ptr<TRecording>;

  // lock_ held.
  TRecordingPtr* Find(const TKivoxSession& member);
  // Playback thread.
  void Run(std::stop_token stop);
  // Playback thread, WriteLock held: writes what is due; answers whether the
  // recording is done, and when its next message is due otherwise.
  bool PlayDue(TRecording& recording, TClock::time_point now, TClock::time_point& nextDue);

  const std::string name_;
  const TClock::duration maxRecord_;
  TKivoxCounters* counters_;
  TLogger log_;
  const TClock::duration refusalLogEvery_;
  std::mutex lock_;  // guards recordings_, lastRefusalLog_ and every recording's Playing
  std::condition_variable_any wake_;
  std::array<TRecordingPtr, MaxRecordings> recordings_;
  TClock::time_point lastRefusalLog_{};
  bool refusalLogged_ = false;
  uint64_t generation_ = 0;  // bumped when a playback starts
  std::string startMessage_;  // MT_MEMBERS action 2 of the parrot
  std::string endMessage_;    // MT_COURTESY, then action 3
  std::jthread thread_;       // last: it uses everything above
};
