#include "console/KivoStat.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "console/KivoConsoleFunctions.h"
#include "console/LinCRT.h"
#include "console/TerminalEcho.h"
#include "net/IdException.h"
#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"

namespace {

constexpr int ConnectChecks = 9;
constexpr std::chrono::milliseconds ConnectCheckPause{200};
constexpr double TrafficDivisor = 1000;
// While it waits for the next list the program looks for a resize this
// often, so that a resized screen is drawn again at once rather than at the
// next list, up to 7 seconds later.
constexpr int ResizeCheckMs = 100;
// Rows of the screen that are not user rows: four above (banner, header),
// seven below (totals and exit hint).
constexpr int RowsAboveList = 4;
constexpr int RowsBelowList = 7;

constexpr uint8_t Black = 0;
constexpr uint8_t Green = 2;
constexpr uint8_t White = 7;
constexpr uint8_t BrightWhite = 15;

void SetColours(uint8_t foreground, uint8_t background) {
  SetTextColor(foreground);
  SetTextBackground(background);
}

// A socket error's text is "Socket Error # n", a line end, then the
// system's own description: only the description is worth showing.
std::string SystemReason(const std::string& text) {
  const size_t lineEnd = text.find_last_of("\r\n");
  return lineEnd == std::string::npos ? text : text.substr(lineEnd + 1);
}

void WriteHitToExit() { std::cout << "Hit \"X\" to exit" << std::endl; }

}  // namespace

TAdminUser ReadAdminUser(TIdTCPConnection& connection) {
  TAdminUser user;
  user.Callsign = ReadWireString(connection);
  user.RoomName = ReadWireString(connection);
  user.Transmitting = ReadWireByte(connection);
  ReadWireInt32(connection);  // client version
  ReadWireInt32(connection);  // reserved
  ReadWireInt32(connection);  // reserved
  user.PingMs = ReadWireInt32(connection);
  user.BytesOut = static_cast<uint32_t>(ReadWireInt32(connection));
  user.BytesIn = static_cast<uint32_t>(ReadWireInt32(connection));
  return user;
}

int TKivoStat::Run() {
  if (!LoadSettings(KivoStatSettingsFile, settings_) && !AskForSettings()) return 1;
  try {
    if (!Connect()) return 1;
    DrawOpeningScreen();
  } catch (const EKivoStatPortError& error) {
    return Fail(error.what());
  }
  try {
    Login();
  } catch (const std::exception& error) {
    return Fail(std::string("Login to Kivox failed: ") + error.what());
  }
  for (;;) {
    if (!RunCycle()) return 1;
    if (KeyWaiting()) break;
  }
  client_.Disconnect();
  return 0;
}

bool TKivoStat::AskForSettings() {
  // Without a terminal nobody can answer: answers read from a file or a pipe
  // (often empty) would be saved, and every later run would fail on them.
  if (!::isatty(STDIN_FILENO)) {
    std::cerr << "kivostat: " << KivoStatSettingsFile
              << " must hold three lines (server, port and password), and there is no terminal to "
                 "ask for them on"
              << std::endl;
    return false;
  }
  TTerminalEcho echo(STDIN_FILENO);
  const std::optional<TKivoStatSettings> answers =
      PromptSettings(std::cin, std::cout, [&echo](bool on) { echo.Set(on); });
  if (!answers) {
    std::cerr << "kivostat: the input ended before the settings were complete; "
              << KivoStatSettingsFile << " was not written" << std::endl;
    return false;
  }
  settings_ = *answers;
  if (!SaveSettings(KivoStatSettingsFile, settings_)) {
    std::cerr << "Could not write " << KivoStatSettingsFile << std::endl;
  }
  return true;
}

int TKivoStat::Fail(const std::string& message) {
  RestoreTerminal();
  client_.Disconnect();
  std::cerr << message << std::endl;
  return 1;
}

bool TKivoStat::Connect() {
  client_.ReadTimeout = KivoStatReadTimeoutMs;
  client_.Host = settings_.ServerDomain;
  client_.Port = ParsePort(settings_.Port);
  std::string reason = "the connection closed at once";
  try {
    client_.Connect();
  } catch (const std::exception& error) {
    std::cout << "Couldn't connect to socket" << std::endl;
    reason = SystemReason(error.what());
  }
  for (int pauses = 0; !client_.IsConnected();) {
    std::this_thread::sleep_for(ConnectCheckPause);
    if (++pauses == ConnectChecks) {
      std::cout << "Failed to connect to Kivox" << std::endl << std::endl;
      // The two lines above never say where or why; this one does.
      // A name may stand for several addresses, each tried in turn: say which.
      std::string tried;
      const auto& addresses = client_.TriedAddresses();
      if (!(addresses.size() == 1 && addresses[0] == client_.Host)) {
        for (const auto& address : addresses) tried += (tried.empty() ? " (tried " : ", ") + address;
        if (!tried.empty()) tried += ")";
      }
      std::cerr << "kivostat: cannot connect to " << client_.Host << " port " << client_.Port
                << tried << ": " << reason << std::endl;
      return false;
    }
  }
  return true;
}

void TKivoStat::DrawOpeningScreen() {
  InitScreen();
  DrawOpeningLines();
}

void TKivoStat::DrawOpeningLines() {
  std::cout << std::endl;
  std::cout << KivoStatBanner << std::endl;
  std::cout << std::endl;
  WriteHitToExit();
  std::cout << std::endl;
  SetColours(Black, White);
  // The carriage return takes the cursor back to the row's start, so the
  // line end clears the text again and leaves an empty bar.
  std::cout << "ROOM       CALLSIGN   PING           Out         In\r" << std::endl;
  SetColours(White, Black);
}

void TKivoStat::Login() {
  std::string version;
  AppendByte(version, MT_VERSION);
  AppendInt32(version, KivoStatVersion);
  WriteMessage(client_, version);
  ReadWireByte(client_);
  ReadWireInt32(client_);

  std::string login;
  AppendByte(login, MT_LOGIN);
  AppendInt32(login, KivoStatVersion);
  AppendInt32(login, KivoStatClientID);
  WriteMessage(client_, login);
  std::cout << std::endl;
  ReadWireByte(client_);
  const int32_t roomCount = ReadWireInt32(client_);
  for (int32_t i = 0; i < roomCount; ++i) ReadWireString(client_);

  std::string adminRequest;
  AppendByte(adminRequest, MT_ADMINREQUEST);
  AppendWireString(adminRequest, settings_.Password);
  WriteMessage(client_, adminRequest);
}

bool TKivoStat::RunCycle() {
  MoveCursor(1, 3);
  try {
    totals_ = {};
    WaitForList();
    ReadAndDrawList();
  } catch (const std::exception& error) {
    // A read time-out or a garbled list leaves the connection up: the next
    // list may well come. A closed connection never recovers, so say why
    // and stop instead of redrawing empty lists without pause.
    const bool timedOut = dynamic_cast<const EIdReadTimeout*>(&error) != nullptr;
    const bool garbled = dynamic_cast<const EKivoxDecodeError*>(&error) != nullptr;
    if (!client_.IsConnected() || !(timedOut || garbled)) {
      if (!listReceived_) {
        Fail(std::string("Kivox closed the connection after the admin request: "
                         "the password was refused (") + error.what() + ")");
      } else {
        Fail(std::string("Lost the connection to Kivox: ") + error.what());
      }
      return false;
    }
    InitScreen();
  }
  DrawTotals();
  SetTextColor(White);
  MoveCursor(1, 5);
  // A resize while the list was drawn: draw it again at the new size.
  if (TakeResize()) Redraw();
  return true;
}

void TKivoStat::WaitForList() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(KivoStatReadTimeoutMs);
  while (!client_.InputPending()) {
    if (TakeResize()) {
      Redraw();
      MoveCursor(1, 3);
    }
    if (Clock::now() >= deadline) throw EIdReadTimeout();
    // A pause that the resize signal cuts short.
    ::poll(nullptr, 0, ResizeCheckMs);
  }
}

void TKivoStat::Redraw() {
  ClearScreen();
  DrawOpeningLines();
  if (listDrawn_) {
    MoveCursor(1, 3);
    DrawList();
    DrawTotals();
  }
  SetTextColor(White);
  MoveCursor(1, 5);
}

void TKivoStat::ReadAndDrawList() {
  ReadWireByte(client_);
  const int32_t count = ReadWireInt32(client_);
  listReceived_ = true;
  rows_.Clear();
  for (int32_t i = 0; i < count; ++i) {
    const TAdminUser user = ReadAdminUser(client_);
    totals_.Add(user);
    rows_.Add(FormatRow(user));
  }
  DrawList();
  listDrawn_ = true;
}

void TKivoStat::DrawList() {
  std::cout << std::endl;
  SetColours(Black, White);
  // The zero byte ends the statement, so its line end is not drawn; the
  // empty line that follows fills the rest of the row with the bar colour.
  std::cout << "ROOM       CALLSIGN   PING           Out         In       " << '\0' << std::endl;
  std::cout << std::endl;
  SetColours(White, Black);
  DrawRows();
}

void TKivoStat::DrawRows() {
  const std::vector<std::string>& rows = rows_.Rows();
  // A list longer than the screen would push the totals and the exit hint
  // off it; the rows that do not fit are counted on one line instead.
  const size_t space =
      static_cast<size_t>(std::max(0, ScreenRows() - RowsAboveList - RowsBelowList));
  const size_t shown = rows.size() <= space ? rows.size() : (space > 0 ? space - 1 : 0);
  for (size_t i = 0; i < shown; ++i) {
    const std::string& row = rows[i];
    const std::string room = row.substr(0, RoomColumnWidth);
    const std::string rest = row.substr(RoomColumnWidth);
    if (i > 0 && rows[i - 1].compare(0, RoomColumnWidth, room) == 0) {
      std::cout << std::string(RoomColumnWidth, ' ') << rest << std::endl;
      continue;
    }
    SetTextColor(Green);
    std::cout << room;
    SetTextColor(White);
    std::cout << rest << std::endl;
  }
  if (shown < rows.size()) {
    std::cout << "... " << rows.size() - shown << " more rows not shown" << std::endl;
  }
}

void TKivoStat::DrawTotals() {
  std::cout << std::endl;
  std::cout << "Current used traffic : ";
  SetTextColor(BrightWhite);
  std::cout << FormatGeneral(totals_.Traffic / TrafficDivisor);
  SetTextColor(White);
  std::cout << " k/bits" << std::endl;
  std::cout << "Downstream : ";
  SetTextColor(BrightWhite);
  std::cout << FormatGeneral(totals_.Downstream / TrafficDivisor);
  SetTextColor(White);
  std::cout << " k/bits     Upstream : ";
  SetTextColor(BrightWhite);
  std::cout << FormatGeneral(totals_.Upstream / TrafficDivisor);
  SetTextColor(White);
  std::cout << " k/bits" << std::endl;
  std::cout << "Average Client Ping Time : ";
  SetTextColor(BrightWhite);
  std::cout << totals_.AveragePing() << "ms" << std::endl;
  std::cout << std::endl;
  WriteHitToExit();
  std::cout << std::endl;
}
