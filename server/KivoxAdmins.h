#pragma once
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "net/KivoxTiming.h"
#include "server/KivoxSession.h"

class TKivox;

// Administrator sessions in login order, and the last built admin user list
// (the cache) that is sent to all of them.
// Lock order: the list lock and the cache lock are never held together.
class TKivoxAdminList {
 public:
  // Take the list lock. Adding a session twice keeps one entry.
  int AddAdmin(const TKivoxSessionPtr& session);
  void RemoveAdmin(const TKivoxSession& session);
  size_t AdminCount();
  // Copies the cache under the cache lock, then queues it whole for every
  // connected admin under the list lock, waiting on none; an admin whose
  // queue would pass its bound is disconnected.
  void BroadcastCache();
  // Cache lock only. Replaces the whole cache.
  void ReplaceCache(std::vector<uint8_t> message);
  std::vector<uint8_t> Cache();

 private:
  std::recursive_mutex listLock_;  // guards admins_
  std::vector<TKivoxSessionPtr> admins_;
  std::recursive_mutex cacheLock_;  // guards cache_
  std::vector<uint8_t> cache_;
};

// Rebuilds and broadcasts the admin user list every AdminUpdateSlices x
// AdminUpdateSliceMs (7 s) while an administrator is logged in.
class AdminUpdateThread {
 public:
  AdminUpdateThread(TKivox& server, const TKivoxTiming& timing);
  ~AdminUpdateThread();  // requests the stop and joins; ends within one slice
  void Start();

 private:
  void Execute(std::stop_token token);
  TKivox& server_;
  const TKivoxTiming& timing_;
  std::jthread thread_;
};
