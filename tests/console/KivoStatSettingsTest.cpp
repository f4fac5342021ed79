#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/KivoStatSettings.h"

namespace {

TEST(KivoStatSettings, LinesEndInLineFeedCarriageReturnOrBoth) {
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
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/kivostat.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string dir_;
  std::string path_;
};

TEST_F(SettingsFile, OnlyExactlyThreeLinesAreTaken) {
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
  const TKivoStatSettings settings = PromptSettings(in, out);
  EXPECT_EQ(out.str(),
            "\nPlease enter KIVOSTAT settings:-\n\nServer Domain : Port : Password : ");
  Write("old\nfour\nline\nfile\n");
  ASSERT_TRUE(SaveSettings(path_, settings));
  std::ifstream file(path_, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "127.0.0.1\n10024\nTuRnStIlE\n");
}

TEST(KivoStatSettingsPort, PortLineMustBeADecimalPortNumber) {
  EXPECT_EQ(ParsePort("10024"), 10024);
  EXPECT_EQ(ParsePort(" 80 "), 80);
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
