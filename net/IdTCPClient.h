#pragma once
#include <cstdint>
#include <string>

#include "net/IdTCPConnection.h"

// A connection that can establish itself, with a time-limited connect.
// Used by one thread at a time.
class TIdTCPClient : public TIdTCPConnection {
 public:
  std::string Host;
  int32_t Port = 0;
  std::string BoundIP;
  int32_t BoundPort = 0;

  // Owner thread. Raises EIdAlreadyConnected, EIdConnectTimeout,
  // EIdConnectException or EIdSocketError; after a failure no socket is held.
  void Connect(int32_t timeoutMs = 120000, int32_t stepMs = 125);
};
