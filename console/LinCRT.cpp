#include "console/LinCRT.h"

#include <curses.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <utility>

#include "console/NCurses.h"

uint8_t WithTextColor(uint8_t attribute, uint8_t colour) {
  if (colour == BlinkAttribute) return attribute | BlinkAttribute;
  return static_cast<uint8_t>((attribute & 0x70) | colour);
}

uint8_t WithTextBackground(uint8_t attribute, uint8_t colour) {
  return static_cast<uint8_t>((attribute & 0x8F) | (colour << 4));
}

TColourPairTable::TColourPairTable(TInitPair initPair) : initPair_(std::move(initPair)) {}

int TColourPairTable::PairFor(uint8_t foreground, uint8_t background) {
  for (int i = 0; i <= lastIndex_; ++i) {
    const TEntry& entry = entries_[i];
    if (entry.Foreground == foreground && entry.Background == background) return entry.Pair;
  }
  if (lastIndex_ == Capacity - 1) return entries_[lastIndex_].Pair;
  ++lastIndex_;
  TEntry& entry = entries_[lastIndex_];
  entry = {foreground, background, static_cast<uint8_t>(lastIndex_ + 1)};
  initPair_(entry.Pair, foreground, background);
  return entry.Pair;
}

void TColourPairTable::Clear() { lastIndex_ = -1; }

namespace {

constexpr size_t TextBufferSize = 1024;
constexpr size_t MaxLineCharacters = 1022;

struct TScreenState {
  WINDOW* Screen = nullptr;
  WINDOW* Active = nullptr;
  uint8_t Attribute = 7;
  bool Started = false;
  bool Restored = false;  // endwin ran since the last InitScreen
  bool Resized = false;   // a resize was taken up and not yet reported
  // The last cell of the cursor's row holds text: what follows up to the
  // next line end is cut off.
  bool RowFull = false;
  TColourPairTable Pairs{[](int pair, uint8_t fg, uint8_t bg) { init_pair(pair, fg, bg); }};
};

TScreenState& State() {
  static TScreenState state;
  return state;
}

// The resize signal only raises this flag; the screen is rebuilt on the
// program's own thread at its next screen operation, because curses is not
// safe to call from inside a signal handler that may interrupt it.
volatile std::sig_atomic_t resizePending = 0;
void (*previousResizeHandler)(int) = SIG_DFL;

void OnResize(int signal) {
  resizePending = 1;
  // Curses keeps its own note of a resize; let it see the signal too.
  auto previous = previousResizeHandler;
  if (previous != SIG_DFL && previous != SIG_IGN && previous != OnResize) previous(signal);
}

void HandleResize() {
  if (!resizePending) return;
  resizePending = 0;
  TScreenState& state = State();
  endwin();
  wrefresh(state.Screen);
  if (state.Active != state.Screen) delwin(state.Active);
  endwin();
  wrefresh(state.Screen);
  state.Active = state.Screen;
  // The refresh normally lets curses take up the new size; ask the terminal
  // as well, so that a missed note of curses cannot leave the old size.
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0 &&
      (size.ws_row != LINES || size.ws_col != COLS)) {
    resize_term(size.ws_row, size.ws_col);
  }
  state.RowFull = false;
  state.Resized = true;
}

void ApplyAttribute() {
  TScreenState& state = State();
  const uint8_t attribute = state.Attribute;
  const attr_t pair = ColourPairAttribute(state.Pairs.PairFor(attribute & 7, (attribute >> 4) & 7));
  // The background character makes text cleared later (the rest of a row at
  // a line end) take the current background colour.
  wbkgdset(state.Active, ' ' | pair);
  SetWindowAttributes(state.Active, pair);
  if (attribute & BlinkAttribute) AddWindowAttributes(state.Active, A_BLINK);
  if (attribute & 0x08) AddWindowAttributes(state.Active, A_BOLD);
}

// Draws text as waddstr would, except that a row is cut at the window's
// right edge instead of wrapping onto the next row: on a narrow terminal a
// wrapped row would push every later row down and off the screen. The last
// cell is written with winsch, which leaves the cursor in that cell.
void AddTextCut(WINDOW* window, const char* text) {
  TScreenState& state = State();
  for (; *text != '\0'; ++text) {
    const char ch = *text;
    int y = 0;
    int x = 0;
    getyx(window, y, x);
    if (ch == '\n' && state.RowFull) {
      // The row is written to its end: nothing is left to clear.
      if (y + 1 < getmaxy(window)) wmove(window, y + 1, 0);
      state.RowFull = false;
    } else if (ch == '\n' || ch == '\r') {
      waddch(window, static_cast<unsigned char>(ch));
      state.RowFull = false;
    } else if (state.RowFull) {
      continue;
    } else if (x == getmaxx(window) - 1) {
      winsch(window, static_cast<unsigned char>(ch));
      state.RowFull = true;
    } else {
      waddch(window, static_cast<unsigned char>(ch));
    }
  }
}

// Collects what the program writes and draws it with waddstr when the buffer
// is full or the statement ends (sync). After a zero byte the rest of the
// statement is dropped, as waddstr would stop there.
class TScreenOutput : public std::streambuf {
 public:
  TScreenOutput() { Reset(); }

 protected:
  int_type overflow(int_type ch) override {
    HandOver();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
  }

  int sync() override {
    HandOver();
    if (State().Started) wrefresh(State().Active);
    statementEnded_ = false;
    return 0;
  }

 private:
  void Reset() { setp(buffer_.data(), buffer_.data() + buffer_.size() - 1); }

  void HandOver() {
    const size_t count = static_cast<size_t>(pptr() - pbase());
    if (count > 0 && !statementEnded_ && State().Started) {
      buffer_[count] = '\0';
      statementEnded_ = std::memchr(buffer_.data(), '\0', count) != nullptr;
      HandleResize();
      ApplyAttribute();
      AddTextCut(State().Active, buffer_.data());
    }
    Reset();
  }

  std::array<char, TextBufferSize> buffer_{};
  bool statementEnded_ = false;
};

void ClearCellUnderCursor(WINDOW* window) {
  int y = 0;
  int x = 0;
  getyx(window, y, x);
  waddch(window, ' ');
  wmove(window, y, x);
}

void StepBack(WINDOW* window) {
  int y = 0;
  int x = 0;
  getyx(window, y, x);
  if (x > 0) {
    wmove(window, y, x - 1);
  } else if (y > 0) {
    wmove(window, y - 1, getmaxx(window) - 1);
  }
  ClearCellUnderCursor(window);
}

void CharacterInput(WINDOW* window) {
  noecho();
  cbreak();
  nodelay(window, TRUE);
}

// The line editor of the screen's input: printable bytes are shown and kept,
// backspace and left remove the last one, line feed ends the line.
std::string EditLine() {
  WINDOW* window = State().Active;
  CharacterInput(window);
  ClearCellUnderCursor(window);
  std::string line;
  for (;;) {
    const int key = wgetch(window);
    if (key == ERR) {
      // Non-waiting reads: pause briefly so that waiting costs no CPU.
      napms(10);
      continue;
    }
    if ((key >= 32 && key <= 126) || (key >= 128 && key <= 255)) {
      waddch(window, static_cast<chtype>(key));
      ClearCellUnderCursor(window);
      line.push_back(static_cast<char>(key));
      if (line.size() == MaxLineCharacters) break;
    } else if (key == 127 || key == KEY_LEFT || key == KEY_BACKSPACE) {
      if (!line.empty()) {
        line.pop_back();
        StepBack(window);
      }
    } else if (key == '\n') {
      waddch(window, '\n');
      break;
    }
    wrefresh(window);
  }
  CharacterInput(window);
  wrefresh(window);
  return line;
}

class TScreenInput : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::cout.flush();
    const std::string line = EditLine() + '\n';
    std::memcpy(buffer_.data(), line.data(), line.size());
    setg(buffer_.data(), buffer_.data(), buffer_.data() + line.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::array<char, TextBufferSize> buffer_{};
};

struct TStreams {
  TScreenOutput Output;
  TScreenInput Input;
  std::streambuf* PlainOutput = nullptr;
  std::streambuf* PlainInput = nullptr;
};

TStreams& Streams() {
  static TStreams streams;
  return streams;
}

void AttachStreams() {
  TStreams& streams = Streams();
  if (streams.PlainOutput == nullptr) {
    std::cout.flush();
    streams.PlainOutput = std::cout.rdbuf(&streams.Output);
    streams.PlainInput = std::cin.rdbuf(&streams.Input);
  }
}

void DetachStreams() {
  TStreams& streams = Streams();
  if (streams.PlainOutput != nullptr) {
    std::cout.flush();
    std::cout.rdbuf(streams.PlainOutput);
    std::cin.rdbuf(streams.PlainInput);
    streams.PlainOutput = nullptr;
    streams.PlainInput = nullptr;
  }
}

void DefineKeys() {
  struct TKeySequence {
    const char* Sequence;
    int Code;
  };
  // Terminals send both End sequences; they are given code 264, as the
  // programs written for this screen expect.
  static constexpr TKeySequence keys[] = {
      {"\033[[A", 265}, {"\033[[B", 266}, {"\033[[C", 267}, {"\033[[D", 268}, {"\033[[E", 269},
      {"\033[F", 264},  {"\033[H", 262},  {"\033[1~", 262}, {"\033[4~", 264},
  };
  for (const TKeySequence& key : keys) define_key(key.Sequence, key.Code);
}

void AtExit() {
  // endwin runs once: a second call repeats its cursor moves on the plain
  // terminal and would put the cursor back over a final message.
  if (State().Restored) return;
  DetachStreams();
  State().Started = false;
  endwin();
}

// Registered before main so that the terminal is restored however the
// program ends, and before the stream objects above are destroyed.
[[maybe_unused]] const bool exitHandlerRegistered = [] {
  State();
  Streams();
  return std::atexit(AtExit) == 0;
}();

void FlushPendingOutput() {
  if (State().Started) std::cout.flush();
}

}  // namespace

void InitScreen() {
  TScreenState& state = State();
  state.Screen = initscr();
  state.Active = state.Screen;
  start_color();
  struct sigaction action {};
  action.sa_handler = OnResize;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGWINCH, &action, &previous);
  if (previous.sa_handler != OnResize) previousResizeHandler = previous.sa_handler;
  state.Attribute = 7;
  state.Pairs.Clear();
  state.Started = true;
  state.Restored = false;
  state.RowFull = false;
  AttachStreams();
  keypad(state.Screen, TRUE);
  DefineKeys();
}

bool ScreenStarted() { return State().Started; }

void RestoreTerminal() {
  if (!State().Started) return;
  DetachStreams();
  State().Started = false;
  State().Restored = true;
  endwin();
}

uint8_t TextAttribute() { return State().Attribute; }

void SetTextColor(uint8_t colour) {
  FlushPendingOutput();
  State().Attribute = WithTextColor(State().Attribute, colour);
}

void SetTextBackground(uint8_t colour) {
  FlushPendingOutput();
  State().Attribute = WithTextBackground(State().Attribute, colour);
}

void MoveCursor(uint8_t x, uint8_t y) {
  TScreenState& state = State();
  if (!state.Started) return;
  FlushPendingOutput();
  HandleResize();
  int row = 0;
  int column = 0;
  getyx(state.Active, row, column);
  if (x > 0 && x < getmaxx(state.Active) + 1) column = x - 1;
  if (y > 0 && y < getmaxy(state.Active) + 1) row = y - 1;
  wmove(state.Active, row, column);
  state.RowFull = false;
  wrefresh(state.Active);
}

bool KeyWaiting() {
  TScreenState& state = State();
  if (!state.Started) return false;
  HandleResize();
  CharacterInput(state.Screen);
  for (;;) {
    const int key = wgetch(state.Screen);
    if (key == ERR) return false;
    // Curses reports a resize as a key; it is no key of the user's.
    if (key == KEY_RESIZE) {
      state.Resized = true;
      continue;
    }
    ungetch(key);
    return true;
  }
}

bool TakeResize() {
  TScreenState& state = State();
  if (!state.Started) return false;
  HandleResize();
  if (!state.Resized) return false;
  state.Resized = false;
  return true;
}

void ClearScreen() {
  TScreenState& state = State();
  if (!state.Started) return;
  FlushPendingOutput();
  werase(state.Active);
  wmove(state.Active, 0, 0);
  state.RowFull = false;
}

int ScreenRows() {
  TScreenState& state = State();
  return state.Started ? getmaxy(state.Active) : 0;
}
