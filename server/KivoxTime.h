#pragma once
#include <cstdint>
#include <ctime>
#include <string>

// Time texts of the logs, in the locale's formats, and the fixed-hour
// conversion of stored Unix times. Any thread.

// The locale's 12-hour time of day (T_FMT_AMPM), e.g. "02:05:09 PM".
std::string TimeOfDayText(std::time_t when);
std::string TimeOfDayText();  // now, local time
// The locale's date (D_FMT), a blank and the time of day; only the date when
// the time is exactly midnight.
std::string DateTimeText(const std::tm& when);
std::string DateTimeText();  // now, local time

// Local wall-clock time now, as seconds counted like Unix time (the current
// Unix time plus the local offset from UTC).
int64_t LocalNowSeconds();
// UnixToLocal: the calendar time the seconds denote from 1970-01-01 00:00,
// plus exactly one hour, as seconds on the same scale as LocalNowSeconds.
int64_t UnixToLocal(int32_t seconds);
// The same as a broken-down calendar time, for printing.
std::tm UnixToLocalTm(int32_t seconds);
// True while a timed restriction or mute ending at the given Unix time is
// still active: the local time is earlier than UnixToLocal(expiry).
bool StillAhead(int32_t expiry);
