#include "web/KivoxPlaneJson.h"


using nlohmann::json;

std::string JsonText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json StatusJson(const TKivoxServerStatus& status, const TKivoxPlaneHeader& header) {
  using namespace std::chrono;
  json rooms = json::array();
  for (const auto& room : status.Rooms) {
    json members = json::array();
    for (const auto& member : room.Members) {
      members.push_back({{"callsign", member.Callsign},
                         {"location", member.Location},
                         {"client_version", member.ClientVersion},
                         {"connected_since", IsoTime(member.ConnectedSince)},
                         {"in_room_since", IsoTime(member.InRoomSince)},
                         {"talking", member.Talking}});
    }
    rooms.push_back({{"name", room.Name},
                     {"static", room.Static},
                     {"talker", room.Talker.empty() ? json(nullptr) : json(room.Talker)},
                     {"members", std::move(members)}});
  }
  const auto uptime = duration_cast<seconds>(header.Now - header.StartedAt).count();
  return {{"server",
           {{"domain", status.Domain},
            {"comment", status.Comment},
            {"email", status.Email},
            {"version", header.Version},
            {"started", IsoTime(header.StartedAt)},
            {"uptime_seconds", uptime},
            {"port", status.Port},
            {"user_limit", status.MaxUsers},
            {"users_now", status.UsersNow}}},
          {"rooms", std::move(rooms)}};
}

json EventJson(const TKivoxEvent& event) {
  json out = {{"type", EventKindName(event.Kind)},
              {"time", IsoTime(event.Time)},
              {"room", event.Room},
              {"callsign", event.Callsign}};
  if (event.Kind == TKivoxEventKind::Join) {
    out["location"] = event.Location;
    out["client_version"] = event.ClientVersion;
  }
  return out;
}

json LastHeardJson(const std::vector<TKivoxHeard>& heard) {
  json rows = json::array();
  for (const auto& row : heard) {
    rows.push_back({{"callsign", row.Callsign},
                    {"room", row.Room},
                    {"start", row.Start},
                    {"duration_seconds", row.DurationSeconds}});
  }
  return {{"lastheard", std::move(rows)}};
}
