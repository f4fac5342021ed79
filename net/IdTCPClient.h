#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "net/IdTCPConnection.h"

// A connection that can establish itself, with a time-limited connect.
// Used by one thread at a time.
class TIdTCPClient : public TIdTCPConnection {
 public:
  std::string Host;
  int32_t Port = 0;
  std::string BoundIP;
  int32_t BoundPort = 0;

  // Owner thread. Resolves Host (a name, an IPv4 address, an IPv6 address
  // with or without brackets) and tries each address in turn within the
  // time-out. Raises EIdAlreadyConnected, or the last address's
  // EIdConnectTimeout, EIdConnectException or EIdSocketError; after a
  // failure no socket is held.
  void Connect(int32_t timeoutMs = 120000, int32_t stepMs = 125);
  // Owner thread. The addresses the last Connect tried, in order (the last
  // one is connected, after a success).
  const std::vector<std::string>& TriedAddresses() const { return tried_; }

 private:
  std::vector<std::string> tried_;
};
