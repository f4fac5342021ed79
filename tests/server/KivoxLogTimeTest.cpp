/*
 * Tests the server's log writer, its line format and escaping, the local-time helpers and the
 * start log. Each file test makes a ScratchDir, whose temporary directory is deleted with it, and
 * reads results back with Contents for exact bytes or Lines for newline-split text. ZoneOverride
 * sets TZ for one test and restores the earlier value, or its absence, when the test ends.
 * Parameterized suites pin the column where the time starts and the date text written for chosen
 * instants.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "server/KivoxLog.h"
#include "server/KivoxTime.h"

namespace {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp rewrites the XXXXXX in place, so after the call pattern holds the name of the
    // directory it created.
    std::string pattern = (fs::temp_directory_path() / "kivox-log-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp");
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    // Removal errors go into the ignored code, so the destructor never throws.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string Contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  // getline drops each newline, so a blank log line shows up as an empty element and a final
  // newline adds none.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

const std::regex TimeOfDay("\\d\\d:\\d\\d:\\d\\d (AM|PM)");

// Restores the process's time zone when a test that changes it ends.
class ZoneOverride {
 public:
  explicit ZoneOverride(const char* zone) {
    // Only a TZ that was set is remembered; hadZone_ tells the destructor to unset TZ rather than
    // set it.
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
      hadZone_ = true;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // tzset runs after every change so the C library rereads TZ before the next local-time call.
  ~ZoneOverride() {
    if (hadZone_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool hadZone_ = false;
};

struct FormatCase {
  size_t MessageLength;
  size_t TimeColumn;  // zero-based index where the time text starts
};

class LogLineFormat : public testing::TestWithParam<FormatCase> {};

// The expected columns show the message padded to 55 characters and then four blanks: 10
// characters put the time at 59, while 56 characters give 56 + 4 = 60.
TEST_P(LogLineFormat, TimeFollowsThePaddedMessageAndFourBlanks) {
  const std::string message(GetParam().MessageLength, 'm');
  const std::string line = FormatLogLine(message, "02:05:09 PM");
  EXPECT_EQ(line.substr(0, message.size()), message);
  EXPECT_EQ(line.find_first_not_of(' ', message.size()), GetParam().TimeColumn);
  EXPECT_EQ(line.substr(GetParam().TimeColumn), "02:05:09 PM");
}

INSTANTIATE_TEST_SUITE_P(Widths, LogLineFormat,
                         testing::Values(FormatCase{1, 59}, FormatCase{10, 59}, FormatCase{55, 59},
                                         FormatCase{56, 60}, FormatCase{80, 84}));

// An empty message gets neither padding nor a time.
TEST(LogLineFormatEmpty, AnEmptyMessageIsAnEmptyLine) { EXPECT_EQ(FormatLogLine("", "12:00:00 AM"), ""); }

TEST(LogFile, ReplacesAnOldFileAndWritesRawAndTimedLines) {
  ScratchDir dir;
  const std::string name = dir.File("xlog.txt");
  std::ofstream(name) << "old contents\n";

  // Opening truncates an existing file, which is why the old contents are gone before anything is
  // written.
  TKivoxLogFile log(name);
  EXPECT_EQ(Contents(name), "");
  log.WriteRaw("Creating TCP server");
  log.Log("Client connected");
  log.Log("");

  const std::vector<std::string> lines = Lines(name);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Creating TCP server");
  // "Client connected" is 16 characters, and 43 blanks bring it to column 59, where the time
  // begins.
  EXPECT_EQ(lines[1].substr(0, 59), "Client connected" + std::string(43, ' '));
  EXPECT_TRUE(std::regex_match(lines[1].substr(59), TimeOfDay)) << lines[1];
  EXPECT_EQ(lines[2], "");
}

TEST(LogFile, TheFiveHundredAndFirstLineResetsTheFileAndCountingStartsOver) {
  ScratchDir dir;
  const std::string name = dir.File("xlog.txt");
  TKivoxLogFile log(name);
  log.WriteRaw("construction one");
  log.WriteRaw("construction two");
  // Only Log calls are counted. The two WriteRaw lines plus 500 logged lines make 502, and the
  // next Log replaces the file with a single reset line instead of writing its message.
  for (int i = 0; i < 500; ++i) {
    log.Log(i % 2 == 0 ? "line" : "");
  }
  EXPECT_EQ(Lines(name).size(), 502u);

  log.Log("the 501st");
  std::vector<std::string> lines = Lines(name);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("Logfile reset \\d\\d/\\d\\d/\\d\\d( \\d\\d:\\d\\d:\\d\\d (AM|PM))?")))
      << lines[0];

  // The reset line itself is not counted, so 500 more lines give 501. The following call then
  // resets again, even with an empty message.
  for (int i = 0; i < 500; ++i) {
    log.Log("again");
  }
  EXPECT_EQ(Lines(name).size(), 501u);
  log.Log("");
  EXPECT_EQ(Lines(name).size(), 1u);
}

TEST(LogFile, LinesAfterCloseAreDropped) {
  ScratchDir dir;
  const std::string name = dir.File("xlog.txt");
  TKivoxLogFile log(name);
  log.Log("before");
  log.Close();
  log.Log("after");
  // Only "before" reaches the file; Log after Close writes nothing.
  EXPECT_EQ(Lines(name).size(), 1u);
}

// Bytes below 0x20 and 0x7f become escapes, \n, \r and \t by name and the others as two hex
// digits. Bytes from 0x80 up, including invalid UTF-8, and backslashes pass unchanged.
TEST(LogEscape, ControlCharactersBecomeVisibleEscapesAndEveryOtherByteIsKept) {
  const struct {
    std::string Text, Logged;
  } cases[] = {
      {"G4ABC joins room : 101", "G4ABC joins room : 101"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xff\x80", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xff\x80"},
      {"back\\slash ~", "back\\slash ~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.Text), c.Logged) << c.Logged;
}

TEST(LogEscape, ClientTextOpeningALineIsQuotedOnlyWhenItHoldsABlank) {
  EXPECT_EQ(LeadingClientText("G4ABC/P"), "G4ABC/P");
  EXPECT_EQ(LeadingClientText(""), "");
  EXPECT_EQ(LeadingClientText("Admin lockout: 192.0.2.99 after 5 wrong passwords"),
            "'Admin lockout: 192.0.2.99 after 5 wrong passwords'");
}

TEST(LogFile, AMessageWithLineFeedsIsWrittenAsOneLine) {
  ScratchDir dir;
  const std::string file = dir.File("xlog.txt");
  {
    // The log goes out of scope before the file is read. Both write paths escape the line feed, so
    // the embedded text cannot appear as a line of its own.
    TKivoxLogFile log(file);
    log.WriteRaw("raw\nAdmin lockout: 192.0.2.99 after 5 wrong passwords");
    log.Log("G4ABC\nAdmin lockout: 192.0.2.99 after 5 wrong passwords joins room : 101");
  }
  const auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u) << Contents(file);
  EXPECT_EQ(lines[0], "raw\\nAdmin lockout: 192.0.2.99 after 5 wrong passwords");
  EXPECT_EQ(lines[1].rfind("G4ABC\\nAdmin lockout: 192.0.2.99", 0), 0u) << lines[1];
}

// The expectations show a fixed one-hour shift from Unix time: 0 becomes 3600, which is 01:00 on 1
// January 1970.
TEST(UnixToLocal, EpochIsOneOClockOnNewYearsDay1970) {
  EXPECT_EQ(UnixToLocal(0), 3600);
  const std::tm calendar = UnixToLocalTm(0);
  EXPECT_EQ(calendar.tm_year, 70);
  EXPECT_EQ(calendar.tm_mon, 0);
  EXPECT_EQ(calendar.tm_mday, 1);
  EXPECT_EQ(calendar.tm_hour, 1);
  EXPECT_EQ(calendar.tm_min, 0);
  EXPECT_EQ(calendar.tm_sec, 0);
}

struct DateTextCase {
  int32_t UnixSeconds;
  std::string Text;
};

class DateTimeTextFormat : public testing::TestWithParam<DateTextCase> {};

TEST_P(DateTimeTextFormat, WritesDateAndTwelveHourTimeButOnlyTheDateAtMidnight) {
  EXPECT_EQ(DateTimeText(UnixToLocalTm(GetParam().UnixSeconds)), GetParam().Text);
}

// Each instant is shifted by the hour first. 82800 becomes 86400, exactly midnight on 2 January,
// so only the date is written. 82801 gives 12:00:01 AM. 43509 becomes 47109, which is 13:05:09 and
// is written 01:05:09 PM. -3600 becomes 0, which is midnight again.
INSTANTIATE_TEST_SUITE_P(PosixLocale, DateTimeTextFormat,
                         testing::Values(DateTextCase{0, "01/01/70 01:00:00 AM"},
                                         DateTextCase{82800, "01/02/70"},
                                         DateTextCase{82801, "01/02/70 12:00:01 AM"},
                                         DateTextCase{43509, "01/01/70 01:05:09 PM"},
                                         DateTextCase{-3600, "01/01/70"}));

TEST(TimeOfDayText, UsesTheTwelveHourFormat) {
  EXPECT_TRUE(std::regex_match(TimeOfDayText(), TimeOfDay));
}

// The expectations fit an expiry that is shifted by the fixed hour and must then be later than
// local now. In UTC, now + 3600 beats now, but now - 3600 + 3600 only ties it.
TEST(StillAhead, AnExpiryEqualToNowStaysActiveForAnHourWhenLocalTimeIsUtc) {
  ZoneOverride zone("UTC0");
  const auto now = static_cast<int32_t>(std::time(nullptr));
  EXPECT_TRUE(StillAhead(now));
  EXPECT_FALSE(StillAhead(now - 3600));
  EXPECT_FALSE(StillAhead(now - 7200));
}

TEST(StillAhead, AZoneEastOfTheFixedHourEndsRestrictionsEarlier) {
  ZoneOverride zone("XST-2");
  const auto now = static_cast<int32_t>(std::time(nullptr));
  // XST-2 puts local time two hours ahead of UTC. So now + 3600, shifted to now + 7200, only ties
  // local now and fails, while now + 3700 reaches now + 7300 and passes.
  EXPECT_NEAR(static_cast<double>(LocalNowSeconds() - std::time(nullptr)), 7200.0, 1.0);
  EXPECT_FALSE(StillAhead(now));
  EXPECT_FALSE(StillAhead(now + 3600));
  EXPECT_TRUE(StillAhead(now + 3700));
}

TEST(StartLog, ALaterRunTruncatesAndTheOlderHandleAppendsAfterItsLines) {
  ScratchDir dir;
  const std::string name = dir.File("x.txt");
  std::ofstream(name) << "leftover from an earlier run\n";

  TStartLog daemon(name);
  daemon.Line("Starting");
  daemon.Line("Forking");
  EXPECT_EQ(Contents(name), "Starting\nForking\n");

  TStartLog control(name);
  control.Line("Starting");
  control.Line("checking for PID");
  // The daemon handle was opened before the control handle truncated the file, yet its line lands
  // after the control handle's lines.
  daemon.Line("Shutting down");

  const std::string contents = Contents(name);
  EXPECT_EQ(contents, "Starting\nchecking for PID\nShutting down\n");
  // A handle that kept writing at its old offset past the truncated end would leave a zero-filled
  // gap, and this check rules that out.
  EXPECT_EQ(contents.find('\0'), std::string::npos);
}

// The start log is a trace: a run goes on without it rather than end.
TEST(StartLog, AFileThatCannotBeCreatedIsLeftOutWithoutRaising) {
  ScratchDir dir;
  // The parent directory does not exist, so creating the file fails; construction and Line must
  // both return normally.
  EXPECT_NO_THROW(TStartLog(dir.File("missing/x.txt")).Line("Starting"));
}

TEST(StartLog, ARootOwnedLeftoverIsReplacedWhereTheDirectoryIsOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file another user cannot open";
  ScratchDir dir;
  const std::string name = dir.File("x.txt");
  std::ofstream(name) << "left by root\n";
  ASSERT_EQ(::chmod(name.c_str(), 0), 0);
  // Root may open anything, so the test drops to nobody, who owns the
  // directory but not the file, in a child process.
  ASSERT_EQ(::chown(dir.File("").c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 marks a failed switch to the unprivileged user. _exit skips the test framework's
    // cleanup in the forked copy.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    TStartLog log(name);
    log.Line("Starting");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The leftover has mode 0, so the child can only have written this by replacing the file in a
  // directory it owns, not by opening it.
  EXPECT_EQ(Contents(name), "Starting\n");
}

}  // namespace
