#pragma once
#include <chrono>
#include <stop_token>

// Sleeps for the given time or until a stop is requested on the token.
// Answers false when the sleep was cut short by a stop request. Any thread.
bool SleepUnlessStopped(std::stop_token token, std::chrono::milliseconds duration);
