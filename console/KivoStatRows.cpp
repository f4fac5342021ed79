/*
 * Turns admin list entries into fixed-width display rows, keeps those rows sorted with no
 * duplicates ignoring case, and sums each cycle's traffic and ping for the totals lines.
 */
#include "console/KivoStatRows.h"

#include <algorithm>
#include <cstdio>

#include "protocol/KivoxIO.h"

namespace {

std::string PadRight(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

std::string FormatRow(const TAdminUser& user) {
  const std::string ping = user.PingMs == 0 ? "???" : std::to_string(user.PingMs) + "ms";
  const std::string transmit = user.Transmitting != 0 ? "Tx" : "";
  // The room comes first, padded to RoomColumnWidth, so DrawRows can compare the first
  // RoomColumnWidth characters of neighbouring rows to print each room's name once.
  return PadRight(user.RoomName, RoomColumnWidth) + ' ' + PadRight(user.Callsign, 10) + " P=" +
         PadRight(ping, 7) + ' ' + PadRight(transmit, 4) + " Rx=" +
         PadRight(std::to_string(user.BytesOut), 8) + " Tx=" + PadRight(std::to_string(user.BytesIn), 8);
}

std::string FormatGeneral(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15G", value);
  return text;
}

void TRowList::Add(const std::string& row) {
  const auto position = std::lower_bound(
      rows_.begin(), rows_.end(), row,
      [](const std::string& a, const std::string& b) { return CompareIgnoringCase(a, b) < 0; });
  // lower_bound returns the first row not less than this one, so a row equal to it ignoring case
  // can only sit at that position; adding "LOBBY x" when "lobby x" is present is skipped.
  if (position != rows_.end() && CompareIgnoringCase(*position, row) == 0) return;
  rows_.insert(position, row);
}

void TCycleTotals::Add(const TAdminUser& user) {
  // Both counters are converted to double before the addition, so two large uint32 values cannot
  // wrap when summed.
  Traffic += static_cast<double>(user.BytesIn) + static_cast<double>(user.BytesOut);
  Downstream += user.BytesIn;
  Upstream += user.BytesOut;
  PingSum += user.PingMs;
  ++Users;
}

int64_t TCycleTotals::AveragePing() const { return Users == 0 ? 0 : PingSum / Users; }
