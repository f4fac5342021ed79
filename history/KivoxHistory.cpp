#include "history/KivoxHistory.h"

#include <cstdio>
#include <ctime>

#include "net/ThreadName.h"

namespace {

using namespace std::chrono;

constexpr size_t QueueCapacity = 8192;
constexpr auto BatchWait = milliseconds(1000);
constexpr auto PurgeEvery = hours(24);
constexpr size_t AuditCapacity = 4096;

const char* const Schema =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "  id INTEGER PRIMARY KEY,"
    "  callsign TEXT NOT NULL,"
    "  location TEXT NOT NULL,"
    "  client_version INTEGER NOT NULL,"
    "  room TEXT NOT NULL,"
    "  joined TEXT NOT NULL,"
    "  left TEXT);"
    "CREATE INDEX IF NOT EXISTS sessions_joined ON sessions(joined);"
    "CREATE INDEX IF NOT EXISTS sessions_callsign ON sessions(callsign);"
    "CREATE TABLE IF NOT EXISTS transmissions ("
    "  id INTEGER PRIMARY KEY,"
    "  callsign TEXT NOT NULL,"
    "  room TEXT NOT NULL,"
    "  start TEXT NOT NULL,"
    "  duration REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS transmissions_start ON transmissions(start);"
    "CREATE INDEX IF NOT EXISTS transmissions_callsign ON transmissions(callsign);"
    "CREATE TABLE IF NOT EXISTS admin_actions ("
    "  id INTEGER PRIMARY KEY,"
    "  time TEXT NOT NULL,"
    "  action TEXT NOT NULL,"
    "  admin_address TEXT NOT NULL,"
    "  kind INTEGER NOT NULL,"
    "  callsign TEXT NOT NULL,"
    "  client_id INTEGER NOT NULL,"
    "  address TEXT NOT NULL,"
    "  expiry INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS admin_actions_time ON admin_actions(time);";

// A prepared statement that finalises itself.
class TStatement {
 public:
  TStatement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~TStatement() { sqlite3_finalize(statement_); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;
  bool Valid() const { return statement_ != nullptr; }
  TStatement& Bind(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  TStatement& Bind(int index, int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  TStatement& Bind(int index, double value) {
    sqlite3_bind_double(statement_, index, value);
    return *this;
  }
  int Step() { return sqlite3_step(statement_); }
  // Steps once and makes the statement ready for the next bindings.
  int Run() {
    const int result = sqlite3_step(statement_);
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return result;
  }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    return text ? reinterpret_cast<const char*>(text) : "";
  }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

std::string IsoTime(system_clock::time_point time) {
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
      log_(std::move(log)) {
  if (sqlite3_open_v2(path_.c_str(), &writer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      !Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=NORMAL") || !Exec(Schema)) {
    Log("History off: cannot open " + path_ + ": " +
         (writer_ ? sqlite3_errmsg(writer_) : "out of memory"));
    sqlite3_close(writer_);
    writer_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(writer_, 2000);
  if (sqlite3_open_v2(path_.c_str(), &reader_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(reader_);
    reader_ = nullptr;
  } else {
    sqlite3_busy_timeout(reader_, 1000);
  }
  queue_ = feed_.Subscribe(QueueCapacity);
  thread_ = std::jthread([this](std::stop_token token) { Run(token); });
}

TKivoxHistory::~TKivoxHistory() {
  if (thread_.joinable()) {
    thread_.request_stop();
    queue_->Close();
    thread_.join();
  }
  if (queue_) feed_.Unsubscribe(queue_);
  sqlite3_close(reader_);
  sqlite3_close(writer_);
}

uint64_t TKivoxHistory::EventsDropped() const { return queue_ ? queue_->Dropped() : 0; }

// A log that cannot be written must not end the writer thread.
void TKivoxHistory::Log(const std::string& line) {
  try {
    log_(line);
  } catch (const std::exception&) {
  }
}

bool TKivoxHistory::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(writer_, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  if (!failed_) Log(std::string("History write failed: ") + (error ? error : "unknown error"));
  failed_ = true;
  sqlite3_free(error);
  return false;
}

void TKivoxHistory::Run(std::stop_token token) {
  NameThisThread("history");
  Purge();
  auto nextPurge = steady_clock::now() + PurgeEvery;
  for (;;) {
    // Take returns early at Close, so the last events are written before
    // the thread ends.
    const bool stopping = token.stop_requested();
    const auto events = queue_->Take(BatchWait);
    if (!events.empty()) WriteBatch(events);
    WriteAudit();
    if (steady_clock::now() >= nextPurge) {
      Purge();
      nextPurge = steady_clock::now() + PurgeEvery;
    }
    if (stopping && events.empty()) return;
  }
}

void TKivoxHistory::WriteBatch(const std::vector<TKivoxEvent>& events) {
  if (!Exec("BEGIN")) return;
  TStatement join(writer_,
                  "INSERT INTO sessions(callsign, location, client_version, room, joined) "
                  "VALUES(?, ?, ?, ?, ?)");
  TStatement leave(writer_, "UPDATE sessions SET left = ? WHERE id = ?");
  TStatement heard(writer_,
                   "INSERT INTO transmissions(callsign, room, start, duration) VALUES(?, ?, ?, ?)");
  uint64_t rows = 0;
  for (const auto& event : events) {
    switch (event.Kind) {
      case TKivoxEventKind::Join: {
        const auto key = std::make_pair(event.Callsign, event.Room);
        // A repeated join of the room one is in is no new session.
        if (openSessions_.count(key)) break;
        join.Bind(1, event.Callsign).Bind(2, event.Location).Bind(3, int64_t{event.ClientVersion});
        join.Bind(4, event.Room).Bind(5, IsoTime(event.Time));
        if (join.Run() == SQLITE_DONE) {
          openSessions_[key] = sqlite3_last_insert_rowid(writer_);
          ++rows;
        }
        break;
      }
      case TKivoxEventKind::Leave: {
        const auto found = openSessions_.find({event.Callsign, event.Room});
        if (found == openSessions_.end()) break;
        leave.Bind(1, IsoTime(event.Time)).Bind(2, found->second);
        leave.Run();
        openSessions_.erase(found);
        break;
      }
      case TKivoxEventKind::TxStart:
        openTransmissions_[event.Callsign] = {event.Room, event.Time};
        break;
      case TKivoxEventKind::TxEnd: {
        const auto found = openTransmissions_.find(event.Callsign);
        if (found == openTransmissions_.end()) break;
        const double seconds = duration<double>(event.Time - found->second.Start).count();
        heard.Bind(1, event.Callsign).Bind(2, found->second.Room);
        heard.Bind(3, IsoTime(found->second.Start)).Bind(4, seconds);
        if (heard.Run() == SQLITE_DONE) ++rows;
        openTransmissions_.erase(found);
        break;
      }
    }
  }
  if (Exec("COMMIT")) {
    rowsWritten_.fetch_add(rows, std::memory_order_relaxed);
  } else {
    Exec("ROLLBACK");
  }
}

void TKivoxHistory::RecordAdminAction(const TKivoxAuditRecord& record) {
  if (!writer_) return;
  std::lock_guard guard(auditLock_);
  if (audit_.size() >= AuditCapacity) {
    auditDropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  audit_.push_back(record);
}

void TKivoxHistory::WriteAudit() {
  std::vector<TKivoxAuditRecord> records;
  {
    std::lock_guard guard(auditLock_);
    records.swap(audit_);
  }
  if (records.empty() || !Exec("BEGIN")) return;
  TStatement insert(writer_,
                    "INSERT INTO admin_actions(time, action, admin_address, kind, callsign, "
                    "client_id, address, expiry) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  uint64_t rows = 0;
  for (const auto& record : records) {
    insert.Bind(1, IsoTime(record.Time)).Bind(2, record.Action).Bind(3, record.AdminAddress);
    insert.Bind(4, int64_t{record.Kind}).Bind(5, record.Callsign);
    insert.Bind(6, int64_t{record.ClientID}).Bind(7, record.Address);
    insert.Bind(8, int64_t{record.Expiry});
    if (insert.Run() == SQLITE_DONE) ++rows;
  }
  if (Exec("COMMIT")) {
    rowsWritten_.fetch_add(rows, std::memory_order_relaxed);
  } else {
    Exec("ROLLBACK");
  }
}

void TKivoxHistory::Purge() {
  const std::string cutoff = IsoTime(system_clock::now() - hours(24) * keepDays_);
  if (!Exec("BEGIN")) return;
  TStatement sessions(writer_, "DELETE FROM sessions WHERE joined < ?");
  TStatement transmissions(writer_, "DELETE FROM transmissions WHERE start < ?");
  TStatement audit(writer_, "DELETE FROM admin_actions WHERE time < ?");
  sessions.Bind(1, cutoff).Run();
  transmissions.Bind(1, cutoff).Run();
  audit.Bind(1, IsoTime(system_clock::now() - hours(24) * auditDays_)).Run();
  Exec("COMMIT");
}

std::vector<TKivoxHeard> TKivoxHistory::LastHeard(int limit) {
  std::vector<TKivoxHeard> rows;
  std::lock_guard guard(readerLock_);
  if (reader_ == nullptr) return rows;
  TStatement query(reader_,
                   "SELECT callsign, room, start, duration FROM transmissions "
                   "ORDER BY start DESC, id DESC LIMIT ?");
  if (!query.Valid()) return rows;
  query.Bind(1, int64_t{limit});
  while (query.Step() == SQLITE_ROW)
    rows.push_back({query.Text(0), query.Text(1), query.Text(2), query.Real(3)});
  return rows;
}
