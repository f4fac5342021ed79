// The dashboard of a linked server in Debian's headless Chromium: whether
// the link is up, which server each member is on, and where a transmission
// heard over the link was made. The plane runs in process with a real
// server whose link status the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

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

}  // namespace
