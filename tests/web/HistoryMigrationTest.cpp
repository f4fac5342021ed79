// A kivox.db kept from before linked servers: opened by today's history it
// gains the server columns without losing a row, and what linked servers
// did is stored under their names beside what happened here. Against real
// SQLite files, in process and through the daemon.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "history/KivoxHistory.h"
#include "history/KivoxHistoryStore.h"
#include "tests/web/DatabaseRows.h"
#include "tests/web/PlaneTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono;
using nlohmann::json;

// The tables exactly as the history made them before it knew of linked
// servers, with a row of every kind.
const char* const OldFile =
    "CREATE TABLE sessions (id INTEGER PRIMARY KEY, callsign TEXT NOT NULL,"
    "  location TEXT NOT NULL, client_version INTEGER NOT NULL, room TEXT NOT NULL,"
    "  joined TEXT NOT NULL, left TEXT);"
    "CREATE INDEX sessions_joined ON sessions(joined);"
    "CREATE INDEX sessions_callsign ON sessions(callsign);"
    "CREATE TABLE transmissions (id INTEGER PRIMARY KEY, callsign TEXT NOT NULL,"
    "  room TEXT NOT NULL, start TEXT NOT NULL, duration REAL NOT NULL);"
    "CREATE INDEX transmissions_start ON transmissions(start);"
    "CREATE INDEX transmissions_callsign ON transmissions(callsign);"
    "CREATE TABLE admin_actions (id INTEGER PRIMARY KEY, time TEXT NOT NULL,"
    "  action TEXT NOT NULL, admin_address TEXT NOT NULL, kind INTEGER NOT NULL,"
    "  callsign TEXT NOT NULL, client_id INTEGER NOT NULL, address TEXT NOT NULL,"
    "  expiry INTEGER NOT NULL);"
    "CREATE INDEX admin_actions_time ON admin_actions(time);"
    "CREATE TABLE failed_logins (minute TEXT NOT NULL, address TEXT NOT NULL,"
    "  wrong_password INTEGER NOT NULL, locked_out INTEGER NOT NULL,"
    "  PRIMARY KEY(minute, address));"
    "PRAGMA journal_mode=WAL;";

// Rows dated now, so that no purge takes them.
void WriteOldFile(const std::string& path) {
  // Five minutes back, so the rows are recent; the first 16 characters of the ISO time (date, hour
  // and minute) plus ":00.000Z" give the minute key of failed_logins.
  const std::string now = IsoTime(system_clock::now() - minutes(5));
  // G0OLD's session is closed and G0STAY's is still open (left NULL), so the migration is tried on
  // both kinds.
  const std::string rows =
      "INSERT INTO sessions VALUES(1, 'G0OLD', 'QTH G0OLD', 120, 'LOBBY', '" + now + "', '" + now +
      "');"
      "INSERT INTO sessions VALUES(2, 'G0STAY', 'QTH G0STAY', 120, '101', '" + now + "', NULL);"
      "INSERT INTO transmissions VALUES(1, 'G0OLD', 'LOBBY', '" + now + "', 2.5);"
      "INSERT INTO admin_actions VALUES(1, '" + now +
      "', 'login', '127.0.0.1', 0, '', 0, '', 0);"
      "INSERT INTO failed_logins VALUES('" + now.substr(0, 16) + ":00.000Z', '127.0.0.1', 3, 1);";
  sqlite3* db = nullptr;
  // An ASSERT in this void helper ends only the helper, not the calling test.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // The old schema, with its switch to WAL mode, and the rows run in one exec.
  const int done = sqlite3_exec(db, (std::string(OldFile) + rows).c_str(), nullptr, nullptr, &error);
  // The message is copied before sqlite3_free releases it.
  const std::string why = error ? error : "";
  sqlite3_free(error);
  // The database is closed before the result is asserted, so a failed exec does not leave it open.
  sqlite3_close(db);
  ASSERT_EQ(done, SQLITE_OK) << why;
}

TKivoxEvent Event(TKivoxEventKind kind, const std::string& callsign, const std::string& room,
                  system_clock::time_point time, const std::string& server = {}) {
  // Fields in aggregate order: kind, time, room, callsign, location "QTH " + callsign, version
  // 120, server. An empty server means this server.
  return {kind, time, room, callsign, "QTH " + callsign, 120, server};
}

std::vector<std::string> Columns(const std::string& path, const std::string& table) {
  return DatabaseRows(path, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

TEST(HistoryMigration, AnOldFileKeepsEveryRowAndGainsANullServerColumn) {
  TTempDir dir;
  const std::string path = dir.File("kivox.db");
  WriteOldFile(path);
  {
    // The inner scope destroys the store before the file is inspected.
    TKivoxHistoryStore store(path);
    ASSERT_EQ(store.Failure(), "");
  }
  EXPECT_EQ(Columns(path, "transmissions"),
            (std::vector<std::string>{"id", "callsign", "room", "start", "duration", "server"}));
  EXPECT_EQ(Columns(path, "sessions"),
            (std::vector<std::string>{"id", "callsign", "location", "client_version", "room",
                                      "joined", "left", "server"}));
  // server IS NULL yields 1, so the migrated row is marked as this server's.
  EXPECT_EQ(DatabaseRows(path, "SELECT id, callsign, room, duration, server IS NULL "
                               "FROM transmissions"),
            (std::vector<std::string>{"1|G0OLD|LOBBY|2.5|1"}));
  EXPECT_EQ(DatabaseRows(path, "SELECT id, callsign, left IS NULL, server IS NULL FROM sessions "
                               "ORDER BY id"),
            (std::vector<std::string>{"1|G0OLD|0|1", "2|G0STAY|1|1"}));
  EXPECT_EQ(DatabaseRows(path, "SELECT count(*) FROM admin_actions"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(DatabaseRows(path, "SELECT wrong_password, locked_out FROM failed_logins"),
            (std::vector<std::string>{"3|1"}));
  // user_version 1 marks the new layout; the untouched old file reads 0.
  EXPECT_EQ(DatabaseRows(path, "PRAGMA user_version"), (std::vector<std::string>{"1"}));

  // Opened again, nothing more is done to it.
  TKivoxHistoryStore again(path);
  ASSERT_EQ(again.Failure(), "");
  // Still six columns: the second open adds no column.
  EXPECT_EQ(Columns(path, "transmissions").size(), 6u);
  EXPECT_EQ(DatabaseRows(path, "SELECT count(*) FROM transmissions"),
            (std::vector<std::string>{"1"}));
}

TEST(HistoryMigration, ANewFileIsMadeWithTheServerColumnsAtOnce) {
  TTempDir dir;
  const std::string path = dir.File("kivox.db");
  TKivoxHistoryStore store(path);
  ASSERT_EQ(store.Failure(), "");
  EXPECT_EQ(Columns(path, "transmissions").back(), "server");
  EXPECT_EQ(Columns(path, "sessions").back(), "server");
  EXPECT_EQ(DatabaseRows(path, "PRAGMA user_version"), (std::vector<std::string>{"1"}));
}

// The history leaves a file it may not write exactly as it was; an old
// layout is no reason to touch it.
TEST(HistoryMigration, AReadOnlyOldFileIsLeftAsItWas) {
  TTempDir dir;
  const std::string path = dir.File("kivox.db");
  WriteOldFile(path);
  ::chmod(path.c_str(), 0444);
  TKivoxHistoryStore store(path);
  // The read-only file is reported as the reason the history fails.
  EXPECT_EQ(store.Failure(), "kivox.db is read-only");
  // Five columns and user_version 0: no migration was attempted.
  EXPECT_EQ(Columns(path, "transmissions").size(), 5u);
  EXPECT_EQ(DatabaseRows(path, "PRAGMA user_version"), (std::vector<std::string>{"0"}));
}

TEST(HistoryMigration, LinkedServersTransmissionsAndSessionsAreStoredUnderTheirNames) {
  TTempDir dir;
  const std::string path = dir.File("kivox.db");
  WriteOldFile(path);
  TKivoxHistoryStore store(path);
  ASSERT_EQ(store.Failure(), "");
  const auto t0 = system_clock::now();
  TKivoxHistoryBatch batch;
  batch.Events = {
      Event(TKivoxEventKind::Join, "G0HERE", "NET", t0),
      Event(TKivoxEventKind::Join, "G0AWAY", "NET", t0, "bravo.example"),
      Event(TKivoxEventKind::TxStart, "G0AWAY", "NET", t0 + seconds(1), "bravo.example"),
      Event(TKivoxEventKind::TxEnd, "G0AWAY", "NET", t0 + seconds(3), "bravo.example"),
      Event(TKivoxEventKind::TxStart, "G0HERE", "NET", t0 + seconds(4)),
      Event(TKivoxEventKind::TxEnd, "G0HERE", "NET", t0 + seconds(5)),
      Event(TKivoxEventKind::Leave, "G0AWAY", "NET", t0 + seconds(6), "bravo.example"),
  };
  uint64_t rows = 0;
  ASSERT_TRUE(store.Write(batch, rows)) << store.LastError();
  // Four new rows: two sessions from the joins and two transmissions from the start and end pairs.
  EXPECT_EQ(rows, 4u);
  // Durations come from the pairs: 1 s to 3 s gives 2.0 for G0AWAY, and 4 s to 5 s gives 1.0 for
  // G0HERE.
  EXPECT_EQ(DatabaseRows(path, "SELECT callsign, duration, ifnull(server, 'NULL') "
                               "FROM transmissions ORDER BY id"),
            (std::vector<std::string>{"G0OLD|2.5|NULL", "G0AWAY|2.0|bravo.example",
                                      "G0HERE|1.0|NULL"}));
  // id > 2 skips the old file's two sessions; G0HERE had no leave and stays open, and G0AWAY is
  // closed by its own server's leave.
  EXPECT_EQ(DatabaseRows(path, "SELECT callsign, ifnull(server, 'NULL'), left IS NULL "
                               "FROM sessions WHERE id > 2 ORDER BY id"),
            (std::vector<std::string>{"G0HERE|NULL|1", "G0AWAY|bravo.example|0"}));
}

// A transmission is a call sign on a server: the end of one heard over the
// link never ends ours, nor does a leave reported by a linked server end a
// stay here.
TEST(HistoryMigration, ALinkedServersEndsNeverCloseThisServersRowsOfTheSameCallsign) {
  TTempDir dir;
  const std::string path = dir.File("kivox.db");
  TKivoxHistoryStore store(path);
  ASSERT_EQ(store.Failure(), "");
  const auto t0 = system_clock::now();
  TKivoxHistoryBatch batch;
  batch.Events = {
      Event(TKivoxEventKind::Join, "G0SAME", "NET", t0),
      Event(TKivoxEventKind::TxStart, "G0SAME", "NET", t0),
      Event(TKivoxEventKind::TxEnd, "G0SAME", "NET", t0 + seconds(1), "bravo.example"),
      Event(TKivoxEventKind::Leave, "G0SAME", "NET", t0 + seconds(1), "bravo.example"),
  };
  uint64_t rows = 0;
  ASSERT_TRUE(store.Write(batch, rows)) << store.LastError();
  // The linked server's end did not close this server's open transmission, so no row exists yet.
  EXPECT_EQ(DatabaseRows(path, "SELECT count(*) FROM transmissions"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(DatabaseRows(path, "SELECT left IS NULL FROM sessions"),
            (std::vector<std::string>{"1"}));
  // The transmission started here is still remembered as open.
  EXPECT_EQ(store.OpenTransmissions(), 1u);

  TKivoxHistoryBatch end;
  end.Events = {Event(TKivoxEventKind::TxEnd, "G0SAME", "NET", t0 + seconds(2)),
                Event(TKivoxEventKind::Leave, "G0SAME", "NET", t0 + seconds(3))};
  ASSERT_TRUE(store.Write(end, rows)) << store.LastError();
  // The local end closes it: t0 to t0 + 2 s gives 2.0, with no server.
  EXPECT_EQ(DatabaseRows(path, "SELECT duration, server IS NULL FROM transmissions"),
            (std::vector<std::string>{"2.0|1"}));
  EXPECT_EQ(DatabaseRows(path, "SELECT left IS NULL FROM sessions"),
            (std::vector<std::string>{"0"}));
}

// The daemon started beside an old file lists its rows, marked as this
// server's own, and records new ones in the same file.
TEST(HistoryMigration, TheDaemonListsAnOldFilesRowsInLastHeardWithNoServer) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  // Written before Start, so the daemon migrates the old file at its first open.
  WriteOldFile(daemon.Path("kivox.db"));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TestClient alpha, bravo;
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));
  ASSERT_TRUE(Admit(bravo, daemon.Port(), "G0BBB", "101", 2));
  alpha.SendAudio(TestClient::AudioPayload(1));
  ASSERT_TRUE(bravo.NextOfType(MT_AUDIO));
  alpha.SendByte(MT_ENDTX);
  json heard;
  ASSERT_TRUE(Eventually([&] {
    heard = json::parse(HttpGet(http, "/api/v1/lastheard").Body, nullptr, false);
    // Two entries: G0AAA's new transmission and G0OLD's from the old file.
    return heard.is_object() && heard["lastheard"].size() == 2;
  })) << heard.dump();
  // The newest comes first.
  EXPECT_EQ(heard["lastheard"][0]["callsign"], "G0AAA");
  EXPECT_TRUE(heard["lastheard"][0]["server"].is_null()) << heard.dump();
  EXPECT_EQ(heard["lastheard"][1]["callsign"], "G0OLD");
  EXPECT_EQ(heard["lastheard"][1]["duration_seconds"], 2.5);
  EXPECT_TRUE(heard["lastheard"][1]["server"].is_null()) << heard.dump();
  // Four sessions: the old file's two plus alpha and bravo.
  EXPECT_EQ(Rows(daemon, "SELECT count(*) FROM sessions"), (std::vector<std::string>{"4"}));
}

}  // namespace
