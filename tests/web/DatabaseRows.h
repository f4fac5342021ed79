#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tests/support/DaemonProcess.h"

// The rows of a query on an SQLite file, read-only, columns joined by "|";
// none when the file or the query cannot be had. Waits up to 2 s for a
// writer holding the file.
inline std::vector<std::string> DatabaseRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK) {
      while (sqlite3_step(query) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(query); ++c) {
          const auto* text = sqlite3_column_text(query, c);
          row += (c ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return rows;
}

// The same on a daemon's kivox.db.
inline std::vector<std::string> Rows(const DaemonProcess& daemon, const std::string& sql) {
  return DatabaseRows(daemon.Path("kivox.db"), sql);
}
