#pragma once
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

extern char** environ;

// Helpers for driving a kivoxd with its status plane on a free loopback
// port. Test thread only, except TEventStream's own reader.

// Options of a daemon whose plane listens on a free port.
inline DaemonOptions PlaneOptions(uint16_t httpPort) {
  DaemonOptions options;
  options.Foreground = true;
  options.ConfLines = {"Http=127.0.0.1:" + std::to_string(httpPort)};
  return options;
}

// Version, login and first join; the member messages that follow are read.
inline bool Admit(TestClient& client, uint16_t port, const std::string& callsign,
                  const std::string& room, int32_t clientId) {
  if (!client.Connect(port)) return false;
  client.SendVersion(120);
  if (!client.NextOfType(MT_VERSION)) return false;
  client.SendLogin(120, clientId);
  if (!client.NextOfType(MT_ROOMNAMES)) return false;
  client.SendJoin(callsign, room, "QTH " + callsign, "");
  for (int i = 0; i < 3; ++i)
    if (!client.NextOfType(MT_MEMBERS)) return false;
  return true;
}

// GET on the plane; status -1 when no answer came.
struct THttpAnswer {
  int Status = -1;
  std::string Body;
  std::string ContentType;
};

inline THttpAnswer HttpGet(uint16_t port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  auto result = client.Get(path.c_str());
  if (!result) return {};
  return {result->status, result->body, result->get_header_value("Content-Type")};
}

// Polls until the condition holds or the time is up.
template <typename Condition>
bool Eventually(Condition condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// A live subscriber of /api/v1/events that keeps what it received.
class TEventStream {
 public:
  explicit TEventStream(uint16_t port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    reader_ = std::jthread([this] {
      client_.Get("/api/v1/events", [this](const char* data, size_t size) {
        {
          std::lock_guard guard(lock_);
          received_.append(data, size);
        }
        arrived_.notify_all();
        return !stopping_;
      });
      std::lock_guard guard(lock_);
      ended_ = true;
      arrived_.notify_all();
    });
  }
  ~TEventStream() {
    stopping_ = true;
    client_.stop();
    reader_.join();
  }

  // Waits until the received text contains part; false on time-out.
  bool WaitFor(const std::string& part, int timeoutMs = 10000) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
      return received_.find(part) != std::string::npos;
    });
  }
  // Waits for an event of this type about this call sign in this room.
  bool WaitForEvent(const std::string& type, const std::string& callsign, const std::string& room,
                    int timeoutMs = 10000) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
      std::istringstream in(received_);
      std::string line, event;
      while (std::getline(in, line)) {
        if (line.rfind("event: ", 0) == 0) event = line.substr(7);
        if (line.rfind("data: ", 0) != 0 || event != type) continue;
        const auto data = nlohmann::json::parse(line.substr(6), nullptr, false);
        if (data.is_object() && data["callsign"] == callsign && data["room"] == room) return true;
      }
      return false;
    });
  }
  bool WaitEnded(int timeoutMs) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
  }
  std::string Received() {
    std::lock_guard guard(lock_);
    return received_;
  }

 private:
  httplib::Client client_;
  std::mutex lock_;  // guards received_ and ended_
  std::condition_variable arrived_;
  std::string received_;
  bool ended_ = false;
  std::atomic<bool> stopping_{false};
  std::jthread reader_;
};

// A network namespace of the test's own (unshare -rn, loopback up), where
// the plane's fixed default port is nobody else's. False when this machine
// gives none.
inline bool NetworkNamespacesAvailable() {
  return std::system("unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
}

// The start of a command line that runs the daemon of dir in such a
// namespace (foreground, without an Http line), waits until it serves, then
// runs the rest of the command line there and stops the daemon after it.
inline std::vector<std::string> InPrivateNetwork(const DaemonProcess& daemon) {
  static const char* const Script =
      "ip link set lo up || exit 97\n"
      "cd \"$1\" || exit 98\n"
      "KIVOXD_FOREGROUND=1 KIVOXD_PIDFILE=\"$1/kivoxd.pid\" KIVOXD_DIRECTORY=127.0.0.1:9 \\\n"
      "  \"$2\" </dev/null >start.out 2>start.err & daemon=$!\n"
      "i=0; while ! grep -q 'Launching server' xlog.txt 2>/dev/null; do\n"
      "  i=$((i+1)); [ $i -gt 300 ] && exit 99; sleep 0.1\n"
      "done\n"
      "shift 2; \"$@\"; status=$?\n"
      "kill $daemon; wait $daemon\n"
      "exit $status\n";
  return {"unshare", "-rn", "sh", "-c", Script, "sh", daemon.Dir(), KIVOXD_BINARY};
}

// Runs a command with standard output and error into outFile; its exit code
// (-1 when it could not run or did not exit).
inline int RunCommand(const std::vector<std::string>& args, const std::string& outFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
