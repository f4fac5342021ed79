#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>

// A prepared statement that finalises itself. The thread of its connection
// only.
class TKivoxSqlStatement {
 public:
  TKivoxSqlStatement(sqlite3* db, const char* sql) {
    sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
  }
  ~TKivoxSqlStatement() { sqlite3_finalize(statement_); }
  TKivoxSqlStatement(const TKivoxSqlStatement&) = delete;
  TKivoxSqlStatement& operator=(const TKivoxSqlStatement&) = delete;
  bool Valid() const { return statement_ != nullptr; }
  TKivoxSqlStatement& Bind(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  // An empty text is bound as NULL: for the columns where "none" is the
  // usual case and must read as such in an operator's query.
  TKivoxSqlStatement& BindOrNull(int index, const std::string& text) {
    if (text.empty()) {
      sqlite3_bind_null(statement_, index);
      return *this;
    }
    return Bind(index, text);
  }
  TKivoxSqlStatement& Bind(int index, int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  TKivoxSqlStatement& Bind(int index, double value) {
    sqlite3_bind_double(statement_, index, value);
    return *this;
  }
  int Step() { return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }
  // Steps once and makes the statement ready for the next bindings.
  int Run() {
    if (!statement_) return SQLITE_MISUSE;
    const int result = sqlite3_step(statement_);
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return result;
  }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    return text ? reinterpret_cast<const char*>(text) : "";
  }
  int64_t Integer(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
};
