#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What the link to other servers shows the plane: a copy, cut by the link's
// own thread contract, with no token and no address of the bus.
struct TKivoxLinkPeerStatus {
  std::string Name;
  std::chrono::system_clock::time_point LastHeard;
};

struct TKivoxLinkStatus {
  bool Enabled = false;  // Link= names a bus
  bool Up = false;       // connected to the bus under this server's name
  // "off", "connecting", "up", or "name in use" while another server holds
  // this server's name on the bus.
  std::string State = "off";
  std::string Name;  // this server's name on the link
  std::vector<TKivoxLinkPeerStatus> Peers;
  uint64_t PacketsPublished = 0;
  uint64_t PacketsReceived = 0;
  // Packets and messages dropped, by reason ("malformed", "busy floor",
  // "queue full", ...).
  std::map<std::string, uint64_t> Dropped;
  uint64_t Reconnects = 0;
};
