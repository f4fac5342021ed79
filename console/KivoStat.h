#pragma once
#include <string>

#include "console/KivoStatRows.h"
#include "console/KivoStatSettings.h"
#include "net/IdTCPClient.h"

constexpr int32_t KivoStatVersion = 120;
// The client ID whose wire bytes are CC DC B2 CC.
constexpr int32_t KivoStatClientID = static_cast<int32_t>(0xCCB2DCCCu);
constexpr int32_t KivoStatReadTimeoutMs = 12000;
constexpr const char* KivoStatBanner = "Kivox SystemList v 1.0 by Tolmar";

// Reader thread of the connection. One entry of the admin user list
// (MT_ADMINLIST); connection and decoding errors propagate.
TAdminUser ReadAdminUser(TIdTCPConnection& connection);

// The status console: logs in to a server as administrator and redraws the
// user list each time the server sends it, until a key is pressed.
class TKivoStat {
 public:
  // Main thread. Runs the whole program; answers the exit status.
  int Run();

 private:
  // Asks on the terminal and saves the answers; false, after saying why,
  // when there is no terminal or the input ended.
  bool AskForSettings();
  bool Connect();
  void DrawOpeningScreen();
  void DrawOpeningLines();
  void Login();
  // Answers false when the connection was lost and the program must end.
  bool RunCycle();
  // Returns when the next list begins to arrive, drawing the screen again
  // after each resize meanwhile; EIdReadTimeout after the read time limit.
  void WaitForList();
  void ReadAndDrawList();
  // Draws the opening lines and the last list again on a blank screen.
  void Redraw();
  void DrawList();
  void DrawRows();
  void DrawTotals();
  int Fail(const std::string& message);

  TKivoStatSettings settings_;
  TIdTCPClient client_;
  TRowList rows_;
  TCycleTotals totals_;
  bool listReceived_ = false;
  bool listDrawn_ = false;
};
