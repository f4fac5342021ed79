// kivostat in a real terminal, reaching the daemon over IPv6.
#include <gtest/gtest.h>

#include <string>

#include "tests/console/KivostatPane.h"

namespace {

class KivostatIPv6 : public KivostatTest {
 protected:
  void SetUp() override {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    KivostatTest::SetUp();
  }
};

// The prompt takes ::1 as typed, the list comes over IPv6, and the settings
// keep the address as it was typed.
TEST_F(KivostatIPv6, PromptTakesTheIPv6LoopbackAndTheListArrivesOverIt) {
  StartDaemon();
  JoinUser("G6SIX", "101");
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.Answer("Server Domain : ", "::1")) << pane.Capture();
  ASSERT_TRUE(pane.Answer("Port : ", std::to_string(daemon_.Port()))) << pane.Capture();
  ASSERT_TRUE(pane.Answer("Password : ", KivostatPassword)) << pane.Capture();
  ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
  EXPECT_NE(pane.Capture().find("G6SIX"), std::string::npos) << pane.Capture();
  EXPECT_EQ(ReadConf(), "::1\n" + std::to_string(daemon_.Port()) + "\n" + KivostatPassword + "\n");
  EXPECT_TRUE(daemon_.WaitForLine("xlog.txt", "Audit: login from ::1"));
}

TEST_F(KivostatIPv6, BracketedAddressInTheSettingsConnectsToo) {
  StartDaemon();
  WriteConf("[::1]\n" + std::to_string(daemon_.Port()) + "\n" + KivostatPassword + "\n");
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
}

// A name stands for addresses the resolver chooses: the failure line says
// which were tried; a literal that is its own only address is not repeated.
TEST_F(KivostatIPv6, FailedConnectNamesTheAddressesTried) {
  const uint16_t port = DaemonProcess::NobodysPort;
  struct Case {
    std::string Host;
    std::string Line;
  } cases[] = {
      {"::1", "kivostat: cannot connect to ::1 port " + std::to_string(port) +
                  ": Connection refused\n"},
      {"localhost", "kivostat: cannot connect to localhost port " + std::to_string(port) +
                        " (tried "},
  };
  for (const auto& c : cases) {
    WriteConf(c.Host + "\n" + std::to_string(port) + "\n" + KivostatPassword + "\n");
    KivostatPane pane(dir_);
    ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
    const std::string screen = pane.Capture();
    const auto line = screen.find(c.Line);
    EXPECT_NE(line, std::string::npos) << screen;
    if (c.Host == "localhost" && line != std::string::npos) {
      EXPECT_NE(screen.find("127.0.0.1", line), std::string::npos) << screen;
    }
    EXPECT_NE(pane.ExitStatus(), 0);
  }
}

}  // namespace
