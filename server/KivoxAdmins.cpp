/*
 * Keeps the administrator sessions and the cached admin-list message, and runs the thread that
 * rebuilds that cache and sends it out. The thread asks the call-sign list to refill the cache,
 * then BroadcastCache sends a copy to each connected admin. The list lock and the cache lock are
 * never held together, because the cache is copied before the list is walked. While no admin is
 * logged in, the thread only sleeps.
 */
#include "server/KivoxAdmins.h"

#include <algorithm>
#include <chrono>

#include "net/StopSleep.h"
#include "net/ThreadName.h"
#include "server/CallsignList.h"
#include "server/KivoxClasses.h"

int TKivoxAdminList::AddAdmin(const TKivoxSessionPtr& session) {
  std::lock_guard guard(listLock_);
  auto found = std::find(admins_.begin(), admins_.end(), session);
  // A repeat add returns the existing position. Positions shift when earlier admins are removed.
  if (found != admins_.end()) return static_cast<int>(found - admins_.begin());
  admins_.push_back(session);
  return static_cast<int>(admins_.size()) - 1;
}

void TKivoxAdminList::RemoveAdmin(const TKivoxSession& session) {
  std::lock_guard guard(listLock_);
  // Sessions are matched by address, so a session that is not in the list changes nothing.
  std::erase_if(admins_, [&](const TKivoxSessionPtr& admin) { return admin.get() == &session; });
}

size_t TKivoxAdminList::AdminCount() {
  std::lock_guard guard(listLock_);
  return admins_.size();
}

void TKivoxAdminList::BroadcastCache() {
  const std::vector<uint8_t> copy = Cache();
  // Before the first refresh the cache is empty, and nothing is sent.
  if (copy.empty()) return;
  // Queued, never waited on: a disconnect needs this lock to remove its
  // admin entry, so one administrator that does not read must not hold it.
  // One whose queue would pass its bound is closed by the write.
  std::lock_guard guard(listLock_);
  for (const auto& admin : admins_) {
    if (admin->Connection->IsConnected()) admin->Connection->WriteOrDrop(copy.data(), copy.size());
  }
}

void TKivoxAdminList::ReplaceCache(std::vector<uint8_t> message) {
  std::lock_guard guard(cacheLock_);
  cache_ = std::move(message);
}

std::vector<uint8_t> TKivoxAdminList::Cache() {
  std::lock_guard guard(cacheLock_);
  return cache_;
}

AdminUpdateThread::AdminUpdateThread(TKivox& server, const TKivoxTiming& timing)
    : server_(server), timing_(timing) {}

AdminUpdateThread::~AdminUpdateThread() {
  // Stopping wakes the sliced sleep, so the join waits at most one slice.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void AdminUpdateThread::Start() {
  thread_ = std::jthread([this](std::stop_token token) {
    NameThisThread("admin list");
    Execute(token);
  });
}

void AdminUpdateThread::Execute(std::stop_token token) {
  while (!token.stop_requested()) {
    if (server_.AdminList->AdminCount() > 0) {
      try {
        // A refresh that throws still lets the previous cache be broadcast, because each step has
        // its own try block.
        server_.CallsignList->RefreshAdminCache(*server_.AdminList);
        server_.Log("Admin update thread executing");
      } catch (const std::exception&) {
        server_.Log("EXCEPTION called refreshing Admin Cache ");
      }
      try {
        server_.AdminList->BroadcastCache();
      } catch (const std::exception&) {
        server_.Log("EXCEPTION raised broadcasting Admin List ");
      }
    }
    for (int i = 0; i < timing_.AdminUpdateSlices; ++i) {
      if (!SleepUnlessStopped(token, std::chrono::milliseconds(timing_.AdminUpdateSliceMs))) return;
    }
  }
}
