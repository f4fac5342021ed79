#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/DaemonProcess.h"

namespace {

namespace fs = std::filesystem;

// The bytes of a file holding one stored bar.
const std::string StoredBar = [] {
  std::string bytes(4 + 191, '\0');
  bytes[0] = 1;       // count
  bytes[4] = 42;      // ClientID
  bytes[4 + 20] = 3;  // Kind: barred
  return bytes;
}();

struct UnreadableCase {
  const char* Name;
  // Makes `file` exist but unreadable; false when this process could read
  // it anyway (mode 000 does not stop root).
  bool (*Spoil)(const fs::path& file);
};

class UnreadableRestrictionsAtStart : public testing::TestWithParam<UnreadableCase> {};

// A restrictions file that existed but could not be read was rewritten empty
// at start without a word, and a barred client could then join. kivoxd now
// refuses to start, says why on standard error and in its log, and leaves
// the file alone.
TEST_P(UnreadableRestrictionsAtStart, KivoxdRefusesToStartSaysWhyAndLeavesTheFileAlone) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  const fs::path file = daemon.Path("restrictions.kivox");
  if (!GetParam().Spoil(file)) GTEST_SKIP() << "this process can read the file anyway";
  const auto before = fs::symlink_status(file).type();

  daemon.Launch();
  const auto code = daemon.WaitExit(20000);
  ASSERT_TRUE(code) << "kivoxd kept running";
  EXPECT_NE(*code, 0);
  EXPECT_NE(daemon.StartErr().find("Cannot read restrictions.kivox"), std::string::npos)
      << daemon.StartErr();
  EXPECT_NE(daemon.ReadFile("xlog.txt").find("Cannot read restrictions.kivox"), std::string::npos);
  EXPECT_FALSE(daemon.Listening(daemon.Port()));

  EXPECT_EQ(fs::symlink_status(file).type(), before);
  std::error_code ignored;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ignored);
  if (before == fs::file_type::regular) {
    EXPECT_EQ(daemon.ReadFile("restrictions.kivox"), StoredBar);
  }
  EXPECT_FALSE(fs::exists(daemon.Path("restrictions.kivox.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableRestrictionsAtStart,
    testing::Values(
        UnreadableCase{"ModeZero",
                       [](const fs::path& file) {
                         std::ofstream(file, std::ios::binary) << StoredBar;
                         fs::permissions(file, fs::perms::none);
                         return !std::ifstream(file).is_open();
                       }},
        UnreadableCase{"ADirectory", [](const fs::path& file) { return fs::create_directory(file); }},
        UnreadableCase{"ASymlinkLoop",
                       [](const fs::path& file) {
                         fs::create_symlink(file.filename(), file);
                         return true;
                       }}),
    [](const testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.Name); });

}  // namespace
