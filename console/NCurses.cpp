/*
 * Wraps curses macros for colour-pair bits and window attributes as plain functions that forward
 * their arguments.
 */
#include "console/NCurses.h"

attr_t ColourPairAttribute(int pair) { return static_cast<attr_t>(COLOR_PAIR(pair)); }

void SetWindowAttributes(WINDOW* window, attr_t attributes) {
  wattrset(window, static_cast<int>(attributes));
}

void AddWindowAttributes(WINDOW* window, attr_t attributes) {
  wattron(window, static_cast<int>(attributes));
}
