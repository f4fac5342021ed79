#include "history/KivoxHistoryStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "history/KivoxHistory.h"
#include "history/KivoxSqlStatement.h"

namespace {

using namespace std::chrono;

const char* const Schema =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "  id INTEGER PRIMARY KEY,"
    "  callsign TEXT NOT NULL,"
    "  location TEXT NOT NULL,"
    "  client_version INTEGER NOT NULL,"
    "  room TEXT NOT NULL,"
    "  joined TEXT NOT NULL,"
    "  left TEXT,"
    "  server TEXT);"
    "CREATE INDEX IF NOT EXISTS sessions_joined ON sessions(joined);"
    "CREATE INDEX IF NOT EXISTS sessions_callsign ON sessions(callsign);"
    "CREATE TABLE IF NOT EXISTS transmissions ("
    "  id INTEGER PRIMARY KEY,"
    "  callsign TEXT NOT NULL,"
    "  room TEXT NOT NULL,"
    "  start TEXT NOT NULL,"
    "  duration REAL NOT NULL,"
    "  server TEXT);"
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
    "CREATE INDEX IF NOT EXISTS admin_actions_time ON admin_actions(time);"
    "CREATE TABLE IF NOT EXISTS failed_logins ("
    "  minute TEXT NOT NULL,"
    "  address TEXT NOT NULL,"
    "  wrong_password INTEGER NOT NULL,"
    "  locked_out INTEGER NOT NULL,"
    "  PRIMARY KEY(minute, address));";

const char* const CacheSize = "PRAGMA cache_size=-256";  // KiB

// PRAGMA user_version of a file whose tables are all as Schema makes them.
// 0: written before linked servers, without the server columns.
constexpr int64_t SchemaVersion = 1;

// The file's last path component, for the reasons an operator reads.
std::string FileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TKivoxHistoryStore::TKivoxHistoryStore(const std::string& path) {
  const std::string name = FileName(path);
  // Checked before SQLite sees the file: a read-only file is the operator's
  // word even for root, who could write it anyway.
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    failure_ = name + " is not a regular file";
    return;
  }
  if (exists && ((status.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)) {
    failure_ = name + " is read-only";
    return;
  }
  const int flags = SQLITE_OPEN_READWRITE | (exists ? 0 : SQLITE_OPEN_CREATE);
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    failure_ = "cannot open " + name + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return;
  }
  if (sqlite3_db_readonly(db_, "main") == 1) {
    failure_ = name + " is read-only";
    return;
  }
  // A read first: a file that is no database fails here, before the
  // journal mode or the schema would write to it.
  if (sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    failure_ = sqlite3_errcode(db_) == SQLITE_NOTADB
                   ? name + " is not a database"
                   : "cannot read " + name + ": " + sqlite3_errmsg(db_);
    return;
  }
  {
    // Finalised before the layout is brought up to date: a statement still
    // open would keep that transaction from committing.
    TKivoxSqlStatement wal(db_, "PRAGMA journal_mode=WAL");
    if (wal.Step() != SQLITE_ROW || wal.Text(0) != "wal") {
      failure_ = "cannot write " + name + " (journal): " + sqlite3_errmsg(db_);
      return;
    }
  }
  // SQLite's page cache grows with the file up to 2 MB a connection, which
  // showed as RSS creeping for as long as the history grew. The writer
  // appends at the ends of its indexes and needs few pages.
  if (!Exec("PRAGMA synchronous=NORMAL") || !Exec(CacheSize) || !Exec(Schema) || !Migrate()) {
    failure_ = "cannot write " + name + ": " + lastError_;
    return;
  }
  sqlite3_busy_timeout(db_, 2000);
}

TKivoxHistoryStore::~TKivoxHistoryStore() { sqlite3_close(db_); }

bool TKivoxHistoryStore::HasColumn(const char* table, const char* column) {
  TKivoxSqlStatement query(db_, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
  query.Bind(1, std::string(table)).Bind(2, std::string(column));
  return query.Step() == SQLITE_ROW && query.Integer(0) > 0;
}

// A file kept from before linked servers lacks the server columns. Adding a
// nullable column rewrites no row, so every old row stays, reading as this
// server's own. One transaction: a failure leaves the file as it was.
bool TKivoxHistoryStore::Migrate() {
  int64_t version = 0;
  {
    TKivoxSqlStatement query(db_, "PRAGMA user_version");
    if (query.Step() != SQLITE_ROW) {
      lastError_ = std::string("schema version: ") + sqlite3_errmsg(db_);
      return false;
    }
    version = query.Integer(0);
  }
  if (version >= SchemaVersion) return true;
  if (!Exec("BEGIN IMMEDIATE")) return false;
  for (const char* table : {"sessions", "transmissions"}) {
    if (HasColumn(table, "server")) continue;
    const std::string alter = std::string("ALTER TABLE ") + table + " ADD COLUMN server TEXT";
    if (!Exec(alter.c_str())) return Failed("add the server column");
  }
  const std::string stamp = "PRAGMA user_version=" + std::to_string(SchemaVersion);
  if (!Exec(stamp.c_str())) return Failed("schema version");
  return Commit();
}

bool TKivoxHistoryStore::Exec(const char* sql) {
  char* error = nullptr;
  const bool done = sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK;
  if (!done) lastError_ = error ? error : sqlite3_errmsg(db_);
  sqlite3_free(error);
  return done;
}

// A failed statement may already have rolled the transaction back (SQLite
// does so on a full disk or an I/O error); otherwise it is rolled back
// here, so that no later statement runs outside a transaction.
bool TKivoxHistoryStore::Failed(const char* what) {
  lastError_ = std::string(what) + ": " + sqlite3_errmsg(db_);
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

bool TKivoxHistoryStore::Begin() {
  if (db_ == nullptr) {
    lastError_ = failure_;
    return false;
  }
  return Exec("BEGIN IMMEDIATE");
}

bool TKivoxHistoryStore::Commit() {
  if (Exec("COMMIT")) return true;
  const std::string why = lastError_;
  Failed("commit");
  lastError_ = "commit: " + why;
  return false;
}

bool TKivoxHistoryStore::Write(const TKivoxHistoryBatch& batch, uint64_t& rows) {
  rows = 0;
  if (!Begin()) return false;
  // Worked on copies: a rollback must leave the maps naming rows that exist.
  TSessions sessions = sessions_;
  TTransmissions transmissions = transmissions_;
  const uint64_t order = order_;
  if (!WriteEvents(batch.Events, sessions, transmissions, rows) ||
      !WriteAudit(batch.Audit, rows) || !WriteFailedLogins(batch.FailedLogins, rows) ||
      !Commit()) {
    order_ = order;
    rows = 0;
    return false;
  }
  sessions_.swap(sessions);
  transmissions_.swap(transmissions);
  return true;
}

bool TKivoxHistoryStore::WriteEvents(const std::vector<TKivoxEvent>& events, TSessions& sessions,
                                     TTransmissions& transmissions, uint64_t& rows) {
  if (events.empty()) return true;
  TKivoxSqlStatement join(db_,
                          "INSERT INTO sessions(callsign, location, client_version, room, joined, "
                          "server) VALUES(?, ?, ?, ?, ?, ?)");
  TKivoxSqlStatement leave(db_, "UPDATE sessions SET left = ? WHERE id = ?");
  TKivoxSqlStatement heard(
      db_, "INSERT INTO transmissions(callsign, room, start, duration, server) "
           "VALUES(?, ?, ?, ?, ?)");
  const auto close = [&](TSessions::iterator open, system_clock::time_point when) {
    leave.Bind(1, IsoTime(when)).Bind(2, open->second.Row);
    const bool done = leave.Run() == SQLITE_DONE;
    sessions.erase(open);
    return done;
  };
  for (const auto& event : events) {
    switch (event.Kind) {
      case TKivoxEventKind::Join: {
        const auto key = std::make_pair(event.Callsign, event.Room);
        // A repeated join of the room one is in is no new session.
        if (const auto found = sessions.find(key);
            found != sessions.end() && found->second.Server == event.Server)
          break;
        // A call sign is on the server (and on the link) once: its session
        // elsewhere has ended, even if that leave never reached us.
        for (auto other = sessions.lower_bound({event.Callsign, ""});
             other != sessions.end() && other->first.first == event.Callsign;) {
          if (!close(other++, event.Time)) return Failed("leave");
        }
        if (sessions.size() >= MaxOpen) {
          const auto oldest = std::min_element(
              sessions.begin(), sessions.end(),
              [](const auto& a, const auto& b) { return a.second.Order < b.second.Order; });
          sessions.erase(oldest);
        }
        join.Bind(1, event.Callsign).Bind(2, event.Location).Bind(3, int64_t{event.ClientVersion});
        join.Bind(4, event.Room).Bind(5, IsoTime(event.Time)).BindOrNull(6, event.Server);
        if (join.Run() != SQLITE_DONE) return Failed("session");
        sessions[key] = {sqlite3_last_insert_rowid(db_), ++order_, event.Server};
        ++rows;
        break;
      }
      case TKivoxEventKind::Leave: {
        const auto found = sessions.find({event.Callsign, event.Room});
        if (found != sessions.end() && found->second.Server == event.Server &&
            !close(found, event.Time))
          return Failed("leave");
        break;
      }
      case TKivoxEventKind::TxStart: {
        const auto key = std::make_pair(event.Callsign, event.Server);
        if (transmissions.size() >= MaxOpen && !transmissions.count(key)) {
          const auto oldest = std::min_element(
              transmissions.begin(), transmissions.end(),
              [](const auto& a, const auto& b) { return a.second.Order < b.second.Order; });
          transmissions.erase(oldest);
        }
        transmissions[key] = {event.Room, event.Time, ++order_};
        break;
      }
      case TKivoxEventKind::TxEnd: {
        const auto found = transmissions.find({event.Callsign, event.Server});
        if (found == transmissions.end()) break;
        const double seconds = duration<double>(event.Time - found->second.Start).count();
        heard.Bind(1, event.Callsign).Bind(2, found->second.Room);
        heard.Bind(3, IsoTime(found->second.Start)).Bind(4, seconds);
        heard.BindOrNull(5, event.Server);
        if (heard.Run() != SQLITE_DONE) return Failed("transmission");
        transmissions.erase(found);
        ++rows;
        break;
      }
    }
  }
  return true;
}

bool TKivoxHistoryStore::WriteAudit(const std::vector<TKivoxAuditRecord>& records,
                                    uint64_t& rows) {
  if (records.empty()) return true;
  TKivoxSqlStatement insert(db_,
                            "INSERT INTO admin_actions(time, action, admin_address, kind, "
                            "callsign, client_id, address, expiry) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& record : records) {
    insert.Bind(1, IsoTime(record.Time)).Bind(2, record.Action).Bind(3, record.AdminAddress);
    insert.Bind(4, int64_t{record.Kind}).Bind(5, record.Callsign);
    insert.Bind(6, int64_t{record.ClientID}).Bind(7, record.Address);
    insert.Bind(8, int64_t{record.Expiry});
    if (insert.Run() != SQLITE_DONE) return Failed("audit");
    ++rows;
  }
  return true;
}

bool TKivoxHistoryStore::WriteFailedLogins(const TKivoxFailedLogins& failed, uint64_t& rows) {
  if (failed.empty()) return true;
  // A minute summarised over several batches adds up in its one row.
  TKivoxSqlStatement upsert(db_,
                            "INSERT INTO failed_logins(minute, address, wrong_password, locked_out) "
                            "VALUES(?, ?, ?, ?) ON CONFLICT(minute, address) DO UPDATE SET "
                            "wrong_password = wrong_password + excluded.wrong_password, "
                            "locked_out = locked_out + excluded.locked_out");
  for (const auto& [key, count] : failed) {
    upsert.Bind(1, key.first).Bind(2, key.second);
    upsert.Bind(3, static_cast<int64_t>(count.WrongPassword));
    upsert.Bind(4, static_cast<int64_t>(count.LockedOut));
    if (upsert.Run() != SQLITE_DONE) return Failed("failed logins");
    ++rows;
  }
  return true;
}

bool TKivoxHistoryStore::Purge(const std::string& activityCutoff, const std::string& auditCutoff) {
  if (!Begin()) return false;
  TKivoxSqlStatement sessions(db_, "DELETE FROM sessions WHERE joined < ?");
  TKivoxSqlStatement transmissions(db_, "DELETE FROM transmissions WHERE start < ?");
  TKivoxSqlStatement audit(db_, "DELETE FROM admin_actions WHERE time < ?");
  TKivoxSqlStatement failed(db_, "DELETE FROM failed_logins WHERE minute < ?");
  if (sessions.Bind(1, activityCutoff).Run() != SQLITE_DONE ||
      transmissions.Bind(1, activityCutoff).Run() != SQLITE_DONE ||
      audit.Bind(1, auditCutoff).Run() != SQLITE_DONE ||
      failed.Bind(1, auditCutoff).Run() != SQLITE_DONE)
    return Failed("purge");
  return Commit();
}
