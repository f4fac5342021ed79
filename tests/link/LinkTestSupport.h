#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/link/NatsBus.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

// A real kivoxd linked to the bus at urls under name, in the foreground so
// that a kill -9 hits the daemon itself. Waits until it is on the bus.
inline std::unique_ptr<DaemonProcess> StartLinked(const std::string& urls, const std::string& name,
                                                  const std::vector<std::string>& extra = {}) {
  DaemonOptions options;
  options.Foreground = true;
  options.ConfLines = {"Http=off", "Link=" + urls, "LinkName=" + name};
  for (const auto& line : extra) options.ConfLines.push_back(line);
  auto daemon = std::make_unique<DaemonProcess>(options);
  EXPECT_TRUE(daemon->Start()) << daemon->StartOut() << daemon->StartErr();
  EXPECT_TRUE(daemon->WaitForLine("xlog.txt", "Link: connected to the bus", 15000))
      << daemon->ReadFile("xlog.txt");
  return daemon;
}

// Waits until each daemon has heard of every other one.
inline bool AllHeard(const std::vector<DaemonProcess*>& daemons,
                     const std::vector<std::string>& names) {
  for (size_t i = 0; i < daemons.size(); ++i)
    for (size_t j = 0; j < names.size(); ++j)
      if (i != j && !daemons[i]->WaitForLine("xlog.txt", "Link: linked server " + names[j] + " heard",
                                              15000))
        return false;
  return true;
}

// Reads the client's messages until one satisfies the predicate.
template <typename TPredicate>
std::optional<ServerMessage> WaitFor(TestClient& client, TPredicate&& predicate,
                                     int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::nullopt;
    auto message = client.Next(static_cast<int>(left));
    if (!message) return std::nullopt;
    if (predicate(*message)) return message;
  }
}

// A member message with this action about this call sign.
inline auto MemberAction(int32_t action, const std::string& callsign) {
  return [action, callsign](const ServerMessage& message) {
    if (message.Type != MT_MEMBERS) return false;
    for (const auto& entry : message.Members)
      if (entry.Action == action && entry.Callsign == callsign) return true;
    return false;
  };
}

// Admits the client to the room and answers the member list it was sent
// (the message after the clear), or nullopt.
inline std::optional<ServerMessage> JoinAndList(TestClient& client, uint16_t port,
                                                const std::string& callsign,
                                                const std::string& room, int32_t clientId,
                                                const std::string& location = "QTH") {
  if (!client.Connect(port) || !client.SendVersion(120) || !client.NextOfType(MT_VERSION))
    return std::nullopt;
  if (!client.SendLogin(120, clientId) || !client.NextOfType(MT_ROOMNAMES)) return std::nullopt;
  if (!client.SendJoin(callsign, room, location, "")) return std::nullopt;
  bool cleared = false;
  for (;;) {
    auto message = client.NextOfType(MT_MEMBERS);
    if (!message) return std::nullopt;
    if (cleared) return message;
    cleared = message->Members.size() == 1 && message->Members[0].Action == maClear;
  }
}

// The call signs a member list names.
inline std::vector<std::string> Callsigns(const ServerMessage& list) {
  std::vector<std::string> names;
  for (const auto& entry : list.Members) names.push_back(entry.Callsign);
  return names;
}

inline bool IsAudio(const ServerMessage& message) { return message.Type == MT_AUDIO; }

// A recognisable packet: the sender's mark and a sequence number.
inline std::string NumberedPayload(uint8_t mark, uint16_t sequence) {
  std::string payload = TestClient::AudioPayload(mark);
  payload[0] = static_cast<char>(mark);
  payload[1] = static_cast<char>(sequence & 0xff);
  payload[2] = static_cast<char>(sequence >> 8);
  return payload;
}
