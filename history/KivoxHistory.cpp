/*
 * Records server events, administrator audit records and failed logins in a SQLite store on one
 * writer thread, purges old rows daily, and answers last-heard queries through a separate
 * read-only connection. Events flow from the feed's subscription queue into Run, which takes a
 * batch at a time. Gather merges each batch with what earlier failed writes kept and with the
 * audit records other threads left under auditLock_. Flush then writes everything through store_;
 * a failed write keeps pending_ for the next round. When the store cannot be opened, no queue or
 * thread exists.
 */
#include "history/KivoxHistory.h"

#include <cstdio>
#include <ctime>

#include "history/KivoxSqlStatement.h"
#include "net/ThreadName.h"

namespace {

using namespace std::chrono;

// The longest a Take waits, so kept records are retried and the purge time checked even when no
// events arrive.
constexpr auto BatchWait = milliseconds(1000);
constexpr auto PurgeEvery = hours(24);

bool IsFailedLogin(const TKivoxAuditRecord& record) {
  return record.Action == AuditWrongPassword || record.Action == AuditLockedOut;
}

// "2026-12-13T02:40:00.000Z" for any time in that minute.
std::string MinuteOf(system_clock::time_point time) {
  // The first 16 characters are the date, hour and minute, so the seconds and milliseconds become
  // ":00.000Z".
  return IsoTime(time).substr(0, 16) + ":00.000Z";
}

}  // namespace

std::string IsoTime(system_clock::time_point time) {
  // With a time 1234 ms after the epoch, the seconds are 1 and the fraction prints as ".234".
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

TKivoxHistory::TKivoxHistory(std::string path, int32_t keepDays, TKivoxEventFeed& feed, TLog log,
                             int32_t auditDays)
    : path_(std::move(path)),
      keepDays_(keepDays),
      auditDays_(auditDays),
      feed_(feed),
      log_(std::move(log)),
      store_(std::make_unique<TKivoxHistoryStore>(path_)),
      failure_(store_->Failure()) {
  // The owner tells the operator: where depends on how far the start got.
  if (!failure_.empty()) {
    // queue_ stays null and no thread starts, so the destructor skips the join and Unsubscribe.
    store_.reset();
    return;
  }
  // A failed open leaves reader_ null, and LastHeard then answers an empty list.
  if (sqlite3_open_v2(path_.c_str(), &reader_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(reader_);
    reader_ = nullptr;
  } else {
    sqlite3_busy_timeout(reader_, 1000);
    // A bounded page cache, as the writer's: the last-heard query reads the
    // end of one index.
    sqlite3_exec(reader_, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
  }
  // Subscribed before the thread starts, since Run reads queue_ at once.
  queue_ = feed_.Subscribe(QueueCapacity);
  thread_ = std::jthread([this](std::stop_token token) { Run(token); });
}

TKivoxHistory::~TKivoxHistory() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // Close wakes a waiting Take so the thread reaches its final empty batch.
    queue_->Close();
    thread_.join();
  }
  if (queue_) feed_.Unsubscribe(queue_);
  sqlite3_close(reader_);
}

uint64_t TKivoxHistory::EventsDropped() const {
  return (queue_ ? queue_->Dropped() : 0) + eventsDropped_.load(std::memory_order_relaxed);
}

// A log that cannot be written must not end the writer thread.
void TKivoxHistory::Log(const std::string& line) {
  try {
    if (log_) log_(line);
  } catch (const std::exception&) {
  }
}

void TKivoxHistory::Run(std::stop_token token) {
  NameThisThread("history");
  Purge();
  auto nextPurge = steady_clock::now() + PurgeEvery;
  for (;;) {
    // Take returns early at Close, so the last events are written before
    // the thread ends.
    const bool stopping = token.stop_requested();
    auto events = queue_->Take(BatchWait);
    const bool none = events.empty();
    Gather(std::move(events));
    // A failed write leaves pending_ as it was, to be merged with the next batch.
    if (!pending_.Empty()) Flush();
    if (steady_clock::now() >= nextPurge) {
      Purge();
      nextPurge = steady_clock::now() + PurgeEvery;
    }
    if (stopping && none) return;
  }
}

void TKivoxHistory::RecordAdminAction(const TKivoxAuditRecord& record) {
  if (!Available()) return;
  std::lock_guard guard(auditLock_);
  if (IsFailedLogin(record)) {
    // One entry per minute and address; three wrong passwords and one lockout from one address in
    // a minute become WrongPassword 3, LockedOut 1.
    const auto key = std::make_pair(MinuteOf(record.Time), record.AdminAddress);
    auto found = failedLogins_.find(key);
    if (found == failedLogins_.end()) {
      // Only a new key can be refused at capacity; minutes and addresses already held keep
      // counting.
      if (failedLogins_.size() >= FailedLoginCapacity) {
        failedLoginsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      found = failedLogins_.emplace(key, TKivoxFailedLoginCount{}).first;
    }
    ++(record.Action == AuditLockedOut ? found->second.LockedOut : found->second.WrongPassword);
    return;
  }
  if (audit_.size() >= AuditCapacity) {
    auditDropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  audit_.push_back(record);
}

// What was taken joins what failed writes kept, within the same bounds as
// the queues, so that a long outage costs the newest records, counted, and
// never unbounded memory.
void TKivoxHistory::Gather(std::vector<TKivoxEvent> events) {
  for (auto& event : events) {
    if (pending_.Events.size() >= QueueCapacity) {
      eventsDropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    pending_.Events.push_back(std::move(event));
  }
  std::vector<TKivoxAuditRecord> audit;
  TKivoxFailedLogins failed;
  {
    std::lock_guard guard(auditLock_);
    // Swapped out under the lock so that RecordAdminAction callers wait only for the swap, never
    // for the database write.
    audit.swap(audit_);
    failed.swap(failedLogins_);
  }
  for (auto& record : audit) {
    if (pending_.Audit.size() >= AuditCapacity) {
      auditDropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    pending_.Audit.push_back(std::move(record));
  }
  for (const auto& [key, count] : failed) {
    auto found = pending_.FailedLogins.find(key);
    if (found == pending_.FailedLogins.end()) {
      if (pending_.FailedLogins.size() >= FailedLoginCapacity) {
        // A refused entry counts every attempt it held, not one.
        failedLoginsDropped_.fetch_add(count.WrongPassword + count.LockedOut,
                                       std::memory_order_relaxed);
        continue;
      }
      found = pending_.FailedLogins.emplace(key, TKivoxFailedLoginCount{}).first;
    }
    found->second.WrongPassword += count.WrongPassword;
    found->second.LockedOut += count.LockedOut;
  }
}

void TKivoxHistory::Flush() {
  uint64_t rows = 0;
  if (!store_->Write(pending_, rows)) return Failed(store_->LastError());
  Succeeded();
  rowsWritten_.fetch_add(rows, std::memory_order_relaxed);
  pending_.Events.clear();
  pending_.Audit.clear();
  pending_.FailedLogins.clear();
}

void TKivoxHistory::Purge() {
  const auto now = system_clock::now();
  // Cutoffs are now minus whole days; with keepDays 30, events older than 720 hours go.
  if (store_->Purge(IsoTime(now - hours(24) * keepDays_), IsoTime(now - hours(24) * auditDays_)))
    Succeeded();
  else
    Failed(store_->LastError());
}

// Every failed try is counted; the log has the first of a run of failures
// and the end of it, not a line a second while a disk stays full.
void TKivoxHistory::Failed(const std::string& what) {
  writeFailures_.fetch_add(1, std::memory_order_relaxed);
  // Only the first failure of a run is logged; Succeeded logs the count and resets it.
  if (failuresInBurst_++ == 0)
    Log("History write failed: " + what + " - records kept and tried again");
}

void TKivoxHistory::Succeeded() {
  if (failuresInBurst_ == 0) return;
  Log("History writes resumed after " + std::to_string(failuresInBurst_) + " failed tries");
  failuresInBurst_ = 0;
}

std::vector<TKivoxHeard> TKivoxHistory::LastHeard(int limit) {
  std::vector<TKivoxHeard> rows;
  std::lock_guard guard(readerLock_);
  if (reader_ == nullptr) return rows;
  TKivoxSqlStatement query(reader_,
                           "SELECT callsign, room, start, duration, server FROM transmissions "
                           "ORDER BY start DESC, id DESC LIMIT ?");
  if (!query.Valid()) return rows;
  query.Bind(1, int64_t{limit});
  while (query.Step() == SQLITE_ROW)
    rows.push_back(
        {query.Text(0), query.Text(1), query.Text(2), query.Real(3), query.Text(4)});
  return rows;
}
