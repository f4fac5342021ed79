#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/console/KivostatPane.h"

namespace {

// Where the screen holds the totals and the exit hint below n user rows.
struct TBottomRows {
  size_t Traffic;
  size_t Ping;
  size_t Hint;
};
TBottomRows BottomRowsAfter(size_t userRows) { return {5 + userRows, 7 + userRows, 9 + userRows}; }

class KivostatLayout : public KivostatTest {
 protected:
  // kivostat on a terminal of this size, once it shows the list of users.
  std::unique_ptr<KivostatPane> ShowUsers(int users, int columns, int rows) {
    StartDaemon();
    JoinNumberedUsers(users);
    WriteConf(daemon_.Port(), KivostatPassword);
    auto pane = std::make_unique<KivostatPane>(dir_, columns, rows);
    EXPECT_TRUE(pane->WaitFor("Average Client Ping Time")) << pane->Capture();
    return pane;
  }
  // count users, alternately in LOBBY and 101, call signs U00, U01, ...
  void JoinNumberedUsers(int count) {
    for (int i = 0; i < count; ++i) {
      JoinUser("U" + std::string(i < 10 ? "0" : "") + std::to_string(i),
               i % 2 == 0 ? "LOBBY" : "101");
      if (HasFatalFailure()) return;
    }
  }
};

// Curses reports a resize as a key, and the program used to take it for the
// operator's key and end after the next list. Two lists after two resizes
// prove that it goes on: the program looks for a key after each list.
TEST_F(KivostatLayout, ResizeRedrawsTheScreenInsteadOfEndingTheProgram_Slow) {
  const std::unique_ptr<KivostatPane> shown = ShowUsers(4, 100, 30);
  ASSERT_FALSE(HasFailure());
  const KivostatPane& pane = *shown;
  pane.Resize(90, 26);
  pane.Resize(80, 24);
  ASSERT_TRUE(pane.WaitFor(KivostatBanner)) << pane.Capture();

  for (const char* callsign : {"LATE1", "LATE2"}) {
    JoinUser(callsign, "LOBBY");
    ASSERT_TRUE(pane.WaitFor(callsign, 20000)) << pane.Capture();
    EXPECT_EQ(pane.ExitStatus(), -1) << pane.Capture();
  }
  const std::vector<std::string> rows = pane.Rows();
  ASSERT_EQ(rows.size(), 24u) << pane.Capture();
  EXPECT_EQ(rows[1], KivostatBanner);
  EXPECT_EQ(rows[3], KivostatHeader);
  EXPECT_NE(pane.Capture().find("Hit \"X\" to exit"), std::string::npos) << pane.Capture();

  pane.Press("q");
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=", 20000)) << pane.Capture();
  EXPECT_EQ(pane.ExitStatus(), 0);
  EXPECT_NE(pane.Capture().find("TERMINAL-RESTORED"), std::string::npos) << pane.Capture();
}

// A resize is drawn at once, not at the next list: a screen made shorter
// than the list shows the cut list with its totals before the server sends
// again.
TEST_F(KivostatLayout, ResizeIsDrawnBeforeTheNextList) {
  const std::unique_ptr<KivostatPane> shown = ShowUsers(14, 80, 30);
  ASSERT_FALSE(HasFailure());
  const KivostatPane& pane = *shown;
  pane.Resize(80, 20);
  ASSERT_TRUE(pane.WaitFor("... 6 more rows not shown", 3000)) << pane.Capture();
  EXPECT_EQ(pane.Rows()[18], "Hit \"X\" to exit") << pane.Capture();
}

TEST_F(KivostatLayout, ListLongerThanTheScreenIsCutAndKeepsTotalsAndExitHint) {
  const std::unique_ptr<KivostatPane> shown = ShowUsers(40, 80, 24);
  ASSERT_FALSE(HasFailure());
  const KivostatPane& pane = *shown;
  const std::vector<std::string> rows = pane.Rows();
  ASSERT_EQ(rows.size(), 24u) << pane.Capture();
  EXPECT_EQ(rows[1], KivostatBanner);
  EXPECT_EQ(rows[3], KivostatHeader);
  // 24 rows: 4 above the list, 7 below it, 12 users and the count of the
  // other 28.
  const std::regex userRow("^(101|LOBBY| {3,5})\\s+U\\d\\d\\s+P=\\?\\?\\?\\s+Rx=\\d+\\s+Tx=\\d+$");
  for (size_t i = 4; i < 16; ++i) EXPECT_TRUE(std::regex_match(rows[i], userRow)) << rows[i];
  EXPECT_EQ(rows[16], "... 28 more rows not shown");
  const TBottomRows bottom = BottomRowsAfter(13);
  EXPECT_EQ(rows[bottom.Traffic].rfind("Current used traffic : ", 0), 0u) << pane.Capture();
  EXPECT_EQ(rows[bottom.Ping], "Average Client Ping Time : 0ms") << pane.Capture();
  EXPECT_EQ(rows[bottom.Hint], "Hit \"X\" to exit") << pane.Capture();
  EXPECT_EQ(rows[23], "");
}

// Rows are about 60 characters wide; at 50 columns each is cut at the edge
// and the next one starts on its own row, so the layout stays as it is.
TEST_F(KivostatLayout, NarrowTerminalCutsLinesInsteadOfWrappingThem) {
  const std::unique_ptr<KivostatPane> shown = ShowUsers(4, 50, 24);
  ASSERT_FALSE(HasFailure());
  const KivostatPane& pane = *shown;
  const std::vector<std::string> rows = pane.Rows(false);
  ASSERT_GE(rows.size(), 14u) << pane.Capture(false, false);
  for (const std::string& row : rows) EXPECT_LE(row.size(), 50u) << row;
  EXPECT_EQ(rows[1], KivostatBanner);
  EXPECT_EQ(rows[3], KivostatHeader.substr(0, 50));
  const std::vector<std::string> starts = {
      "101        U01        P=???          Rx=", "           U03        P=???          Rx=",
      "LOBBY      U00        P=???          Rx=", "           U02        P=???          Rx="};
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(rows[4 + i].rfind(starts[i], 0), 0u) << rows[4 + i];
  }
  const TBottomRows bottom = BottomRowsAfter(4);
  EXPECT_EQ(rows[bottom.Ping], "Average Client Ping Time : 0ms") << pane.Capture(false, false);
  EXPECT_EQ(rows[bottom.Hint], "Hit \"X\" to exit") << pane.Capture(false, false);
}

}  // namespace
