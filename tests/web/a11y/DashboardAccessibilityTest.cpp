// The dashboard as assistive technology and the keyboard meet it: axe-core
// (pinned in tests/checks/npm) run in Debian's headless Chromium on a page
// with members, a talker and last-heard rows, the keyboard alone, and the
// live region a screen reader speaks from.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tests/web/BrowserProbe.h"
#include "tests/web/PlaneTestSupport.h"

namespace {

using nlohmann::json;

const std::string Axe = std::string(KIVOX_BINARY_DIR) + "/npm/node_modules/axe-core/axe.min.js";

// Violations of these impacts fail; "minor" and "moderate" ones are only
// printed.
bool Blocking(const json& violation) {
  return violation["impact"] == "serious" || violation["impact"] == "critical";
}

std::string Describe(const json& violations) {
  std::string text;
  for (const auto& v : violations) {
    text += v["impact"].get<std::string>() + " " + v["id"].get<std::string>() + ": " +
            v["help"].get<std::string>() + " at";
    for (const auto& node : v["nodes"]) text += " [" + node.get<std::string>() + "]";
    text += "\n";
  }
  return text;
}

class DashboardAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
    ASSERT_TRUE(std::filesystem::exists(Axe)) << Axe << ": check.npm_install installs it";
    DaemonOptions options = PlaneOptions(http_);
    options.Settings.ServerDomain = "kivox.example.org";
    options.Settings.ServerComment = "Kivox test server";
    daemon_ = std::make_unique<DaemonProcess>(options);
    ASSERT_TRUE(daemon_->Start()) << daemon_->StartOut() << daemon_->StartErr();
    browser_ = std::make_unique<TBrowserProbe>("http://127.0.0.1:" + std::to_string(http_) + "/");
    ASSERT_EQ(browser_->Line(), "ready");
    ASSERT_EQ(browser_->Command("wait document.body.dataset.live == 'true'"), "ok");
    // Members join once the browser is up: a client silent for 12 s is
    // dropped, and a browser may take that long to start on a busy machine.
    ASSERT_TRUE(Admit(alpha_, daemon_->Port(), "G0AAA", "101", 1));
    ASSERT_TRUE(Admit(bravo_, daemon_->Port(), "G0BBB", "101", 2));
    ASSERT_TRUE(Admit(charlie_, daemon_->Port(), "G0CCC", "LOBBY", 3));
    ASSERT_EQ(browser_->Command("wait document.querySelectorAll('li[data-callsign]').length == 3"),
              "ok");
  }

  // A transmission done, so that last heard has a row, and another under way.
  void FillThePage() {
    alpha_.SendAudio(TestClient::AudioPayload(1));
    ASSERT_EQ(browser_->Command("wait document.querySelector('li.talking')"), "ok")
        << HttpGet(http_, "/api/v1/status").Body << "\n"
        << browser_->Command("eval document.getElementById('rooms').textContent");
    alpha_.SendByte(MT_ENDTX);
    ASSERT_EQ(browser_->Command("wait document.querySelector('#heard tr[data-callsign]')"), "ok");
    charlie_.SendAudio(TestClient::AudioPayload(2));
    ASSERT_EQ(
        browser_->Command("wait document.querySelector('li.talking[data-callsign=\"G0CCC\"]')"),
        "ok");
  }

  json RunAxe() {
    const std::string answer = browser_->Command("axe " + Axe);
    json violations = json::parse(answer, nullptr, false);
    EXPECT_TRUE(violations.is_array()) << answer;
    return violations.is_array() ? violations : json::array();
  }

  uint16_t http_ = DaemonProcess::FreePort();
  std::unique_ptr<DaemonProcess> daemon_;
  TestClient alpha_, bravo_, charlie_;
  std::unique_ptr<TBrowserProbe> browser_;
};

TEST_F(DashboardAccessibility, AxeFindsNothingSeriousWithMembersATalkerAndLastHeardRows) {
  FillThePage();
  for (const char* size : {"1280 800", "390 844"}) {
    ASSERT_EQ(browser_->Command(std::string("size ") + size), "ok");
    const json violations = RunAxe();
    json blocking = json::array();
    for (const auto& v : violations)
      if (Blocking(v)) blocking.push_back(v);
    EXPECT_TRUE(blocking.empty()) << size << "\n" << Describe(blocking);
    if (!violations.empty())
      std::cout << "axe, minor or moderate at " << size << ":\n" << Describe(violations);
  }
}

// axe itself is not content with anything: an image without a text
// alternative on the dashboard is reported, by the rule that says so.
TEST_F(DashboardAccessibility, AxeReportsAnImageWithoutText) {
  ASSERT_EQ(browser_->Command("eval (document.getElementById('rooms').before("
                              "Object.assign(document.createElement('img'), {src: '/x.png'})), "
                              "true)"),
            "true");
  const json violations = RunAxe();
  bool found = false;
  for (const auto& v : violations)
    if (v["id"] == "image-alt" && Blocking(v)) found = true;
  EXPECT_TRUE(found) << Describe(violations);
}

// Nothing on the page needs a mouse: the first Tab shows a link that takes
// the focus past the rooms to the last-heard table.
TEST_F(DashboardAccessibility, KeyboardAloneReachesTheLastHeardTable) {
  FillThePage();
  ASSERT_EQ(browser_->Command("key Tab"), "ok");
  EXPECT_EQ(browser_->Command("eval document.activeElement.textContent"), "\"Skip to last heard\"");
  // Visible while it has the focus.
  EXPECT_EQ(browser_->Command("eval document.activeElement.getBoundingClientRect().left >= 0"),
            "true");
  ASSERT_EQ(browser_->Command("key Enter"), "ok");
  EXPECT_EQ(browser_->Command("wait document.activeElement.contains("
                              "document.getElementById('heard'))"),
            "ok")
      << browser_->Command("eval document.activeElement.outerHTML.slice(0, 80)");
  EXPECT_EQ(browser_->Command("eval document.activeElement.getBoundingClientRect().top < 800"),
            "true");
}

// A screen reader speaks a polite live region: it names who keys up and in
// which room, and says when the room is clear.
TEST_F(DashboardAccessibility, LiveRegionAnnouncesTheTalker) {
  const std::string region = "document.querySelector('[aria-live=\"polite\"]')";
  ASSERT_EQ(browser_->Command("eval Boolean(" + region + ")"), "true");
  bravo_.SendAudio(TestClient::AudioPayload(3));
  EXPECT_EQ(browser_->Command("wait " + region + ".textContent == 'G0BBB is talking in 101'"),
            "ok")
      << browser_->Command("eval " + region + ".textContent");
  bravo_.SendByte(MT_ENDTX);
  EXPECT_EQ(
      browser_->Command("wait " + region + ".textContent == 'G0BBB stopped talking in 101'"),
      "ok")
      << browser_->Command("eval " + region + ".textContent");
}

}  // namespace
