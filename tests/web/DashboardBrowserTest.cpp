// The dashboard in Debian's headless Chromium, the way an operator sees it,
// while real clients talk to the real kivoxd. Chromium is driven over its
// DevTools pipe by tests/web/dashboard_probe.py.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/KivoxSettings.h"
#include "tests/web/BrowserProbe.h"
#include "tests/web/PlaneTestSupport.h"

namespace {

using namespace std::chrono;

std::string TalkerIn(const std::string& room) {
  return "(document.querySelector('.room[data-room=\"" + room +
         "\"] li.talking') || {dataset: {}}).dataset.callsign";
}

TEST(DashboardBrowser, ShowsRoomsFollowsTheTalkerListsLastHeardAndSaysWhenTheServerIsGone) {
  ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
  const uint16_t http = DaemonProcess::FreePort();
  DaemonOptions options = PlaneOptions(http);
  options.Settings.ServerDomain = "kivox.example.org";
  options.Settings.ServerComment = "Kivox test server";
  options.Settings.MaxUsers = 50;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TestClient alpha, bravo, charlie;
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));
  ASSERT_TRUE(Admit(bravo, daemon.Port(), "G0BBB", "101", 2));
  ASSERT_TRUE(Admit(charlie, daemon.Port(), "G0CCC", "LOBBY", 3));
  bravo.SetAutoAnswerPings(true);

  TBrowserProbe browser("http://127.0.0.1:" + std::to_string(http) + "/");
  ASSERT_EQ(browser.Line(), "ready");
  ASSERT_EQ(browser.Command("wait document.querySelectorAll('li[data-callsign]').length == 3"),
            "ok");
  EXPECT_EQ(browser.Command("eval document.getElementById('domain').textContent"),
            "\"kivox.example.org\"");
  EXPECT_EQ(browser.Command("eval document.getElementById('users').textContent"), "\"3 / 50\"");
  EXPECT_EQ(browser.Command("eval [...document.querySelectorAll('.room[data-room=\"101\"] "
                            "li[data-callsign]')].map(e => e.dataset.callsign).join()"),
            "\"G0AAA,G0BBB\"");
  EXPECT_EQ(browser.Command("eval " + TalkerIn("101")), "null");

  // The talker is highlighted from the event stream, well before the next
  // status poll. The members come from the first poll, which may be answered
  // before the stream is open; a key-up before that would never be seen.
  ASSERT_EQ(browser.Command("wait document.body.dataset.live == 'true'"), "ok");
  const auto keyed = steady_clock::now();
  alpha.SendAudio(TestClient::AudioPayload(1));
  ASSERT_EQ(browser.Command("wait " + TalkerIn("101") + " == 'G0AAA'"), "ok");
  EXPECT_LT(steady_clock::now() - keyed, seconds(1));
  for (int i = 0; i < 10; ++i) alpha.SendAudio(TestClient::AudioPayload(uint8_t(i)));

  alpha.SendByte(MT_ENDTX);
  ASSERT_EQ(browser.Command("wait !" + TalkerIn("101")), "ok");
  ASSERT_EQ(browser.Command("wait document.querySelector('#heard tr[data-callsign=\"G0AAA\"]')"),
            "ok");
  EXPECT_EQ(browser.Command("eval document.querySelector('#heard tr[data-callsign=\"G0AAA\"] "
                            "td:nth-child(2)').textContent"),
            "\"101\"");

  // The picture for the README: a row heard, another station talking.
  charlie.SendAudio(TestClient::AudioPayload(2));
  ASSERT_EQ(browser.Command("wait " + TalkerIn("LOBBY") + " == 'G0CCC'"), "ok");
  EXPECT_EQ(browser.Command("screenshot " + std::string(KIVOX_BINARY_DIR) + "/dashboard.png"), "ok");
  charlie.SendByte(MT_ENDTX);

  // On a phone the page fits the screen's width.
  ASSERT_EQ(browser.Command("size 390 844"), "ok");
  EXPECT_EQ(browser.Command("wait document.documentElement.scrollWidth <= 390"), "ok")
      << browser.Command("eval document.documentElement.scrollWidth");
  ASSERT_EQ(browser.Command("size 1280 800"), "ok");

  // The daemon goes away: the page says so, then recovers by itself.
  EXPECT_EQ(browser.Command("eval document.getElementById('connection').hidden"), "true");
  alpha.Close();
  bravo.Close();
  charlie.Close();
  ASSERT_EQ(daemon.Stop(), 0);
  ASSERT_EQ(browser.Command("wait !document.getElementById('connection').hidden"), "ok");
  EXPECT_EQ(browser.Command("eval document.getElementById('connection').textContent"),
            "\"Connection lost, retrying…\"");
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  EXPECT_EQ(browser.Command("wait document.getElementById('connection').hidden"), "ok");
}

// The default address was on the browsers' list of blocked ports and
// Chromium answered ERR_UNSAFE_PORT. In a network namespace of the test's
// own, the daemon takes the default port without an Http line.
TEST(DashboardBrowser, TheDefaultAddressOpensInTheBrowser) {
  ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
  if (!NetworkNamespacesAvailable()) GTEST_SKIP() << "no network namespaces here";
  DaemonOptions options;
  options.ConfLines = {};
  options.Settings.ServerDomain = "default.example.org";
  DaemonProcess daemon(options);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(TKivoxPlaneSettings{}.HttpPort) + "/";
  TBrowserProbe browser(url, InPrivateNetwork(daemon));
  ASSERT_EQ(browser.Line(), "ready") << daemon.ReadFile("start.err");
  ASSERT_EQ(browser.Command("wait document.body.dataset.live == 'true'"), "ok");
  EXPECT_EQ(browser.Command("eval document.getElementById('domain').textContent"),
            "\"default.example.org\"");
  EXPECT_EQ(browser.Command("eval location.href"), "\"" + url + "\"");
}

// A status answer asked for before a key-up but read after its event must not
// take the talker away again: the page's fetch holds the answer back until
// the key-up has been seen.
TEST(DashboardBrowser, StatusAnswerOlderThanAKeyUpDoesNotHideTheTalker) {
  ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TestClient delta;
  ASSERT_TRUE(Admit(delta, daemon.Port(), "G0DDD", "LOBBY", 4));
  TBrowserProbe browser("http://127.0.0.1:" + std::to_string(http) + "/");
  ASSERT_EQ(browser.Line(), "ready");
  ASSERT_EQ(browser.Command("wait document.querySelector('li[data-callsign]')"), "ok");
  ASSERT_EQ(browser.Command("wait document.body.dataset.live == 'true'"), "ok");

  ASSERT_EQ(browser.Command(
                "eval (() => { window.plainFetch = window.fetch; window.held = [];"
                " window.statusHeld = 0;"
                " window.fetch = async (...args) => { const answer = await plainFetch(...args);"
                " if (String(args[0]).startsWith('/api/v1/status')) { window.statusHeld = 1;"
                " await new Promise(go => held.push(go));"
                " window.statusBefore = state.status; window.statusHeld = 2; }"
                " return answer; }; refreshStatus(); return true; })()"),
            "true");
  ASSERT_EQ(browser.Command("wait window.statusHeld == 1"), "ok");
  delta.SendAudio(TestClient::AudioPayload(3));
  ASSERT_EQ(browser.Command("wait " + TalkerIn("LOBBY") + " == 'G0DDD'"), "ok");
  ASSERT_EQ(browser.Command("eval window.fetch = plainFetch, held.forEach(go => go()), true"),
            "true");
  ASSERT_EQ(browser.Command("wait window.statusHeld == 2 && state.status !== window.statusBefore"),
            "ok");
  EXPECT_EQ(browser.Command("eval " + TalkerIn("LOBBY")), "\"G0DDD\"");
}

// A member keeps the floor by sending audio every 100 ms from a thread of
// its own, until the test is done with it.
class TKeyedUp {
 public:
  explicit TKeyedUp(TestClient& client)
      : thread_([&client](std::stop_token stop) {
          for (uint8_t i = 0; !stop.stop_requested(); ++i) {
            client.SendAudio(TestClient::AudioPayload(i));
            std::this_thread::sleep_for(milliseconds(100));
          }
        }) {}

 private:
  std::jthread thread_;
};

// The page counts the uptime on by itself between status polls, which come
// every ten seconds: here it must move twice while the page asks nothing.
TEST(DashboardBrowser, UptimeTicksEverySecondBetweenStatusPolls) {
  ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TBrowserProbe browser("http://127.0.0.1:" + std::to_string(http) + "/");
  ASSERT_EQ(browser.Line(), "ready");
  ASSERT_EQ(browser.Command("wait document.getElementById('uptime').textContent.endsWith('s')"),
            "ok");
  ASSERT_EQ(browser.Command("eval (() => { window.statusAsks = 0; const plain = window.fetch;"
                            " window.fetch = (...args) => { if (String(args[0])"
                            ".startsWith('/api/v1/status')) ++window.statusAsks;"
                            " return plain(...args); }; return true; })()"),
            "true");
  for (int change = 0; change < 2; ++change) {
    ASSERT_EQ(browser.Command("eval (window.seen = document.getElementById('uptime').textContent,"
                              " true)"),
              "true");
    ASSERT_EQ(browser.Command("wait document.getElementById('uptime').textContent != window.seen"),
              "ok");
  }
  // A poll may fall in the window; then both changes cannot both be its.
  EXPECT_LE(std::stoi(browser.Command("eval window.statusAsks")), 1);
}

TEST(DashboardBrowser, TalkersCardShowsHowLongTheTransmissionHasRun) {
  ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  // Members join once the browser is up: a client silent for 12 s is
  // dropped, and a browser may take that long to start on a busy machine.
  TBrowserProbe browser("http://127.0.0.1:" + std::to_string(http) + "/");
  ASSERT_EQ(browser.Line(), "ready");
  ASSERT_EQ(browser.Command("wait document.body.dataset.live == 'true'"), "ok");
  TestClient alpha, bravo;
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));
  ASSERT_TRUE(Admit(bravo, daemon.Port(), "G0BBB", "101", 2));
  ASSERT_EQ(browser.Command("wait document.querySelectorAll('li[data-callsign]').length == 2"),
            "ok");
  const std::string line = "(document.querySelector('.room[data-room=\"101\"] .txtime') || {})"
                           ".textContent";
  {
    TKeyedUp keyed(alpha);
    ASSERT_EQ(browser.Command("wait " + line + " == 'G0AAA talking 0:00'"), "ok")
        << browser.Command("eval " + line);
    ASSERT_EQ(browser.Command("wait /^G0AAA talking 0:0[2-9]$/.test(" + line + ")"), "ok")
        << browser.Command("eval " + line);
  }
  alpha.SendByte(MT_ENDTX);
  ASSERT_EQ(browser.Command("wait " + line + " === undefined"), "ok");

  // The next transmission counts from nought again.
  TKeyedUp again(bravo);
  ASSERT_EQ(browser.Command("wait " + line + " == 'G0BBB talking 0:00'"), "ok")
      << browser.Command("eval " + line);
}

// With ten rooms the last-heard table would fall below the fold of a
// 1280 x 800 screen under the rooms; there it stands beside them.
TEST(DashboardBrowser, WithTenRoomsLastHeardIsBesideTheRoomsOnAWideScreen) {
  ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
  const uint16_t http = DaemonProcess::FreePort();
  DaemonOptions options = PlaneOptions(http);
  options.Settings.MaxUsers = 50;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TBrowserProbe browser("http://127.0.0.1:" + std::to_string(http) + "/");
  ASSERT_EQ(browser.Line(), "ready");
  ASSERT_EQ(browser.Command("wait document.body.dataset.live == 'true'"), "ok");
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    const std::string call = "G" + std::to_string(i) + "ROOM";
    ASSERT_TRUE(Admit(*clients.back(), daemon.Port(), call, "ROOM" + std::to_string(i), 10 + i));
  }
  ASSERT_EQ(browser.Command("size 1280 800"), "ok");
  ASSERT_EQ(browser.Command("wait document.querySelectorAll('.room').length >= 11"), "ok");
  const std::string heard = "document.getElementById('heard').closest('section').getBoundingClientRect()";
  const std::string rooms = "document.getElementById('rooms').closest('section').getBoundingClientRect()";
  EXPECT_EQ(browser.Command("eval " + heard + ".top < 800 - 100"), "true")
      << browser.Command("eval " + heard + ".top");
  EXPECT_EQ(browser.Command("eval " + heard + ".left >= " + rooms + ".right"), "true")
      << browser.Command("eval JSON.stringify([" + heard + ", " + rooms + "])");
  // On a phone they stack, and the page still fits the screen's width.
  ASSERT_EQ(browser.Command("size 390 844"), "ok");
  EXPECT_EQ(browser.Command("wait " + heard + ".top >= " + rooms + ".bottom"), "ok");
  EXPECT_EQ(browser.Command("wait document.documentElement.scrollWidth <= 390"), "ok");
}

}  // namespace
