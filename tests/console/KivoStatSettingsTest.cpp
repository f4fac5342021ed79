/*
 * Tests reading, asking for and saving the three-line kivostat.conf: host, port and password.
 * SplitLines breaks the file text, LoadSettings takes a file only when it has exactly three lines,
 * PromptSettings asks on given streams until every answer can work, and SaveSettings writes the
 * answers back with owner-only permissions. ParsePort is where the port is checked, and it reports
 * a bad value with its own exception.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/KivoStatSettings.h"

namespace {

TEST(KivoStatSettings, LinesEndInLineFeedCarriageReturnOrBoth) {
  // A final terminator does not add an empty line, "\r\n" counts as one break, and a file holding
  // only "\r\n" is one empty line.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb\nc\n", {"a", "b", "c"}},
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"a\n\nc\n", {"a", "", "c"}},
      {"\r\n", {""}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(SplitLines(text), lines) << text;
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivostat-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the writable buffer of pattern is
    // passed.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/kivostat.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps the "\r\n" endings exactly as the cases give them.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string dir_;
  std::string path_;
};

TEST_F(SettingsFile, OnlyExactlyThreeLinesAreTaken) {
  // Loading checks only the line count; a port that is no number still loads and is caught later
  // by ParsePort.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"host\r\n10024\r\nsecret\r\n", true},
      {"host\n10024\nsecret", true},
      {"host\nport-that-is-no-number\nsecret\n", true},
      {"host\n10024\n", false},
      {"host\n10024\nsecret\nextra\n", false},
      {"", false},
  };
  for (const auto& [text, accepted] : cases) {
    Write(text);
    TKivoStatSettings settings;
    EXPECT_EQ(LoadSettings(path_, settings), accepted) << text;
    if (accepted) {
      EXPECT_EQ(settings.ServerDomain, "host");
      EXPECT_EQ(settings.Password, "secret");
    }
  }
  TKivoStatSettings settings;
  EXPECT_FALSE(LoadSettings(dir_ + "/missing.conf", settings));
}

TEST_F(SettingsFile, PromptedAnswersAreWrittenAsThreeLines) {
  std::istringstream in("127.0.0.1\n10024\nTuRnStIlE\n");
  std::ostringstream out;
  const std::optional<TKivoStatSettings> settings = PromptSettings(in, out);
  ASSERT_TRUE(settings);
  // The output holds only the prompts, since answers read from a stream are never echoed.
  EXPECT_EQ(out.str(),
            "\nPlease enter KIVOSTAT settings:-\n\nServer Domain : Port : Password : ");
  // A four-line file is there before saving, so the check shows that SaveSettings replaces the
  // whole file rather than writing over its start.
  Write("old\nfour\nline\nfile\n");
  ASSERT_TRUE(SaveSettings(path_, *settings));
  std::ifstream file(path_, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "127.0.0.1\n10024\nTuRnStIlE\n");
}

// A port that is no port, or an empty answer, used to be saved, and every
// later run failed on the file.
TEST(KivoStatSettingsPrompt, PromptAcceptedAnswersThatCannotWork) {
  struct Case {
    std::string Input;
    std::optional<std::vector<std::string>> Answers;  // none: nothing to save
    int PortPrompts;
  };
  const std::vector<Case> cases = {
      {"host\nten\n70000\n0\n4464\npw\n", std::vector<std::string>{"host", "4464", "pw"}, 4},
      {"\n  \nhost\n10024\n\npw\n", std::vector<std::string>{"host", "10024", "pw"}, 1},
      {"", std::nullopt, 0},
      {"host\n", std::nullopt, 1},
      {"host\nten\n", std::nullopt, 2},
      {"host\n10024\n", std::nullopt, 1},
      {"host\n10024\n\n", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.Input);
    std::ostringstream out;
    const std::optional<TKivoStatSettings> settings = PromptSettings(in, out);
    ASSERT_EQ(settings.has_value(), c.Answers.has_value()) << c.Input;
    if (settings) {
      EXPECT_EQ(
          (std::vector<std::string>{settings->ServerDomain, settings->Port, settings->Password}),
          *c.Answers);
    }
    size_t prompts = 0;
    // Each search starts one past the last match, so every "Port : " is counted once.
    for (size_t at = out.str().find("Port : "); at != std::string::npos;
         at = out.str().find("Port : ", at + 1)) {
      ++prompts;
    }
    EXPECT_EQ(prompts, static_cast<size_t>(c.PortPrompts)) << c.Input << out.str();
  }
}

TEST(KivoStatSettingsPrompt, PasswordIsReadWithEchoOff) {
  std::istringstream in("host\n10024\nsecret\n");
  std::ostringstream out;
  std::vector<std::pair<bool, std::string>> switches;
  const auto settings =
      PromptSettings(in, out, [&](bool echo) { switches.emplace_back(echo, out.str()); });
  ASSERT_TRUE(settings);
  const std::string beforePassword =
      "\nPlease enter KIVOSTAT settings:-\n\nServer Domain : Port : Password : ";
  // Echo goes off only after "Password : " is printed and comes back right after the answer is
  // read.
  EXPECT_EQ(switches, (std::vector<std::pair<bool, std::string>>{{false, beforePassword},
                                                                 {true, beforePassword}}));
  // The final line feed replaces the Enter that the terminal did not echo.
  EXPECT_EQ(out.str(), beforePassword + "\n");
}

TEST_F(SettingsFile, SavedSettingsAreReadableByTheOwnerOnly) {
  // With umask 0 the 0600 result must come from SaveSettings itself and not from the process mask.
  const mode_t umaskBefore = ::umask(0);
  Write("old\n");
  std::filesystem::permissions(path_, std::filesystem::perms::all);
  // A stale temporary file with all permissions must not survive the save or give the new file its
  // mode.
  std::ofstream(path_ + ".tmp") << "left over";
  std::filesystem::permissions(path_ + ".tmp", std::filesystem::perms::all);
  const bool saved = SaveSettings(path_, {"host", "10024", "secret"});
  ::umask(umaskBefore);
  ASSERT_TRUE(saved);
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST(KivoStatSettingsPort, PortLineMustBeADecimalPortNumber) {
  EXPECT_EQ(ParsePort("10024"), 10024);
  EXPECT_EQ(ParsePort(" 80 "), 80);
  // Empty text, letters, trailing characters, 0, values above 65535, a minus sign and a value too
  // large for any integer type must all throw.
  for (const char* bad : {"", "abc", "10024x", "0", "65536", "-1", "99999999999"}) {
    EXPECT_THROW(ParsePort(bad), EKivoStatPortError) << bad;
  }
  try {
    ParsePort("abc");
  } catch (const EKivoStatPortError& error) {
    EXPECT_STREQ(error.what(), "The port \"abc\" in kivostat.conf is not a number from 1 to 65535");
  }
}

}  // namespace
