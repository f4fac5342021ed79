#pragma once
#include <cstdint>

// Monotonic milliseconds, wrapping at 32 bits: only differences of two ticks
// mean anything (taken modulo 2^32), and a step of the wall clock changes
// none of them. Any thread.
uint32_t TickCount();
