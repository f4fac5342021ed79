/*
 * Turns a terminal's echo off and on, restoring the modes saved at construction; without them, Set
 * does nothing. While echo is off, file-level copies of the descriptor and modes let handlers for
 * four ending signals restore the terminal before the signal ends the program.
 */
#include "console/TerminalEcho.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>

namespace {

// What the signal handler needs to give the terminal back; set while echo
// is off.
volatile std::sig_atomic_t echoFd = -1;
termios echoModes{};

constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[sizeof EndingSignals / sizeof EndingSignals[0]];

// Resets the signal to its default action and raises it again, so the signal takes its usual
// effect once the handler returns.
void RestoreAndEnd(int signal) {
  if (echoFd >= 0) tcsetattr(echoFd, TCSANOW, &echoModes);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void CatchEndingSignals(bool catchThem) {
  for (size_t i = 0; i < sizeof EndingSignals / sizeof EndingSignals[0]; ++i) {
    if (catchThem) {
      struct sigaction action {};
      action.sa_handler = RestoreAndEnd;
      sigemptyset(&action.sa_mask);
      sigaction(EndingSignals[i], &action, &previousActions[i]);
      // A signal the program was started to ignore stays ignored.
      if (previousActions[i].sa_handler == SIG_IGN)
        sigaction(EndingSignals[i], &previousActions[i], nullptr);
    } else {
      sigaction(EndingSignals[i], &previousActions[i], nullptr);
    }
  }
}

}  // namespace

TTerminalEcho::TTerminalEcho(int fd) : fd_(fd) { saved_ = tcgetattr(fd_, &modes_) == 0; }

TTerminalEcho::~TTerminalEcho() { Set(true); }

void TTerminalEcho::Set(bool echo) {
  if (!saved_) return;
  // echoFd doubles as the off flag, so a repeated call with the same value does nothing.
  const bool off = echoFd >= 0;
  if (echo) {
    if (!off) return;
    tcsetattr(fd_, TCSANOW, &modes_);
    CatchEndingSignals(false);
    echoFd = -1;
    return;
  }
  if (off) return;
  echoModes = modes_;
  echoFd = fd_;
  CatchEndingSignals(true);
  termios quiet = modes_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(fd_, TCSANOW, &quiet);
}
