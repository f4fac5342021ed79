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
// "server" is a linked server's name: on a member, the server it is on
// (this server's own link name for its own members, null while the link is
// off); on an event or a last-heard row, null for what happened here.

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
