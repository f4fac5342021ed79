/*
 * Turns the server's status snapshot, its events and the last-heard rows into the nlohmann JSON
 * objects the HTTP API returns. JsonText serialises them compactly. TextOrNull turns an empty
 * string into JSON null, so the API reports a missing server name as null.
 */
#include "web/KivoxPlaneJson.h"

using nlohmann::json;

// With indent -1 the output is compact on one line, and with ensure_ascii off non-ASCII text is
// written as is. The replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
std::string JsonText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The name is null while the link is off, even when a name is configured.
json LinkJson(const TKivoxLinkStatus& link) {
  json servers = json::array();
  for (const auto& peer : link.Peers)
    servers.push_back({{"name", peer.Name}, {"last_heard", IsoTime(peer.LastHeard)}});
  return {{"enabled", link.Enabled},
          {"up", link.Up},
          {"state", link.State},
          {"name", link.Enabled ? TextOrNull(link.Name) : json(nullptr)},
          {"servers", std::move(servers)}};
}

}  // namespace

// A member with no server of its own gets ours. For example, with the link on as "A", a local
// member shows "A". With the link off, ours is empty and the member shows null.
json StatusJson(const TKivoxServerStatus& status, const TKivoxPlaneHeader& header) {
  using namespace std::chrono;
  // Every member names its server while the link is on, ours included, so
  // that a page lists a linked room without knowing which server it asked.
  const std::string ours = status.Link.Enabled ? status.Link.Name : std::string();
  json rooms = json::array();
  for (const auto& room : status.Rooms) {
    json members = json::array();
    for (const auto& member : room.Members) {
      members.push_back({{"callsign", member.Callsign},
                         {"location", member.Location},
                         {"client_version", member.ClientVersion},
                         {"connected_since", IsoTime(member.ConnectedSince)},
                         {"in_room_since", IsoTime(member.InRoomSince)},
                         {"talking", member.Talking},
                         {"server", TextOrNull(member.Server.empty() ? ours : member.Server)}});
    }
    rooms.push_back({{"name", room.Name},
                     {"static", room.Static},
                     {"talker", room.Talker.empty() ? json(nullptr) : json(room.Talker)},
                     {"members", std::move(members)}});
  }
  // duration_cast truncates, so 90.9 seconds of uptime reports 90.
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
          {"rooms", std::move(rooms)},
          {"link", LinkJson(status.Link)}};
}

json EventJson(const TKivoxEvent& event) {
  json out = {{"type", EventKindName(event.Kind)},
              {"time", IsoTime(event.Time)},
              {"room", event.Room},
              {"callsign", event.Callsign},
              {"server", TextOrNull(event.Server)}};
  // Only joins carry location and client_version. Other event kinds omit both keys.
  if (event.Kind == TKivoxEventKind::Join) {
    out["location"] = event.Location;
    out["client_version"] = event.ClientVersion;
  }
  return out;
}

// Start is passed through unconverted, unlike the IsoTime fields. The rows are wrapped in an
// object under "lastheard".
json LastHeardJson(const std::vector<TKivoxHeard>& heard) {
  json rows = json::array();
  for (const auto& row : heard) {
    rows.push_back({{"callsign", row.Callsign},
                    {"room", row.Room},
                    {"start", row.Start},
                    {"duration_seconds", row.DurationSeconds},
                    {"server", TextOrNull(row.Server)}});
  }
  return {{"lastheard", std::move(rows)}};
}
