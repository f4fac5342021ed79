#pragma once
#include <cstdint>

// Wall-clock milliseconds (seconds x 1000 + microseconds / 1000), wrapping at
// 32 bits. Differences of two ticks are taken modulo 2^32. Any thread.
uint32_t TickCount();
