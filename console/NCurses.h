#pragma once
#include <curses.h>

// The few window operations that curses offers only as macros, as functions
// the screen layer can call by name.

// Any thread that owns the screen. The attribute bits that select colour
// pair `pair` (the pair number shifted left by 8).
attr_t ColourPairAttribute(int pair);

// Screen thread only. Replaces all of the window's attributes with `attributes`.
void SetWindowAttributes(WINDOW* window, attr_t attributes);

// Screen thread only. Adds `attributes` to the window's current ones.
void AddWindowAttributes(WINDOW* window, attr_t attributes);
