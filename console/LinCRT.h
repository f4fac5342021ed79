#pragma once
#include <array>
#include <cstdint>
#include <functional>

// A character-cell screen over curses for a single-threaded program: a
// current text attribute, the program's std::cout and std::cin routed to the
// screen once it is started, cursor moves, a key check that leaves the key
// waiting, colour pairs allocated on demand, terminal resizes, and the
// terminal restored at exit.
//
// Output through std::cout is one statement up to the next flush (std::endl,
// std::flush) or the next colour change or cursor move: it is drawn as
// waddstr draws it, in the attribute current at that moment, so a line end
// clears the rest of the row in the background colour and a zero byte ends
// the output of its statement. Unlike waddstr, text that reaches the right
// edge is cut there rather than wrapped onto the next row.

// TextAttribute bits: 0-2 foreground, 3 bright, 4-6 background, 7 blink.
constexpr uint8_t BlinkAttribute = 128;

// Pure attribute arithmetic behind SetTextColor and SetTextBackground.
uint8_t WithTextColor(uint8_t attribute, uint8_t colour);
uint8_t WithTextBackground(uint8_t attribute, uint8_t colour);

// Colour pairs for foreground/background combinations, numbered 1 to 64 in
// order of first use. Curses terminals offer few pairs, so once 64 are taken
// every new combination is drawn in pair 64 rather than failing.
class TColourPairTable {
 public:
  static constexpr int Capacity = 64;
  using TInitPair = std::function<void(int pair, uint8_t foreground, uint8_t background)>;

  // Single thread. initPair is called once for each newly allocated pair.
  explicit TColourPairTable(TInitPair initPair);
  // Single thread. The pair number for the combination, allocating if new.
  int PairFor(uint8_t foreground, uint8_t background);
  // Single thread. Forgets all pairs; numbering starts at 1 again.
  void Clear();
  // Single thread. Index of the last allocated entry, -1 when empty.
  int LastIndex() const { return lastIndex_; }

 private:
  struct TEntry {
    uint8_t Foreground = 0;
    uint8_t Background = 0;
    uint8_t Pair = 0;
  };
  TInitPair initPair_;
  std::array<TEntry, Capacity> entries_{};
  int lastIndex_ = -1;
};

// Screen thread. Starts (or restarts) curses and the screen, resets the
// attribute to 7 and the pair table, and routes std::cout and std::cin to
// the screen.
void InitScreen();
// Screen thread. True between InitScreen and RestoreTerminal.
bool ScreenStarted();
// Screen thread. Ends pending output, gives std::cout and std::cin back
// their plain streams and returns the terminal to its normal mode, so that a
// final message can be printed on the plain terminal.
void RestoreTerminal();

// Screen thread. The current text attribute.
uint8_t TextAttribute();
// Screen thread. 128 sets blink; any other value replaces bits 0-3 and
// clears blink. Pending output is drawn first, in the old attribute.
void SetTextColor(uint8_t colour);
// Screen thread. Replaces bits 4-6. Pending output is drawn first.
void SetTextBackground(uint8_t colour);
// Screen thread. 1-based column and row; a coordinate outside the window is
// ignored on its own. Pending output is drawn first; refreshes the window.
void MoveCursor(uint8_t x, uint8_t y);
// Screen thread. True if a key is waiting; the key stays waiting. A resize
// is not a key.
bool KeyWaiting();
// Screen thread. True once after each terminal resize: the screen has taken
// up its new size, and the program should draw its content again.
bool TakeResize();
// Screen thread. Blanks the whole screen and puts the cursor at its top left.
void ClearScreen();
// Screen thread. The number of rows of the screen; 0 before InitScreen.
int ScreenRows();
