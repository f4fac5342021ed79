#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/CallsignList.h"
#include "server/KivoxAdmins.h"
#include "server/KivoxClasses.h"
#include "server/KivoxRestrictions.h"
#include "server/KivoxRoomList.h"
#include "tests/support/LogMessages.h"
#include "tests/support/TestClient.h"

// A real server object in a temporary working directory, listening on a
// free loopback port, with fast timers. Each test runs in a process of its
// own under ctest, so changing the working directory is safe.
class ServerFixture : public ::testing::Test {
 protected:
  static TKivoxTiming FastTiming() {
    TKivoxTiming timing;
    timing.ReadTimeoutMs = 5000;
    timing.PingSliceMs = 20;  // pings every 400 ms
    timing.TerminateWaitMs = 5000;
    timing.SendTimeoutMs = 1000;
    timing.SocketSendBufferBytes = 4096;
    timing.AdminUpdateSliceMs = 20;  // admin list every 400 ms
    timing.AdminUpdateSlices = 20;
    timing.MonitorSliceMs = 20;
    timing.MonitorSlices = 10;
    timing.MonitorRetrySliceMs = 100;
    timing.MonitorRetrySlices = 2;
    timing.MonitorConnectTimeoutMs = 500;
    timing.PurgeSliceMs = 50;
    timing.PurgeSlices = 4;
    return timing;
  }

  void SetUp() override {
    oldDir_ = std::filesystem::current_path();
    char pattern[] = "/tmp/kivox-server-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::current_path(dir_);
    std::ofstream("xroomlist.txt") << "# static rooms\n101\nLOBBY\nELEVENCHARS\n";
  }

  void TearDown() override {
    clients_.clear();
    server_.reset();
    std::filesystem::current_path(oldDir_);
    std::filesystem::remove_all(dir_);
  }

  // Builds and starts the server; settings.Port 0 picks a free port.
  void StartServer(TKivoxServerSettings settings = {}, TKivoxTiming timing = FastTiming(),
                   uint16_t directoryPort = 1, int32_t serverId = 0) {
    settings.Port = 0;
    if (settings.Password.empty()) settings.Password = "TuRnStIlE";
    server_ = std::make_unique<TKivox>(timing, TKivoxDirectoryAddress{directoryHost_, directoryPort});
    server_->ServerID = serverId;
    ASSERT_TRUE(server_->SetParams(settings));
    port_ = server_->ListeningPort();
  }

  // from: the loopback source address (host order), 0 for any.
  TestClient& NewClient(uint32_t from = 0) {
    clients_.push_back(std::make_unique<TestClient>());
    clients_.back()->SourceAddress = from;
    EXPECT_TRUE(clients_.back()->Connect(port_));
    return *clients_.back();
  }

  // A new client that announced version 120 and logged in with the given
  // client ID; the server's version and room names are read.
  TestClient& LoggedIn(int32_t clientId, uint32_t from = 0) {
    TestClient& client = NewClient(from);
    EXPECT_TRUE(client.SendVersion(120));
    EXPECT_TRUE(client.NextOfType(10).has_value());
    EXPECT_TRUE(client.SendLogin(120, clientId));
    EXPECT_TRUE(client.NextOfType(20).has_value());
    return client;
  }

  // Version, login (room names read) and first join; the member list that
  // follows the join is read too.
  TestClient& Joined(const std::string& callsign, const std::string& room = "101",
                     int32_t clientId = 0) {
    static int32_t nextId = 1000;
    TestClient& client = LoggedIn(clientId != 0 ? clientId : ++nextId);
    EXPECT_TRUE(client.SendJoin(callsign, room, "QTH " + callsign, ""));
    WaitForMemberList(client);
    return client;
  }

  // Skips to the full member list (action 4 followed by the list).
  static std::vector<TestMemberEntry> WaitForMemberList(TestClient& client) {
    for (int i = 0; i < 20; ++i) {
      auto message = client.NextOfType(22);
      if (!message) break;
      if (message->Members.size() == 1 && message->Members[0].Action == 4) {
        auto list = client.NextOfType(22);
        if (list) return list->Members;
        break;
      }
    }
    ADD_FAILURE() << "no member list";
    return {};
  }

  static std::vector<std::string> Lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The log messages in order, without the padding and the time.
  static std::vector<std::string> LogMessages() { return LogMessagesOf(Lines("xlog.txt")); }

  static size_t LogIndex(const std::string& message) {
    const auto messages = LogMessages();
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i] == message) return i;
    }
    return std::string::npos;
  }

  // The log message that follows `message`, passing over the directory
  // thread's lines: it retries on its own clock and may log in between.
  static std::string LogMessageAfter(const std::string& message) {
    const auto messages = LogMessages();
    size_t at = 0;
    while (at < messages.size() && messages[at] != message) ++at;
    for (++at; at < messages.size(); ++at) {
      if (messages[at].find("Monitor") == std::string::npos) return messages[at];
    }
    return {};
  }

  static bool LogHas(const std::string& text) {
    for (const auto& line : Lines("xlog.txt")) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  static bool WaitForLog(const std::string& text, int timeoutMs = 5000) {
    return WaitFor([&] { return LogHas(text); }, timeoutMs);
  }

  size_t MembersOf(const std::string& room) {
    const int index = server_->RoomList->IndexOf(room);
    if (index < 0) return 0;
    return server_->RoomList->RoomAt(index)->Count();
  }

  // Writes a restrictions file with these records (before StartServer).
  static void SeedRestrictions(const std::vector<TClientInfo>& records) {
    std::ofstream out("restrictions.kivox", std::ios::binary);
    const int32_t count = static_cast<int32_t>(records.size());
    out.write(reinterpret_cast<const char*>(&count), 4);
    for (const auto& record : records) out.write(reinterpret_cast<const char*>(&record), sizeof record);
  }

  static TClientInfo Record(int32_t clientId, int32_t kind, int32_t expiry,
                            const std::string& callsign = "") {
    TClientInfo info;
    info.ClientID = clientId;
    info.Kind = kind;
    info.Expiry = expiry;
    info.Callsign.Assign(callsign);
    return info;
  }

  std::filesystem::path oldDir_;
  std::string dir_;
  // Where StartServer points the directory client.
  std::string directoryHost_ = "127.0.0.1";
  std::unique_ptr<TKivox> server_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<TestClient>> clients_;
};
