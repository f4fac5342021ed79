/*
 * Tests the formatting and collecting of user rows for the statistics screen. FormatRow pads room,
 * call sign, ping and the two counters to fixed columns, FormatGeneral prints doubles in a %g-like
 * form, TRowList keeps rows sorted and unique, and TCycleTotals sums one cycle's users.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/KivoStatRows.h"

namespace {

struct RowCase {
  TAdminUser User;
  std::string Expected;
};

TEST(KivoStatRows, RowIsPaddedToItsColumnsAndNeverCut) {
  const std::vector<RowCase> cases = {
      {{"G4ABC", "LOBBY", 0, 0, 0, 0},
       "LOBBY      G4ABC      P=???          Rx=0        Tx=0       "},
      {{"M0XYZ", "101", 1, 42, 1234, 56789},
       "101        M0XYZ      P=42ms    Tx   Rx=1234     Tx=56789   "},
      {{"VERYLONGCALL", "AVERYLONGROOM", 0, 1234567, 123456789, 4294967295u},
       "AVERYLONGROOM VERYLONGCALL P=1234567ms      Rx=123456789 Tx=4294967295"},
  };
  for (const RowCase& c : cases) EXPECT_EQ(FormatRow(c.User), c.Expected);
}

TEST(KivoStatRows, GeneralFormatDropsTrailingZerosAndKeepsFifteenDigits) {
  // The last case is 2^33 - 2 divided by 1000, which still fits the fifteen significant digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {1.0, "1"},
      {199.0 / 1000, "0.199"},
      {1234500.0 / 1000, "1234.5"},
      {2000000.0 / 1000, "2000"},
      {1.0 / 3, "0.333333333333333"},
      {8589934590.0 / 1000, "8589934.59"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(FormatGeneral(value), expected) << value;
}

TEST(KivoStatRows, RowsAreSortedIgnoringCaseWithDuplicatesDropped) {
  TRowList rows;
  // "a 1" and "A 1" are equal when case is ignored, so only the first one added stays; "B 1" comes
  // before "b 2" because comparing ignores case.
  for (const char* row : {"b 2", "A 1", "c 3", "a 1", "B 1", "a 0"}) rows.Add(row);
  EXPECT_EQ(rows.Rows(), (std::vector<std::string>{"a 0", "A 1", "B 1", "b 2", "c 3"}));
  rows.Clear();
  EXPECT_TRUE(rows.Rows().empty());
}

TEST(KivoStatRows, UsersOfOneRoomAreOrderedByCallSign) {
  TRowList rows;
  rows.Add(FormatRow({"zz1", "LOBBY", 0, 0, 0, 0}));
  rows.Add(FormatRow({"G4ABC", "101", 0, 0, 0, 0}));
  rows.Add(FormatRow({"aa9", "LOBBY", 0, 0, 0, 0}));
  ASSERT_EQ(rows.Rows().size(), 3u);
  // The call sign starts at column 11, after the room's padded column; "101" sorts before "LOBBY",
  // and aa9 before zz1 inside LOBBY.
  EXPECT_EQ(rows.Rows()[0].substr(11, 5), "G4ABC");
  EXPECT_EQ(rows.Rows()[1].substr(11, 3), "aa9");
  EXPECT_EQ(rows.Rows()[2].substr(11, 3), "zz1");
}

TEST(KivoStatRows, TotalsSumTrafficAndAverageThePingCutToWhole) {
  TCycleTotals totals;
  // With no users the average is 0 rather than a division by zero.
  EXPECT_EQ(totals.AveragePing(), 0);
  totals.Add({"A", "R", 0, 10, 100, 1000});
  totals.Add({"B", "R", 0, 0, 4294967295u, 1});
  totals.Add({"C", "R", 0, 25, 0, 0});
  EXPECT_EQ(totals.Users, 3);
  // The zero ping is counted: (10 + 0 + 25) / 3 is 11.67, cut to 11.
  EXPECT_EQ(totals.AveragePing(), 11);
  EXPECT_DOUBLE_EQ(totals.Downstream, 1001);
  // The sums are doubles, so 4294967295 + 100 goes past the 32-bit range without wrapping.
  EXPECT_DOUBLE_EQ(totals.Upstream, 4294967395.0);
  EXPECT_DOUBLE_EQ(totals.Traffic, 4294968396.0);
}

}  // namespace
