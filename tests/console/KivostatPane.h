#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

// Runs a shell command and answers its standard output.
std::string RunCommand(const std::string& command);

// The rows of a captured screen, trailing spaces removed.
std::vector<std::string> SplitRows(const std::string& text);

// kivostat in a tmux pane of its own size, on a tmux server of its own.
// A wrapper script records whether the terminal modes came back unchanged
// and the exit status, then keeps the pane open for reading.
class KivostatPane {
 public:
  explicit KivostatPane(const std::string& dir, int columns = 100, int rows = 30);
  ~KivostatPane();
  KivostatPane(const KivostatPane&) = delete;
  KivostatPane& operator=(const KivostatPane&) = delete;

  // The pane's text; joined: wrapped lines joined; escapes: with colours.
  std::string Capture(bool escapes = false, bool joined = true) const;
  std::vector<std::string> Rows(bool joined = true) const {
    return SplitRows(Capture(false, joined));
  }

  bool WaitFor(const std::string& text, int timeoutMs = 10000) const;

  // Waits for the prompt, then types the answer and Enter; false when the
  // prompt does not come.
  bool Answer(const std::string& prompt, const std::string& answer) const;
  void Type(const std::string& text) const;
  void Press(const std::string& key) const;
  // Gives the window, and so kivostat's terminal, a new size.
  void Resize(int columns, int rows) const;

  // The exit status printed by the wrapper, -1 while kivostat runs.
  int ExitStatus() const;

 private:
  std::string Tmux(const std::string& arguments) const;
  std::string socket_;
};

// A temporary directory for kivostat, a daemon and the clients joined to it.
class KivostatTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartDaemon() { ASSERT_TRUE(daemon_.Start()) << daemon_.StartErr(); }

  void WriteConf(const std::string& text) const;
  void WriteConf(uint16_t port, const std::string& password) const;
  std::string ReadConf() const;
  std::string ConfPath() const { return dir_ + "/kivostat.conf"; }

  // Joins a client with this call sign to the room; it stays until the end.
  void JoinUser(const std::string& callsign, const std::string& room);

  std::string dir_;
  DaemonProcess daemon_;
  std::vector<std::unique_ptr<TestClient>> clients_;
};

extern const std::string KivostatBanner;
extern const std::string KivostatHeader;
extern const std::string KivostatPassword;
