// The dashboard of a linked server in Debian's headless Chromium: whether
// the link is up, which server each member is on, and where a transmission
// heard over the link was made. Once with the plane in process and a real
// server whose link status the test sets (every state, hostile widths),
// once with two kivoxd linked over a real nats-server.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/link/NatsBus.h"
#include "tests/web/BrowserProbe.h"
#include "tests/web/LinkPlaneFixture.h"

namespace {

using namespace std::chrono;
using nlohmann::json;

class DashboardLinked : public LinkPlaneFixture {
 protected:
  DashboardLinked() { timing_.ReadTimeoutMs = 600000; }
};

std::string Text(const std::string& selector) {
  return "eval (document.querySelector('" + selector + "') || {}).textContent";
}

TEST_F(DashboardLinked, ShowsWhetherTheLinkIsUpAndWhichServerEachMemberIsOn) {
  ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
  Joined("G0AAA", "101");
  TBrowserProbe browser("http://127.0.0.1:" + std::to_string(http_) + "/");
  ASSERT_EQ(browser.Line(), "ready");
  ASSERT_EQ(browser.Command("wait document.body.dataset.live == 'true'"), "ok");
  ASSERT_EQ(browser.Command("wait document.querySelectorAll('li[data-callsign]').length == 1"),
            "ok");
  // Without a link there is nothing to say about one.
  EXPECT_EQ(browser.Command("eval document.getElementById('link-fact').hidden"), "true");
  EXPECT_EQ(browser.Command("eval document.querySelectorAll('.members .server').length"), "0");

  // The link comes up; a join makes the page read the status again.
  SetLink(LinkUp());
  Joined("G0BBB", "101");
  ASSERT_EQ(browser.Command("wait !document.getElementById('link-fact').hidden"), "ok");
  EXPECT_EQ(browser.Command(Text("#link")), "\"up, 2 servers\"");
  EXPECT_EQ(browser.Command("eval document.getElementById('link').title"),
            "\"bravo.example, charlie.example\"");
  ASSERT_EQ(browser.Command("wait document.querySelectorAll('li[data-callsign]').length == 2"),
            "ok");
  EXPECT_EQ(browser.Command(Text("li[data-callsign=\"G0AAA\"] .server")),
            "\"on server alpha.example\"");
  EXPECT_EQ(browser.Command("eval document.querySelectorAll('.members .server.remote').length"),
            "0");

  // A member the link adds to the room, with the longest name a server may
  // have, goes through the page's own rendering and still fits a phone.
  const std::string remote = std::string(24, 'w') + ".example";
  ASSERT_EQ(browser.Command(LinkedMemberOnThePage("101", "G0RMT", remote)), "true");
  ASSERT_EQ(browser.Command("wait document.querySelector('li[data-callsign=\"G0RMT\"]')"), "ok");
  EXPECT_EQ(browser.Command(Text("li[data-callsign=\"G0RMT\"] .server.remote")),
            "\"on server " + remote + "\"");
  EXPECT_EQ(browser.Command("eval document.querySelector('li[data-callsign=\"G0RMT\"]')"
                            ".dataset.server"),
            "\"" + remote + "\"");
  EXPECT_EQ(browser.Command("eval document.querySelector('li.talking').dataset.callsign"),
            "\"G0RMT\"");
  EXPECT_EQ(browser.Command(Text("li[data-callsign=\"G0AAA\"] .server")),
            "\"on server alpha.example\"");
  ASSERT_EQ(browser.Command("size 390 844"), "ok");
  EXPECT_EQ(browser.Command("wait document.documentElement.scrollWidth <= 390"), "ok")
      << browser.Command("eval document.documentElement.scrollWidth");
  ASSERT_EQ(browser.Command("size 1280 800"), "ok");

  // A transmission heard over the link names its server in last heard.
  RemoteTransmission("G0CCC", "101", "charlie.example", milliseconds(1200));
  ASSERT_EQ(browser.Command("wait document.querySelector('#heard tr[data-callsign=\"G0CCC\"]')"),
            "ok");
  EXPECT_EQ(browser.Command(Text("#heard tr[data-callsign=\"G0CCC\"] td:nth-child(2)")),
            "\"101 (charlie.example)\"");

  // The link lost: the page says so, set apart.
  TKivoxLinkStatus down = LinkUp();
  down.Up = false;
  down.State = "connecting";
  down.Peers.clear();
  SetLink(down);
  Joined("G0DDD", "LOBBY");
  ASSERT_EQ(browser.Command("wait document.getElementById('link').textContent == 'connecting'"),
            "ok")
      << browser.Command(Text("#link"));
  EXPECT_EQ(browser.Command("eval document.getElementById('link').classList.contains('down')"),
            "true");
  EXPECT_EQ(browser.Command("eval document.getElementById('link').dataset.state"),
            "\"connecting\"");
}

// A daemon linked to the bus as name, its plane on http, once on the bus.
std::unique_ptr<DaemonProcess> StartLinkedWithPlane(const NatsNode& bus, const std::string& name,
                                                    uint16_t http) {
  DaemonOptions options = PlaneOptions(http);
  options.ConfLines.push_back("Link=" + bus.Url());
  options.ConfLines.push_back("LinkName=" + name);
  auto daemon = std::make_unique<DaemonProcess>(options);
  EXPECT_TRUE(daemon->Start()) << daemon->StartOut() << daemon->StartErr();
  EXPECT_TRUE(daemon->WaitForLine("xlog.txt", "Link: connected to the bus", 15000))
      << daemon->ReadFile("xlog.txt");
  return daemon;
}

TEST(DashboardOfLinkedServers, ShowsTheOtherServersMembersFramedAndFollowsTheirTalkAndLeave) {
  ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
  NatsNode bus;
  ASSERT_TRUE(bus.Start());
  const uint16_t httpA = DaemonProcess::FreePort(), httpB = DaemonProcess::FreePort();
  auto a = StartLinkedWithPlane(bus, "alpha", httpA);
  auto b = StartLinkedWithPlane(bus, "bravo", httpB);
  ASSERT_TRUE(b->WaitForLine("xlog.txt", "Link: linked server alpha heard", 15000))
      << b->ReadFile("xlog.txt");
  TBrowserProbe browser("http://127.0.0.1:" + std::to_string(httpB) + "/");
  ASSERT_EQ(browser.Line(), "ready");
  ASSERT_EQ(browser.Command("wait document.body.dataset.live == 'true'"), "ok");
  // Members join once the browser is up: a client silent for 12 s is dropped.
  TestClient a1, b1;
  ASSERT_TRUE(Admit(b1, b->Port(), "B1HEAR", "NET", 2));
  ASSERT_TRUE(Admit(a1, a->Port(), "A1TALK", "NET", 1));
  ASSERT_EQ(browser.Command("wait document.querySelector('li[data-callsign=\"A1TALK\"]')"), "ok");
  EXPECT_EQ(browser.Command(Text("#link")), "\"up, 1 server\"");
  EXPECT_EQ(browser.Command(Text("li[data-callsign=\"A1TALK\"] .server.remote")),
            "\"on server alpha\"");
  EXPECT_EQ(browser.Command(Text("li[data-callsign=\"B1HEAR\"] .server")),
            "\"on server bravo\"");
  EXPECT_EQ(browser.Command("eval document.querySelectorAll('.server.remote').length"), "1");

  // The other server's talker is highlighted from the event stream.
  ASSERT_TRUE(a1.SendAudio(TestClient::AudioPayload(1)));
  EXPECT_EQ(browser.Command("wait (document.querySelector('li.talking') || {dataset: {}})"
                            ".dataset.callsign == 'A1TALK'"),
            "ok");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a1.SendAudio(TestClient::AudioPayload(uint8_t(i))));
  a1.SendByte(MT_ENDTX);
  ASSERT_EQ(browser.Command("wait document.querySelector('#heard tr[data-callsign=\"A1TALK\"]')"),
            "ok");
  EXPECT_EQ(browser.Command(Text("#heard tr[data-callsign=\"A1TALK\"] td:nth-child(2)")),
            "\"NET (alpha)\"");

  // It leaves over there; the page here lets it go.
  a1.Close();
  EXPECT_EQ(browser.Command("wait !document.querySelector('li[data-callsign=\"A1TALK\"]')"), "ok");
}

}  // namespace
