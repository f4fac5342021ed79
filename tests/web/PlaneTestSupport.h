#pragma once
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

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
