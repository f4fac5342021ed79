// The dashboard of a linked server under axe-core, in Debian's headless
// Chromium: the link's fact (up, and down in its warning colour) and the
// server beside each member, ours and a linked one's, read as well as the
// rest of the page. The plane runs in process with a real server whose link
// status the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tests/web/BrowserProbe.h"
#include "tests/web/LinkPlaneFixture.h"

namespace {

using nlohmann::json;

const std::string Axe = std::string(KIVOX_BINARY_DIR) + "/npm/node_modules/axe-core/axe.min.js";

class DashboardLinkAccessibility : public LinkPlaneFixture {
 protected:
  DashboardLinkAccessibility() { timing_.ReadTimeoutMs = 600000; }

  // Serious and critical violations, described; the others are printed.
  std::string Blocking(TBrowserProbe& browser, const std::string& where) {
    const std::string answer = browser.Command("axe " + Axe);
    const json violations = json::parse(answer, nullptr, false);
    if (!violations.is_array()) return "axe answered " + answer;
    std::string blocking;
    for (const auto& v : violations) {
      std::string text = v["impact"].get<std::string>() + " " + v["id"].get<std::string>() + ": " +
                         v["help"].get<std::string>() + " at";
      for (const auto& node : v["nodes"]) text += " [" + node.get<std::string>() + "]";
      if (v["impact"] == "serious" || v["impact"] == "critical")
        blocking += text + "\n";
      else
        std::cout << "axe, " << where << ": " << text << "\n";
    }
    return blocking;
  }
};

TEST_F(DashboardLinkAccessibility, AxeFindsNothingSeriousInTheLinkFactOrTheMembersServers) {
  ASSERT_TRUE(std::filesystem::exists(Chromium)) << "make test installs Debian's chromium";
  ASSERT_TRUE(std::filesystem::exists(Axe)) << Axe << ": check.npm_install installs it";
  SetLink(LinkUp());
  Joined("G0AAA", "101");
  TBrowserProbe browser("http://127.0.0.1:" + std::to_string(http_) + "/");
  ASSERT_EQ(browser.Line(), "ready");
  ASSERT_EQ(browser.Command("wait document.querySelector('li[data-callsign] .server')"), "ok");
  // A member on a linked server, talking, as the link will report one.
  ASSERT_EQ(browser.Command(LinkedMemberOnThePage("101", "G0RMT", "bravo.example")), "true");
  ASSERT_EQ(browser.Command("wait document.querySelector('li.talking .server.remote')"), "ok");
  EXPECT_EQ(Blocking(browser, "link up"), "");

  TKivoxLinkStatus down = LinkUp();
  down.Up = false;
  down.State = "name in use";
  SetLink(down);
  Joined("G0BBB", "LOBBY");
  ASSERT_EQ(browser.Command("wait document.getElementById('link').classList.contains('down')"),
            "ok");
  for (const char* size : {"1280 800", "390 844"}) {
    ASSERT_EQ(browser.Command(std::string("size ") + size), "ok");
    EXPECT_EQ(Blocking(browser, std::string("link down at ") + size), "") << size;
  }
}

}  // namespace
