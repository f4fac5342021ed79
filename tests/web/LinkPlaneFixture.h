#pragma once
#include <mutex>
#include <string>

#include "server/KivoxLinkStatus.h"
#include "tests/server/ServerFixture.h"
#include "tests/web/PlaneTestSupport.h"
#include "web/KivoxPlane.h"

// A page command (for TBrowserProbe's eval) after which every status the
// dashboard reads also holds a member of a linked server, talking in room,
// as the link will report one; the page's own code renders it. The rest of
// each answer is the server's.
inline std::string LinkedMemberOnThePage(const std::string& room, const std::string& callsign,
                                         const std::string& server) {
  const nlohmann::json member = {{"callsign", callsign}, {"location", "QTH " + callsign},
                                 {"client_version", 120}, {"talking", true},
                                 {"connected_since", "2026-12-13T02:00:00.000Z"},
                                 {"in_room_since", "2026-12-13T02:00:00.000Z"},
                                 {"server", server}};
  return "eval (() => { if (!window.serversGetJson) window.serversGetJson = getJson;"
         " getJson = async (path) => { const answer = await window.serversGetJson(path);"
         " if (path !== '/api/v1/status') return answer;"
         " const room = answer.rooms.find(r => r.name === " + nlohmann::json(room).dump() + ");"
         " room.members.push(" + member.dump() + ");"
         " room.talker = " + nlohmann::json(callsign).dump() + "; return answer; };"
         " refreshStatus(); return true; })()";
}

// A real server and its plane in process, wired as the daemon wires them,
// with the link's status set by the test: the plane meets a linked server
// the way it will meet the link, through TKivox::LinkStatus and events
// carrying Server on the feed. Test thread, except that the plane's threads
// read the link status.
class LinkPlaneFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    TKivoxPlaneSettings settings;
    settings.HttpPort = DaemonProcess::FreePort();
    http_ = static_cast<uint16_t>(settings.HttpPort);
    plane_ = std::make_unique<TKivoxPlane>(settings, "test");
    plane_->Bind();
    plane_->Start([](const std::string&) {});
    plane_->StartHttp();
    // Wired before the server starts, so that no thread of it sees the
    // fields change.
    server_ = std::make_unique<TKivox>(timing_, TKivoxDirectoryAddress{"127.0.0.1", 1});
    server_->Events = plane_->Events();
    server_->Counters = plane_->Counters();
    server_->LinkStatus = [this] {
      std::lock_guard guard(linkLock_);
      return link_;
    };
    TKivoxServerSettings serverSettings;
    serverSettings.Port = 0;
    serverSettings.Password = "TuRnStIlE";
    ASSERT_TRUE(server_->SetParams(serverSettings));
    port_ = server_->ListeningPort();
    plane_->Attach(*server_);
  }

  void TearDown() override {
    if (plane_) plane_->Detach();
    clients_.clear();
    server_.reset();
    plane_.reset();
    ServerFixture::TearDown();
  }

  // A link that is up as "alpha.example", hearing two servers.
  static TKivoxLinkStatus LinkUp() {
    TKivoxLinkStatus link;
    link.Enabled = true;
    link.Up = true;
    link.State = "up";
    link.Name = "alpha.example";
    const auto now = std::chrono::system_clock::now();
    link.Peers = {{"bravo.example", now - std::chrono::seconds(2)},
                  {"charlie.example", now - std::chrono::milliseconds(300)}};
    return link;
  }

  void SetLink(const TKivoxLinkStatus& link) {
    std::lock_guard guard(linkLock_);
    link_ = link;
  }

  // An event that happened on a linked server, as the link puts it on the
  // feed.
  void PublishRemote(TKivoxEventKind kind, const std::string& callsign, const std::string& room,
                     const std::string& server,
                     std::chrono::system_clock::time_point time = std::chrono::system_clock::now()) {
    plane_->Events()->Publish({kind, time, room, callsign, "QTH " + callsign, 120, server});
  }

  // A transmission that linked server heard: its start and its end.
  void RemoteTransmission(const std::string& callsign, const std::string& room,
                          const std::string& server, std::chrono::milliseconds length) {
    const auto start = std::chrono::system_clock::now();
    PublishRemote(TKivoxEventKind::TxStart, callsign, room, server, start);
    PublishRemote(TKivoxEventKind::TxEnd, callsign, room, server, start + length);
  }

  // A browser test raises the read timeout: its clients answer no pings
  // while a browser starts.
  TKivoxTiming timing_ = FastTiming();
  uint16_t http_ = 0;
  std::unique_ptr<TKivoxPlane> plane_;
  std::mutex linkLock_;  // guards link_, read by the plane's HTTP threads
  TKivoxLinkStatus link_;
};
