#pragma once
#include <termios.h>

// Switches the echo of a terminal's typed characters off and on, and gives
// the terminal its modes back when it goes out of scope, or when the
// program is ended by a signal while echo is off: a shell left without echo
// after an interrupted password prompt looks broken to its user.
class TTerminalEcho {
 public:
  // Main thread. Remembers the modes of the terminal on fd (a terminal).
  explicit TTerminalEcho(int fd);
  // Main thread. Restores the remembered modes.
  ~TTerminalEcho();
  TTerminalEcho(const TTerminalEcho&) = delete;
  TTerminalEcho& operator=(const TTerminalEcho&) = delete;

  // Main thread. false: typed characters are no longer shown; true: as
  // before.
  void Set(bool echo);

 private:
  int fd_;
  bool saved_ = false;
  termios modes_{};
};
