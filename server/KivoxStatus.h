#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/KivoxLinkStatus.h"

// A copy of what the status page shows, cut under the same locks as the
// directory snapshot. No client IDs, no addresses.
struct TKivoxMemberStatus {
  std::string Callsign;
  std::string Location;
  int32_t ClientVersion = 0;
  std::chrono::system_clock::time_point ConnectedSince;
  std::chrono::system_clock::time_point InRoomSince;
  bool Talking = false;
  // The linked server the member is on; empty for this server's own.
  std::string Server;
};

struct TKivoxRoomStatus {
  std::string Name;
  bool Static = false;
  std::string Talker;  // empty while the floor is free
  std::vector<TKivoxMemberStatus> Members;
};

struct TKivoxServerStatus {
  std::string Domain;
  std::string Comment;
  std::string Email;
  int32_t Port = 0;
  int32_t MaxUsers = 0;
  size_t UsersNow = 0;
  size_t Administrators = 0;
  size_t Connections = 0;
  bool DirectoryRegistered = false;
  std::vector<TKivoxRoomStatus> Rooms;
  TKivoxLinkStatus Link;
};
