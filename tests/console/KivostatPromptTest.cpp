/*
 * Runs the kivostat binary to test its settings prompts: without a terminal, with --version, and
 * in a tmux pane where answers are typed, a bad port is asked again, and input ends or is
 * interrupted. Each test checks what reached the screen or the output, the exit status, and
 * whether kivostat.conf exists afterwards and with which mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/console/KivostatPane.h"

namespace {

class KivostatPrompt : public KivostatTest {};

// Without a terminal the prompts read nothing, and the empty answers were
// saved as a file that every later run failed on.
TEST_F(KivostatPrompt, PromptWithoutTerminalWroteSettingsThatCannotWork) {
  // Reading input from /dev/null gives kivostat no terminal; --help must not skip the settings
  // check either.
  for (const std::string arguments : {"", " --help"}) {
    const std::string output = RunCommand("cd '" + dir_ + "' && '" + KIVOSTAT_BINARY + "'" +
                                          arguments + " </dev/null 2>&1; echo EXIT=$?");
    EXPECT_NE(output.find("there is no terminal to ask for them on"), std::string::npos) << output;
    // Any exit status other than 0 counts as a failure to start here.
    EXPECT_EQ(output.find("EXIT=0"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(ConfPath())) << output;
  }
}

TEST_F(KivostatPrompt, VersionIsPrintedWithoutSettingsOrPrompts) {
  const std::string output = RunCommand("cd '" + dir_ + "' && '" + KIVOSTAT_BINARY +
                                        "' --version </dev/null 2>&1; echo EXIT=$?");
  // The output must be exactly the version line, with no prompt before it.
  EXPECT_EQ(output, std::string("kivostat ") + KIVOX_VERSION + "\nEXIT=0\n");
  EXPECT_FALSE(std::filesystem::exists(ConfPath()));
}

TEST_F(KivostatPrompt, BadPortIsAskedAgainAndPasswordIsNotShown) {
  StartDaemon();
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.Answer("Server Domain : ", "127.0.0.1")) << pane.Capture();
  ASSERT_TRUE(pane.Answer("Port : ", "ten")) << pane.Capture();
  // The error and the repeated prompt must come before any password prompt is shown.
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
  EXPECT_EQ(ReadConf(),
            "127.0.0.1\n" + std::to_string(daemon_.Port()) + "\n" + KivostatPassword + "\n");
  struct stat status {};
  ASSERT_EQ(::stat(ConfPath().c_str(), &status), 0);
  // The settings saved from the prompt must be readable by the owner only.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// End of input at a prompt, or an interrupt while the password is typed
// unseen: nothing is saved, and the terminal gets its echo back.
TEST_F(KivostatPrompt, PromptLeftUnansweredWritesNoSettingsAndRestoresTheTerminal) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> Answers;
    std::string LastPrompt;
    std::string Key;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {{{"Server Domain : ", "127.0.0.1"}}, "Port : ", "C-d", "kivostat.conf was not written"},
      {{{"Server Domain : ", "127.0.0.1"}, {"Port : ", "10024"}},
       "Password : ",
       "C-d",
       "kivostat.conf was not written"},
      {{{"Server Domain : ", "127.0.0.1"}, {"Port : ", "10024"}}, "Password : ", "C-c", ""},
  };
  for (const Case& c : cases) {
    KivostatPane pane(dir_);
    for (const auto& [prompt, answer] : c.Answers)
      ASSERT_TRUE(pane.Answer(prompt, answer)) << pane.Capture();
    ASSERT_TRUE(pane.WaitFor(c.LastPrompt)) << pane.Capture();
    // The echo goes off just after the password prompt is shown.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pane.Press(c.Key);
    ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
    const std::string screen = pane.Capture();
    EXPECT_NE(pane.ExitStatus(), 0) << screen;
    EXPECT_NE(screen.find(c.Message), std::string::npos) << screen;
    // The wrapper prints this only when stty -g matches its value from before kivostat started, so
    // echo must have been turned back on.
    EXPECT_NE(screen.find("TERMINAL-RESTORED"), std::string::npos) << screen;
    EXPECT_FALSE(std::filesystem::exists(ConfPath())) << screen;
  }
}

}  // namespace
