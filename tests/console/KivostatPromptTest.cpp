#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/console/KivostatPane.h"

namespace {

class KivostatPrompt : public KivostatTest {};

// Without a terminal the prompts read nothing, and the empty answers were
// saved as a file that every later run failed on.
TEST_F(KivostatPrompt, PromptWithoutTerminalWroteSettingsThatCannotWork) {
  for (const std::string arguments : {"", " --help"}) {
    const std::string output = RunCommand("cd '" + dir_ + "' && '" + KIVOSTAT_BINARY + "'" + arguments +
                                          " </dev/null 2>&1; echo EXIT=$?");
    EXPECT_NE(output.find("there is no terminal to ask for them on"), std::string::npos) << output;
    EXPECT_EQ(output.find("EXIT=0"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(ConfPath())) << output;
  }
}

TEST_F(KivostatPrompt, VersionIsPrintedWithoutSettingsOrPrompts) {
  const std::string output =
      RunCommand("cd '" + dir_ + "' && '" + KIVOSTAT_BINARY + "' --version </dev/null 2>&1; echo EXIT=$?");
  EXPECT_EQ(output, std::string("kivostat ") + KIVOX_VERSION + "\nEXIT=0\n");
  EXPECT_FALSE(std::filesystem::exists(ConfPath()));
}

TEST_F(KivostatPrompt, BadPortIsAskedAgainAndPasswordIsNotShown) {
  StartDaemon();
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("Server Domain : ")) << pane.Capture();
  pane.Type("127.0.0.1");
  pane.Press("Enter");
  ASSERT_TRUE(pane.WaitFor("Port : "));
  pane.Type("ten");
  pane.Press("Enter");
  ASSERT_TRUE(pane.WaitFor("The port must be a number from 1 to 65535\nPort : ")) << pane.Capture();
  EXPECT_EQ(pane.Capture().find("Password : "), std::string::npos) << pane.Capture();
  pane.Type(std::to_string(daemon_.Port()));
  pane.Press("Enter");
  ASSERT_TRUE(pane.WaitFor("Password : "));
  pane.Type(KivostatPassword);
  // Typed, not yet entered: nothing of it is on the screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pane.Capture().find(KivostatPassword), std::string::npos) << pane.Capture();
  pane.Press("Enter");
  ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
  EXPECT_EQ(ReadConf(), "127.0.0.1\n" + std::to_string(daemon_.Port()) + "\n" + KivostatPassword + "\n");
  struct stat status {};
  ASSERT_EQ(::stat(ConfPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(KivostatPrompt, InputEndedAtThePromptWritesNoSettings) {
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("Server Domain : ")) << pane.Capture();
  pane.Type("127.0.0.1");
  pane.Press("Enter");
  ASSERT_TRUE(pane.WaitFor("Port : "));
  pane.Press("C-d");
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  EXPECT_NE(pane.ExitStatus(), 0);
  EXPECT_NE(pane.Capture().find("kivostat.conf was not written"), std::string::npos) << pane.Capture();
  EXPECT_NE(pane.Capture().find("TERMINAL-RESTORED"), std::string::npos) << pane.Capture();
  EXPECT_FALSE(std::filesystem::exists(ConfPath()));
}

// Interrupted while the password is typed unseen, the program gives the
// terminal its echo back.
TEST_F(KivostatPrompt, InterruptAtThePasswordPromptRestoresTheTerminal) {
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("Server Domain : ")) << pane.Capture();
  pane.Type("127.0.0.1");
  pane.Press("Enter");
  ASSERT_TRUE(pane.WaitFor("Port : "));
  pane.Type("10024");
  pane.Press("Enter");
  ASSERT_TRUE(pane.WaitFor("Password : "));
  // The echo goes off just after the prompt is shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pane.Press("C-c");
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  EXPECT_NE(pane.Capture().find("TERMINAL-RESTORED"), std::string::npos) << pane.Capture();
  EXPECT_FALSE(std::filesystem::exists(ConfPath()));
}

}  // namespace
