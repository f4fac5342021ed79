#pragma once
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/KivoxHistory.h"
#include "server/KivoxEventFeed.h"
#include "server/KivoxStatus.h"

// The JSON of the status plane. Field names are part of the API (v1): add,
// never rename. Times are UTC, ISO 8601 to the millisecond (IsoTime).

// What the plane knows beside the server's snapshot.
struct TKivoxPlaneHeader {
  std::string Version;
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point Now;
};

// Any thread. Client strings are not always UTF-8: serialise with
// JsonText, which replaces what is not.
std::string JsonText(const nlohmann::json& value);
nlohmann::json StatusJson(const TKivoxServerStatus& status, const TKivoxPlaneHeader& header);
nlohmann::json EventJson(const TKivoxEvent& event);
nlohmann::json LastHeardJson(const std::vector<TKivoxHeard>& heard);
