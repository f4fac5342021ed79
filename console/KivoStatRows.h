#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One entry of the server's admin user list, as far as the console shows it.
struct TAdminUser {
  std::string Callsign;
  std::string RoomName;
  uint8_t Transmitting = 0;
  int32_t PingMs = 0;
  uint32_t BytesOut = 0;
  uint32_t BytesIn = 0;
};

// Characters at the start of a row that hold the room column.
constexpr size_t RoomColumnWidth = 10;

// Any thread (pure). The display row of a user: room, call sign, ping ("???"
// before the first ping answer), "Tx" while transmitting, the counters.
std::string FormatRow(const TAdminUser& user);

// Any thread (pure). A number in general format with 15 significant digits:
// no trailing zeros, no decimal point for whole numbers.
std::string FormatGeneral(double value);

// Display rows kept in order of their text ignoring letter case; a row equal
// to one already present (ignoring case) is not added again.
class TRowList {
 public:
  // Owner thread. Inserts the row at its place unless an equal one is there.
  void Add(const std::string& row);
  // Owner thread.
  void Clear() { rows_.clear(); }
  // Owner thread. The rows in display order.
  const std::vector<std::string>& Rows() const { return rows_; }

 private:
  std::vector<std::string> rows_;
};

// The sums of one display cycle.
struct TCycleTotals {
  double Traffic = 0;
  double Downstream = 0;
  double Upstream = 0;
  int64_t PingSum = 0;
  int32_t Users = 0;

  // Owner thread. Counts the user and adds its traffic and ping.
  void Add(const TAdminUser& user);
  // Owner thread. The average ping cut to a whole number; 0 without users.
  int64_t AveragePing() const;
};
