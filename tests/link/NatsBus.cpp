/*
 * Starts real nats-server child processes on loopback for the link tests and stops them again.
 * Each NatsNode picks its client and cluster ports and a temporary directory when it is built.
 * Start forks and execs the server with those ports, an optional auth token and optional cluster
 * routes, then polls until the client port accepts a connection. Kill sends SIGKILL and reaps the
 * child. StartCluster builds every node before starting any, so each node's routes can name the
 * cluster ports of all the others.
 */
#include "tests/link/NatsBus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/DaemonProcess.h"

namespace {

// Used as the readiness probe: a connect to the loopback port succeeds only once something is
// listening on it, and the socket is closed either way.
bool CanConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

NatsNode::NatsNode()
    : clientPort_(DaemonProcess::FreePort()), clusterPort_(DaemonProcess::FreePort()) {
  char pattern[] = "/tmp/kivox-nats-XXXXXX";
  // mkdtemp replaces the XXXXXX in the pattern and creates the directory; dir_ keeps its own copy
  // of the resulting path.
  dir_ = ::mkdtemp(pattern);
}

NatsNode::~NatsNode() {
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool NatsNode::Start(int timeoutMs) {
  // A node that is already running counts as started and is not forked again.
  if (pid_ > 0) return true;
  std::vector<std::string> args = {"/usr/sbin/nats-server", "-a", "127.0.0.1", "-p",
                                   std::to_string(clientPort_), "-l", dir_ + "/nats.log"};
  if (!token_.empty()) {
    args.push_back("--auth");
    args.push_back(token_);
  }
  // Cluster options are passed only when routes were set, so a single node runs with no cluster
  // listener.
  if (!routes_.empty()) {
    args.push_back("--cluster_name");
    args.push_back("kivoxtest");
    args.push_back("--cluster");
    args.push_back("nats://127.0.0.1:" + std::to_string(clusterPort_));
    std::string routes;
    for (const uint16_t port : routes_)
      routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(port);
    args.push_back("--routes");
    args.push_back(routes);
  }
  // The argument strings are built before the fork, so the child only has to collect pointers to
  // them and exec.
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(clientPort_)) return true;
    int status = 0;
    // The child exited before its port opened, for example because exec failed and it took the
    // _exit(127) path; reaping it here leaves pid_ at -1 so a later Start may try again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a time-out pid_ stays set, so Kill or the destructor still stops and reaps the process.
  return false;
}

void NatsNode::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::unique_ptr<NatsNode>> StartCluster(size_t nodes) {
  std::vector<std::unique_ptr<NatsNode>> cluster;
  for (size_t i = 0; i < nodes; ++i) cluster.push_back(std::make_unique<NatsNode>());
  for (size_t i = 0; i < nodes; ++i) {
    std::vector<uint16_t> routes;
    for (size_t j = 0; j < nodes; ++j)
      if (j != i) routes.push_back(cluster[j]->ClusterPort());
    cluster[i]->SetRoutes(routes);
  }
  for (auto& node : cluster)
    if (!node->Start()) return {};
  return cluster;
}
