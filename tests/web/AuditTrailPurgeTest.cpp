/*
 * Writes three audit records aged 0, 7 and 40 days through TKivoxHistory, reopens the database so
 * its start-up purge runs, and counts rows straight from SQLite to see which record went.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "history/KivoxHistory.h"

namespace {

using namespace std::chrono;

// Returns -1 when the database won't open, the statement fails or yields no row, so a failed read
// never matches an expected count.
int64_t CountRows(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
      count = sqlite3_column_int64(query, 0);
    sqlite3_finalize(query);
  }
  // Outside the if: SQLite may hand back a connection even when opening fails, and closing a null
  // one is harmless.
  sqlite3_close(db);
  return count;
}

// The audit trail is kept AuditDays, not HistoryDays: a week-old action
// outlives the activity history's three days, one older than the audit
// time goes at the next purge.
TEST(AuditTrail, ActionsAreKeptAuditDaysAndPurgedWithTheHistory) {
  char pattern[] = "/tmp/kivox-audit-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/kivox.db";
  TKivoxEventFeed feed;
  const auto ignore = [](const std::string&) {};
  {
    // Scoped so the history is closed before the file is read directly.
    TKivoxHistory history(path, 3, feed, ignore, 30);
    ASSERT_TRUE(history.Available());
    for (const int days : {0, 7, 40}) {
      TKivoxAuditRecord record;
      // The days 0, 7 and 40 put the records 0, 168 and 960 hours back.
      record.Time = system_clock::now() - hours(24) * days;
      record.Action = AuditRestrictionAdded;
      record.AdminAddress = "127.0.0.1";
      // Callsigns D0, D7 and D40 tell which record the purge took.
      record.Callsign = "D" + std::to_string(days);
      history.RecordAdminAction(record);
    }
  }
  EXPECT_EQ(CountRows(path, "SELECT count(*) FROM admin_actions"), 3);
  { TKivoxHistory reopened(path, 3, feed, ignore, 30); }  // purges at start
  EXPECT_EQ(CountRows(path, "SELECT count(*) FROM admin_actions"), 2);
  // D40 alone is past 30 days; D7 stays although it is older than 3.
  EXPECT_EQ(CountRows(path, "SELECT count(*) FROM admin_actions WHERE callsign = 'D40'"), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
