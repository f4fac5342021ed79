#pragma once
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
};

// The activity history in SQLite ("kivox.db", WAL). One writer thread takes
// room events from its own bounded queue on the event feed and writes them
// in one transaction per batch (at most a second's worth), so that a kill -9
// loses at most the last second and WAL keeps the file whole. A file that
// cannot be opened or written is logged once; the voice service goes on
// without history. The schema and the operators' queries are in README.md.
//
//   sessions(id, callsign, location, client_version, room, joined, left)
//   transmissions(id, callsign, room, start, duration)
//   admin_actions(id, time, action, admin_address, kind, callsign, client_id,
//                 address, expiry)
//
// Times are TEXT, UTC, "YYYY-MM-DDTHH:MM:SS.SSSZ"; duration is in seconds.
// admin_actions is the administrators' audit trail, kept auditDays; expiry
// is the restriction's own, as the restriction store keeps it.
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

  // Any thread. False when the file could not be opened.
  bool Available() const { return writer_ != nullptr; }
  // Any thread; takes the reader lock only. Newest first; empty when there
  // is no history.
  std::vector<TKivoxHeard> LastHeard(int limit);
  // Any thread.
  uint64_t RowsWritten() const { return rowsWritten_.load(std::memory_order_relaxed); }
  uint64_t EventsDropped() const;
  // Any thread; audit lock only. Queued for the writer's next batch; beyond
  // a bound (an admin flooding wrong passwords) records are dropped and
  // counted, the log still has them.
  void RecordAdminAction(const TKivoxAuditRecord& record);
  uint64_t AuditDropped() const { return auditDropped_.load(std::memory_order_relaxed); }

 private:
  struct TOpenTransmission {
    std::string Room;
    std::chrono::system_clock::time_point Start;
  };
  void Run(std::stop_token token);
  void WriteBatch(const std::vector<TKivoxEvent>& events);
  void WriteAudit();
  void Purge();
  bool Exec(const char* sql);
  void Log(const std::string& line);

  const std::string path_;
  const int32_t keepDays_;
  const int32_t auditDays_;
  TKivoxEventFeed& feed_;
  TLog log_;
  std::shared_ptr<TKivoxEventQueue> queue_;
  sqlite3* writer_ = nullptr;  // the writer thread's alone once it runs
  bool failed_ = false;        // writer thread: a write error was logged
  // Writer thread: open sessions by call sign and room, and transmissions
  // by call sign, so that a leave or an end finds its row.
  std::map<std::pair<std::string, std::string>, int64_t> openSessions_;
  std::map<std::string, TOpenTransmission> openTransmissions_;
  std::atomic<uint64_t> rowsWritten_{0};
  std::mutex auditLock_;  // guards audit_; a leaf
  std::vector<TKivoxAuditRecord> audit_;
  std::atomic<uint64_t> auditDropped_{0};
  std::mutex readerLock_;  // guards reader_; a leaf
  sqlite3* reader_ = nullptr;
  std::jthread thread_;
};
