#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

// A real nats-server on loopback, started by the test in a temporary
// directory: one node, or a node of a cluster whose routes the test names.
// Test thread only.
class NatsNode {
 public:
  NatsNode();
  // Stops the server (SIGKILL) and removes its directory.
  ~NatsNode();
  NatsNode(const NatsNode&) = delete;
  NatsNode& operator=(const NatsNode&) = delete;

  // Ports are chosen at construction; a cluster's nodes name each other's
  // cluster ports as routes before any of them starts.
  uint16_t ClientPort() const { return clientPort_; }
  uint16_t ClusterPort() const { return clusterPort_; }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(clientPort_); }
  void SetRoutes(std::vector<uint16_t> clusterPorts) { routes_ = std::move(clusterPorts); }
  void SetToken(std::string token) { token_ = std::move(token); }

  // Starts (again) on the same ports; true once clients can connect.
  bool Start(int timeoutMs = 10000);
  // SIGKILL and reap.
  void Kill();
  bool Running() const { return pid_ > 0; }

 private:
  std::string dir_;
  uint16_t clientPort_;
  uint16_t clusterPort_;
  std::vector<uint16_t> routes_;
  std::string token_;
  pid_t pid_ = -1;
};

// Three nodes routed to each other on loopback.
std::vector<std::unique_ptr<NatsNode>> StartCluster(size_t nodes = 3);
