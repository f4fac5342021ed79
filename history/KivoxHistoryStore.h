#pragma once
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/KivoxAudit.h"
#include "server/KivoxEventFeed.h"

// Failed administrator logins, summarised: per minute ("YYYY-MM-DDTHH:MM:00.000Z")
// and address, how many wrong passwords and how many tries during a lock-out.
struct TKivoxFailedLoginCount {
  uint64_t WrongPassword = 0;
  uint64_t LockedOut = 0;
};
using TKivoxFailedLogins =
    std::map<std::pair<std::string, std::string>, TKivoxFailedLoginCount>;

// What one transaction writes.
struct TKivoxHistoryBatch {
  std::vector<TKivoxEvent> Events;
  std::vector<TKivoxAuditRecord> Audit;  // administrators' actions only
  TKivoxFailedLogins FailedLogins;
  bool Empty() const { return Events.empty() && Audit.empty() && FailedLogins.empty(); }
};

// The history file itself: opening it without harm, and writing batches so
// that a batch is in the file whole or not at all. The writer thread only,
// once constructed.
class TKivoxHistoryStore {
 public:
  // Sessions and transmissions still open are remembered up to this many
  // each; beyond it the oldest is forgotten (its row stays without an end).
  static constexpr size_t MaxOpen = 4096;

  // Opens or creates the file, and brings one of an older layout up to
  // date. A file that is no database, or that may not be written, is left
  // exactly as it was: Failure() then says why.
  explicit TKivoxHistoryStore(const std::string& path);
  ~TKivoxHistoryStore();
  TKivoxHistoryStore(const TKivoxHistoryStore&) = delete;
  TKivoxHistoryStore& operator=(const TKivoxHistoryStore&) = delete;

  // Empty when the store works.
  const std::string& Failure() const { return failure_; }
  // Writes the batch in one transaction. True when committed, rows then
  // holds the rows added. False leaves the file and what is remembered of
  // open sessions and transmissions as they were, so that the same batch
  // can be tried again; LastError() says why.
  bool Write(const TKivoxHistoryBatch& batch, uint64_t& rows);
  // Deletes activity older than activityCutoff and audit rows older than
  // auditCutoff (ISO texts). False as Write.
  bool Purge(const std::string& activityCutoff, const std::string& auditCutoff);
  const std::string& LastError() const { return lastError_; }
  size_t OpenSessions() const { return sessions_.size(); }
  size_t OpenTransmissions() const { return transmissions_.size(); }

 private:
  struct TOpenSession {
    int64_t Row = 0;
    uint64_t Order = 0;  // age, for forgetting the oldest
    std::string Server;  // the linked server it is on; empty for ours
  };
  struct TOpenTransmission {
    std::string Room;
    std::chrono::system_clock::time_point Start;
    uint64_t Order = 0;
  };
  using TSessions = std::map<std::pair<std::string, std::string>, TOpenSession>;
  // By call sign and server: a linked server's end never closes ours.
  using TTransmissions = std::map<std::pair<std::string, std::string>, TOpenTransmission>;

  bool Exec(const char* sql);
  bool HasColumn(const char* table, const char* column);
  bool Migrate();
  bool Failed(const char* what);
  bool Begin();
  bool Commit();
  bool WriteEvents(const std::vector<TKivoxEvent>& events, TSessions& sessions,
                   TTransmissions& transmissions, uint64_t& rows);
  bool WriteAudit(const std::vector<TKivoxAuditRecord>& records, uint64_t& rows);
  bool WriteFailedLogins(const TKivoxFailedLogins& failed, uint64_t& rows);

  sqlite3* db_ = nullptr;
  std::string failure_;
  std::string lastError_;
  // Open sessions by call sign and room, transmissions by call sign and
  // server, so
  // that a leave or an end finds its row; changed only with a commit.
  TSessions sessions_;
  TTransmissions transmissions_;
  uint64_t order_ = 0;
};
