/*
 * Records what a member says in a parrot room and plays it back to that member with the original
 * timing. A fixed set of MaxRecordings slots, guarded by lock_, holds one shared recording per
 * member. BeginRecording claims a slot, Record appends packets with their time offsets, and Finish
 * marks the recording as playing and bumps generation_ to wake the thread. Run plays due packets
 * with lock_ released and frees the slots of finished recordings. Forget empties a member's slot
 * and cancels the recording under its WriteLock, so that no write follows it.
 */
#include "server/KivoxParrot.h"

#include <algorithm>

#include "net/ThreadName.h"
#include "protocol/MessageTypes.h"
#include "server/KivoxRoom.h"

// Both messages are built once here, so playback only writes stored bytes. The end message starts
// with a courtesy byte ahead of the stop action.
TKivoxParrot::TKivoxParrot(std::string name, int32_t maxRecordMs, TKivoxCounters* counters,
                           TLogger log, int32_t refusalLogMs)
    : name_(std::move(name)),
      maxRecord_(std::chrono::milliseconds(maxRecordMs)),
      counters_(counters),
      log_(std::move(log)),
      refusalLogEvery_(std::chrono::milliseconds(refusalLogMs)),
      startMessage_(MembersActionMessage(maStartTx, name_)),
      endMessage_(std::string(1, static_cast<char>(MT_COURTESY)) +
                  MembersActionMessage(maStopTx, name_)) {
  // Started last, once every member it uses is initialised.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TKivoxParrot::~TKivoxParrot() {
  thread_.request_stop();
  wake_.notify_all();
}

// Matches by the session's address rather than the weak Member, so a slot is still found after the
// session has gone. The caller holds lock_.
TKivoxParrot::TRecordingPtr* TKivoxParrot::Find(const TKivoxSession& member) {
  for (auto& recording : recordings_) {
    if (recording && recording->Key == &member) return &recording;
  }
  return nullptr;
}

size_t TKivoxParrot::Active() {
  std::lock_guard guard(lock_);
  return static_cast<size_t>(std::count_if(recordings_.begin(), recordings_.end(),
                                           [](const TRecordingPtr& r) { return r != nullptr; }));
}

bool TKivoxParrot::BeginRecording(const TKivoxSessionPtr& member) {
  std::lock_guard guard(lock_);
  // A recording not yet playing is thrown away and recording starts over. One being played back
  // refuses the new turn.
  if (TRecordingPtr* existing = Find(*member)) {
    // The parrot is still talking to this member: its floor is taken.
    if ((*existing)->Playing) return false;
    existing->reset();
  }
  for (auto& slot : recordings_) {
    if (slot) continue;
    slot = std::make_shared<TRecording>();
    slot->Member = member;
    slot->Key = member.get();
    slot->StartedAt = TClock::now();
    return true;
  }
  if (counters_ != nullptr) TKivoxCounters::Bump(counters_->ParrotRefusals);
  const auto now = TClock::now();
  // The first refusal is logged, then at most one per refusalLogEvery_, however many talkers are
  // refused.
  if (!refusalLogged_ || now - lastRefusalLog_ >= refusalLogEvery_) {
    refusalLogged_ = true;
    lastRefusalLog_ = now;
    if (log_)
      log_("Parrot room " + name_ + ": all " + std::to_string(MaxRecordings) +
           " recordings in use - a talker is not recorded");
  }
  return false;
}

void TKivoxParrot::Record(const TKivoxSession& member, const void* data, size_t size) {
  const auto now = TClock::now();
  std::lock_guard guard(lock_);
  TRecordingPtr* slot = Find(member);
  if (slot == nullptr) return;
  TRecording& recording = **slot;
  if (recording.Playing || recording.Ends.size() >= MaxPacketsPerRecording) return;
  // The first packet is still judged against the start BeginRecording stamped. After that, the
  // limit counts from the first packet.
  if (now - recording.StartedAt > maxRecord_) return;
  // Resetting the start on the first packet makes its offset zero. If it arrives 300 ms after
  // BeginRecording and the next 20 ms later, the offsets are 0 and 20000 µs.
  if (recording.Ends.empty()) recording.StartedAt = now;
  recording.Data.append(static_cast<const char*>(data), size);
  // Ends holds cumulative end offsets. Packets of 100 and 120 bytes give Ends {100, 220}, and
  // PlayDue slices Data with them.
  recording.Ends.push_back(static_cast<uint32_t>(recording.Data.size()));
  recording.OffsetsUs.push_back(
      std::chrono::duration_cast<std::chrono::microseconds>(now - recording.StartedAt).count());
}

void TKivoxParrot::Finish(const TKivoxSession& member) {
  {
    std::lock_guard guard(lock_);
    TRecordingPtr* slot = Find(member);
    if (slot == nullptr || (*slot)->Playing) return;
    // A turn with no audio frees its slot at once instead of playing nothing.
    if ((*slot)->Ends.empty()) {
      slot->reset();
      return;
    }
    (*slot)->Playing = true;
    ++generation_;
    if (counters_ != nullptr) TKivoxCounters::Bump(counters_->ParrotPlaybacks);
  }
  wake_.notify_all();
}

void TKivoxParrot::Forget(const TKivoxSession& member) {
  TRecordingPtr gone;
  {
    std::lock_guard guard(lock_);
    // Moving the pointer out frees the slot at once. The moved copy keeps the recording alive
    // while Run may still hold it.
    if (TRecordingPtr* slot = Find(member)) gone = std::move(*slot);
  }
  if (!gone) return;
  // Waits out a write the playback thread has under way.
  std::lock_guard writeGuard(gone->WriteLock);
  gone->Cancelled = true;
}

// Returns true when the recording is finished or its member is gone. Otherwise it sends every
// packet whose offset from PlayStart has passed and lowers nextDue to the next one.
bool TKivoxParrot::PlayDue(TRecording& recording, TClock::time_point now,
                           TClock::time_point& nextDue) {
  const auto member = recording.Member.lock();
  if (!member || !member->Connection->IsConnected()) return true;
  TIdTCPConnection& connection = *member->Connection;
  // A member dropped for its backlog is counted by its own thread.
  auto write = [&](const char* data, size_t size) { connection.WriteOrDrop(data, size); };
  if (!recording.Announced) {
    recording.Announced = true;
    recording.PlayStart = now;
    write(startMessage_.data(), startMessage_.size());
  }
  while (recording.Next < recording.Ends.size()) {
    const auto due = recording.PlayStart + std::chrono::microseconds(recording.OffsetsUs[recording.Next]);
    if (due > now) {
      nextDue = std::min(nextDue, due);
      return false;
    }
    const uint32_t begin = recording.Next == 0 ? 0 : recording.Ends[recording.Next - 1];
    write(recording.Data.data() + begin, recording.Ends[recording.Next] - begin);
    ++recording.Next;
  }
  write(endMessage_.data(), endMessage_.size());
  return true;
}

void TKivoxParrot::Run(std::stop_token stop) {
  NameThisThread("parrot");
  std::array<TRecordingPtr, MaxRecordings> playing;
  std::array<bool, MaxRecordings> done{};
  while (!stop.stop_requested()) {
    size_t count = 0;
    uint64_t seen;
    {
      std::lock_guard guard(lock_);
      for (const auto& recording : recordings_) {
        if (recording && recording->Playing) playing[count++] = recording;
      }
      seen = generation_;
    }
    // One clock reading serves every recording in this pass, so all are judged against the same
    // moment.
    const auto now = TClock::now();
    auto nextDue = now + std::chrono::hours(1);
    for (size_t i = 0; i < count; ++i) {
      std::lock_guard writeGuard(playing[i]->WriteLock);
      done[i] = playing[i]->Cancelled || PlayDue(*playing[i], now, nextDue);
    }
    std::unique_lock guard(lock_);
    for (size_t i = 0; i < count; ++i) {
      if (done[i]) {
        for (auto& slot : recordings_) {
          // Compared by pointer, so a slot that Forget emptied and BeginRecording refilled is not
          // freed by mistake.
          if (slot == playing[i]) slot.reset();
        }
      }
      playing[i].reset();  // a recording's memory goes with its last owner
    }
    // Sleeps until the earliest due packet, a stop, or a generation change from Finish. seen was
    // read with the snapshot, so a Finish in between wakes the wait at once.
    wake_.wait_until(guard, stop, nextDue, [&] { return generation_ != seen; });
  }
}
