#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/KivoxTiming.h"
#include "net/MemoryStream.h"
#include "protocol/KivoxIO.h"

class TKivoxSession;
class TKivoxServerRestrictions;

enum TRestrictionKind : int32_t {
  rkNone = 0,
  rkMuted = 1,
  rkBarredUntil = 2,
  rkBarred = 3,
};

enum TCheckResult : int32_t {
  crAllowed = 0,
  crMuted = 1,
  crBarred = 2,
};

// Purges expired restrictions at start and then every PurgeSlices x
// PurgeSliceMs (60 s).
class TRestoreThread {
 public:
  TRestoreThread(TKivoxServerRestrictions& owner, const TKivoxTiming& timing);
  ~TRestoreThread();  // requests the stop and joins
  void Start();
  TKivoxServerRestrictions& Owner;

 private:
  void Execute(std::stop_token token);
  const TKivoxTiming& timing_;
  std::jthread thread_;
};

// The persistent store of mutes and bars: "restrictions.kivox" (int32 count,
// then 191-byte TClientInfo records in the order added), mirrored in Image.
// The file is always replaced atomically (temporary file, flush, rename), so
// a crash or a full disk never loses the stored restrictions.
class TKivoxServerRestrictions {
 public:
  // Loads the file and starts the purge thread. Raises, naming the reason,
  // when the file exists but cannot be read: it is then left as it is.
  explicit TKivoxServerRestrictions(std::string fileName = "restrictions.kivox",
                                    const TKivoxTiming& timing = {});
  ~TKivoxServerRestrictions();
  TKivoxServerRestrictions(const TKivoxServerRestrictions&) = delete;
  TKivoxServerRestrictions& operator=(const TKivoxServerRestrictions&) = delete;

  // All: any thread; take Lock (before a SessionLock, never inside one).
  // LoadImage, and every change through it, raises when the file exists but
  // cannot be read; nothing is written then.
  int32_t LoadImage();
  void SaveImage();
  // Sets Muted and MuteUntil under the session's lock for an active mute.
  TCheckResult CheckClient(TKivoxSession& session);
  bool AddRestriction(const TClientInfo& record);
  bool RemoveRestriction(const TClientInfo& record);
  void PurgeExpired();

  // The stored records as the file holds them now, in file order; a missing
  // or unreadable file is empty. Any thread.
  std::vector<TClientInfo> ReadStoredRecords() const;
  const std::string& FileName() const { return fileName_; }

 private:
  // One file replacement: the stored records that keep accepts, then the
  // appended record if any.
  template <class Keep>
  void RewriteKeeping(Keep keep, const TClientInfo* appended = nullptr);
  void WriteFileAtomically(const std::vector<uint8_t>& bytes);

  int32_t count_ = 0;  // Count
  const std::string fileName_;
  TMemoryStream image_;          // Image
  std::recursive_mutex lock_;    // Lock: guards image_ and count_
  TKivoxTiming timing_;
  TRestoreThread restoreThread_;  // last: stops before the rest goes
};
