// The dashboard in Debian's headless Chromium, the way an operator sees it,
// while real clients talk to the real kivoxd. Chromium is driven over its
// DevTools pipe by tests/web/dashboard_probe.py.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "server/KivoxSettings.h"
#include "tests/web/PlaneTestSupport.h"

extern char** environ;

namespace {

using namespace std::chrono;

const char* const Chromium = "/usr/bin/chromium";

// One page in one browser, answering the probe's commands.
class TBrowserProbe {
 public:
  // prefix: a command line the probe runs under (InPrivateNetwork).
  explicit TBrowserProbe(const std::string& url, std::vector<std::string> prefix = {}) {
    char pattern[] = "/tmp/kivox-chromium-XXXXXX";
    profile_ = ::mkdtemp(pattern);
    int toProbe[2], fromProbe[2];
    if (::pipe(toProbe) != 0 || ::pipe(fromProbe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toProbe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromProbe[1], 1);
    posix_spawn_file_actions_addclose(&actions, toProbe[1]);
    posix_spawn_file_actions_addclose(&actions, fromProbe[0]);
    const std::string script = std::string(KIVOX_SOURCE_DIR) + "/tests/web/dashboard_probe.py";
    std::vector<std::string> args = std::move(prefix);
    for (const std::string& arg : {std::string("python3"), script, std::string(Chromium), url,
                                   profile_})
      args.push_back(arg);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toProbe[0]);
    ::close(fromProbe[1]);
    in_ = toProbe[1];
    out_ = fromProbe[0];
  }
  ~TBrowserProbe() {
    if (in_ >= 0) {
      (void)::write(in_, "quit\n", 5);
      ::close(in_);
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (out_ >= 0) ::close(out_);
    std::filesystem::remove_all(profile_);
  }

  // The probe's answer to one command; empty on time-out.
  std::string Command(const std::string& line, int timeoutMs = 45000) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != ssize_t(text.size())) return {};
    return Line(timeoutMs);
  }
  // The next line the probe prints ("ready" first).
  std::string Line(int timeoutMs = 60000) {
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd wait{out_, POLLIN, 0};
      if (::poll(&wait, 1, int(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, size_t(got));
    }
  }

 private:
  std::string profile_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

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

}  // namespace
