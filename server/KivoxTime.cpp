/*
 * Formats local times in the locale's date and 12-hour time formats, and shifts stored Unix times
 * by a fixed hour; it uses the reentrant localtime_r and gmtime_r throughout.
 */
#include "server/KivoxTime.h"

#include <langinfo.h>

namespace {

constexpr int64_t FixedHourSeconds = 3600;

std::string Format(const char* format, const std::tm& when) {
  char buffer[256];
  // strftime returns 0 when the text does not fit in 256 bytes, so the result is then an empty
  // string rather than a cut one.
  const size_t length = std::strftime(buffer, sizeof buffer, format, &when);
  return std::string(buffer, length);
}

std::tm LocalTm(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

std::string TimeOfDayText(const std::tm& when) { return Format(nl_langinfo(T_FMT_AMPM), when); }

}  // namespace

std::string TimeOfDayText(std::time_t when) { return TimeOfDayText(LocalTm(when)); }

std::string TimeOfDayText() { return TimeOfDayText(std::time(nullptr)); }

std::string DateTimeText(const std::tm& when) {
  const std::string date = Format(nl_langinfo(D_FMT), when);
  // Exactly 00:00:00 prints the date alone; 00:00:01 gets the time of day appended.
  if (when.tm_hour == 0 && when.tm_min == 0 && when.tm_sec == 0) {
    return date;
  }
  return date + " " + TimeOfDayText(when);
}

std::string DateTimeText() { return DateTimeText(LocalTm(std::time(nullptr))); }

int64_t LocalNowSeconds() {
  const std::time_t now = std::time(nullptr);
  // tm_gmtoff is the zone's offset east of UTC in seconds, daylight saving included: at UTC+2,
  // Unix time 1000 gives 8200.
  return static_cast<int64_t>(now) + LocalTm(now).tm_gmtoff;
}

// The hour is fixed on purpose: stored expiry times are compared as if every
// server ran one hour east of UTC, whatever its own zone and season.
int64_t UnixToLocal(int32_t seconds) { return static_cast<int64_t>(seconds) + FixedHourSeconds; }

std::tm UnixToLocalTm(int32_t seconds) {
  const std::time_t shifted = static_cast<std::time_t>(UnixToLocal(seconds));
  std::tm calendar{};
  // gmtime_r, not localtime_r: the shift is already applied, and the server's own zone must not be
  // added again.
  gmtime_r(&shifted, &calendar);
  return calendar;
}

bool StillAhead(int32_t expiry) { return LocalNowSeconds() < UnixToLocal(expiry); }
