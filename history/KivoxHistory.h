#pragma once
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/KivoxHistoryStore.h"
#include "server/KivoxAudit.h"
#include "server/KivoxEventFeed.h"

// Any thread. UTC, ISO 8601 to the millisecond ("2026-12-13T02:40:00.123Z"):
// the stored form, which sorts as text and which SQLite's date functions
// read; the status API uses it too.
std::string IsoTime(std::chrono::system_clock::time_point time);

// One finished transmission, as the last-heard list shows it.
struct TKivoxHeard {
  std::string Callsign;
  std::string Room;
  std::string Start;  // UTC, ISO 8601 to the millisecond, as stored
  double DurationSeconds = 0;
  std::string Server;  // the linked server it was heard on; empty for ours
};

// The activity history in SQLite ("kivox.db", WAL). One writer thread takes
// room events from its own bounded queue on the event feed and writes them
// in one transaction per batch (at most a second's worth), so that a kill -9
// loses at most the last second and WAL keeps the file whole. A file that
// cannot work (no database, read-only) is left untouched and the history is
// off, with a reason; the voice service goes on without it. A batch that
// cannot be written (a full disk) is kept and tried again each second,
// within the queues' bounds. The schema and the operators' queries are in
// README.md.
//
//   sessions(id, callsign, location, client_version, room, joined, left, server)
//   transmissions(id, callsign, room, start, duration, server)
//   admin_actions(id, time, action, admin_address, kind, callsign, client_id,
//                 address, expiry)
//   failed_logins(minute, address, wrong_password, locked_out)
//
// Times are TEXT, UTC, "YYYY-MM-DDTHH:MM:SS.SSSZ"; duration is in seconds.
// server is the linked server's name for what happened there, NULL for
// this server's own (and for every row kept from before linking).
// admin_actions is the administrators' audit trail, kept auditDays; expiry
// is the restriction's own, as the restriction store keeps it. Failed
// logins are not in it: a guessing storm must not crowd out what
// administrators did, so they are summarised apart, one row per address and
// minute, kept as long.
class TKivoxHistory {
 public:
  using TLog = std::function<void(const std::string&)>;

  // Main thread. Opens or creates the file and starts the writer, which
  // purges rows older than keepDays (audit rows: auditDays) at once and then
  // once a day.
  TKivoxHistory(std::string path, int32_t keepDays, TKivoxEventFeed& feed, TLog log,
                int32_t auditDays = 365);
  // Main thread. Writes what is queued, stops the writer, closes the file.
  ~TKivoxHistory();
  TKivoxHistory(const TKivoxHistory&) = delete;
  TKivoxHistory& operator=(const TKivoxHistory&) = delete;

  // Any thread. False when the file cannot work; Failure() says why.
  bool Available() const { return failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  // Any thread; takes the reader lock only. Newest first; empty when there
  // is no history.
  std::vector<TKivoxHeard> LastHeard(int limit);
  // Any thread. Rows written, events lost (the queue was full, or a batch
  // kept over failed writes outgrew it), and failed transactions.
  uint64_t RowsWritten() const { return rowsWritten_.load(std::memory_order_relaxed); }
  uint64_t EventsDropped() const;
  uint64_t WriteFailures() const { return writeFailures_.load(std::memory_order_relaxed); }
  // Any thread; audit lock only. Administrators' actions are queued for the
  // writer's next batch; failed logins (wrong password, locked out) are
  // added to their minute's count instead. Both are bounded: beyond the
  // bound records are dropped and counted, the log still has them.
  void RecordAdminAction(const TKivoxAuditRecord& record);
  uint64_t AuditDropped() const { return auditDropped_.load(std::memory_order_relaxed); }
  uint64_t FailedLoginsDropped() const {
    return failedLoginsDropped_.load(std::memory_order_relaxed);
  }

  // Bounds of what waits for the writer.
  static constexpr size_t QueueCapacity = 8192;       // events
  static constexpr size_t AuditCapacity = 4096;       // administrators' actions
  static constexpr size_t FailedLoginCapacity = 4096; // address-minutes

 private:
  void Run(std::stop_token token);
  void Gather(std::vector<TKivoxEvent> events);
  void Flush();
  void Purge();
  void Failed(const std::string& what);
  void Succeeded();
  void Log(const std::string& line);

  const std::string path_;
  const int32_t keepDays_;
  const int32_t auditDays_;
  TKivoxEventFeed& feed_;
  TLog log_;
  std::unique_ptr<TKivoxHistoryStore> store_;  // the writer thread's alone once it runs
  std::string failure_;                        // set before the writer starts
  std::shared_ptr<TKivoxEventQueue> queue_;
  // Writer thread: what was taken from the queues and not yet committed.
  TKivoxHistoryBatch pending_;
  uint64_t failuresInBurst_ = 0;  // writer thread
  std::atomic<uint64_t> rowsWritten_{0};
  std::atomic<uint64_t> eventsDropped_{0};  // beyond the queue's own count
  std::atomic<uint64_t> writeFailures_{0};
  std::mutex auditLock_;  // guards audit_ and failedLogins_; a leaf
  std::vector<TKivoxAuditRecord> audit_;
  TKivoxFailedLogins failedLogins_;
  std::atomic<uint64_t> auditDropped_{0};
  std::atomic<uint64_t> failedLoginsDropped_{0};
  std::mutex readerLock_;  // guards reader_; a leaf
  sqlite3* reader_ = nullptr;
  std::jthread thread_;
};
