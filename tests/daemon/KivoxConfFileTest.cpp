/*
 * Exercises the daemon's settings-file code: loading a seven-line file by position into
 * TKivoxServerSettings while printing a summary, creating that file from seven typed answers,
 * strict integer parsing, and the helpers for the server ID, the directory address and the process
 * check. The ConfFileTest fixture gives each test its own temporary directory and file. Its Load
 * and Create wrappers turn an EKivoxSettingsError into its message text and always hand back what
 * was printed, so a test can check both the error and how far the summary got before it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/KivoxConfFile.h"
#include "daemon/KivoxDaemon.h"

namespace {

// A temporary directory holding one settings file.
class ConfFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer; a
  // null return fails the test before any file path is formed.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivoxconf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/kivoxd.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode writes the text byte for byte, so carriage-return line ends reach the loader
  // unchanged.
  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string Read() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Loads and answers the error text, empty when it loaded.
  std::string Load(TKivoxServerSettings& settings, std::string& printed) {
    std::ostringstream out;
    std::string error;
    try {
      // Only EKivoxSettingsError is caught, so any other exception fails the test; the printed
      // text is kept even when loading stops part way.
      LoadSettings(file_, settings, out);
    } catch (const EKivoxSettingsError& e) {
      error = e.what();
    }
    printed = out.str();
    return error;
  }
  std::string Create(const std::string& answers, TKivoxServerSettings& settings,
                     std::string& printed) {
    std::istringstream in(answers);
    std::ostringstream out;
    std::string error;
    try {
      CreateSettings(file_, settings, in, out);
    } catch (const EKivoxSettingsError& e) {
      error = e.what();
    }
    printed = out.str();
    return error;
  }

  std::string dir_;
  std::string file_;
};

// The text Create writes when every answer is left empty: empty domain, comment and email, then
// the default port, password, user limit and hold time.
const char* const DefaultFile =
    "ServerDomain=\nServerComment=\nServerEmail=\nPort=10024\nPassword=TuRnStIlE\n"
    "MaxUsers=0\nVoxHold=1000\n";

TEST_F(ConfFileTest, LoadPrintsSummaryLinesButNeverThePassword) {
  Write(
      "ServerDomain=kivox.example.org\nServerComment=Test = box\nServerEmail=a@example.org\n"
      "Port=10100\nPassword=SeCrEt\nMaxUsers=5\nVoxHold=750\n");
  TKivoxServerSettings s;
  std::string printed;
  ASSERT_EQ(Load(s, printed), "");
  EXPECT_EQ(printed,
            "\nDomain         : kivox.example.org\nServer Comment : Test = box\n"
            "E-mail         : a@example.org\nPort           : 10100\nMaximum users  : 5\n"
            "Vox Hold Time  : 750\n");
  EXPECT_EQ(printed.find("SeCrEt"), std::string::npos);
  EXPECT_EQ(s.ServerDomain, "kivox.example.org");
  EXPECT_EQ(s.ServerComment, "Test = box");
  EXPECT_EQ(s.Port, 10100);
  EXPECT_EQ(s.Password, "SeCrEt");
  EXPECT_EQ(s.MaxUsers, 5);
  EXPECT_EQ(s.VoxHold, 750);
}

// Keys are not checked: the seven values come from lines one to seven in that order, and the
// eighth line is never read. The same text is tried with newline, carriage-return-newline and lone
// carriage-return line ends.
TEST_F(ConfFileTest, MisspeltKeysAreReadByPositionWhateverTheLineEnds) {
  for (const char* end : {"\n", "\r\n", "\r"}) {
    std::string text;
    for (const char* line : {"Dom=h", "X", "=e", "Prot=4000", "Pass=pw", "M=1", "V=2", "# extra"})
      text += std::string(line) + end;
    Write(text);
    TKivoxServerSettings s;
    std::string printed;
    ASSERT_EQ(Load(s, printed), "") << "line end " << int(end[0]);
    EXPECT_EQ(s.ServerDomain, "h");
    EXPECT_EQ(s.ServerComment, "");  // a line without "=" has the empty value
    EXPECT_EQ(s.ServerEmail, "e");
    EXPECT_EQ(s.Port, 4000);
    EXPECT_EQ(s.Password, "pw");
    EXPECT_EQ(s.VoxHold, 2);
  }
}

TEST_F(ConfFileTest, LoadErrorsCarryTheirMessagesAfterTheLinesThatWereGood) {
  struct Case {
    std::string text;
    std::string error;
    size_t summaryLines;
  };
  const Case cases[] = {
      {"a=\nb=\nc=\nPort= 10024\nP=x\nM=0\nV=1\n", "kivoxd.conf line 4: ' 10024' is not a valid integer value", 3},
      {"a=\nb=\nc=\nPort=10024\nP=x\nM=0\n", "kivoxd.conf line 7: List index out of bounds (6)", 5},
      {"a=\nb=\n", "kivoxd.conf line 3: List index out of bounds (2)", 2},
      {"", "kivoxd.conf line 1: List index out of bounds (0)", 0},
      {"a=\nb=\nc=\nPort=1\nP=x\nM=1x\nV=1\n", "kivoxd.conf line 6: '1x' is not a valid integer value", 4},
      {"a=\nb=\nc=\nPort=1\nP=x\nM=0\nV=\n", "kivoxd.conf line 7: '' is not a valid integer value", 5},
      // Settings that cannot work: a port the kernel cannot bind, no password.
      {"a=\nb=\nc=\nPort=70000\nP=x\nM=0\nV=1\n", "kivoxd.conf line 4: '70000' is not a valid port (0 to 65535)", 3},
      {"a=\nb=\nc=\nPort=-1\nP=x\nM=0\nV=1\n", "kivoxd.conf line 4: '-1' is not a valid port (0 to 65535)", 3},
      {"a=\nb=\nc=\nPort=1\nP\nM=0\nV=1\n",
       "Password is empty; set an administrator password in kivoxd.conf", 4},
  };
  for (const auto& c : cases) {
    Write(c.text);
    TKivoxServerSettings s;
    std::string printed;
    EXPECT_EQ(Load(s, printed), c.error) << c.text;
    // The leading empty line adds one newline, so the empty file still prints one newline even
    // though it fails before any value is read.
    size_t lines = 0;
    for (char ch : printed) lines += ch == '\n';
    EXPECT_EQ(lines, c.summaryLines + 1) << c.text;  // the leading empty line
  }
}

TEST_F(ConfFileTest, MissingFileIsNoConfFile) {
  TKivoxServerSettings s;
  std::string printed;
  // Unlike an empty file, a missing file fails before the leading empty line is printed.
  EXPECT_EQ(Load(s, printed), "No .conf file");
  EXPECT_EQ(printed, "");
}

TEST(SettingInteger, FollowsTheStrictDecimalRule) {
  // Accepted input is an optional sign, then decimal digits only, with leading zeros allowed,
  // within the 32-bit signed range. Blanks, empty text, a bare sign, fractions, hex and
  // out-of-range values give no value.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"0", 0},
      {"10024", 10024},
      {"+7", 7},
      {"-12", -12},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", {}},
      {"", {}},
      {" 1", {}},
      {"1 ", {}},
      {"abc", {}},
      {"-", {}},
      {"1.5", {}},
      {"0x10", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseSettingInteger(text), expected) << text;
}

TEST_F(ConfFileTest, EnterSevenTimesWritesTheDefaultFile) {
  TKivoxServerSettings s;
  // Port is set beforehand, so the check below proves the empty answer replaced it with the
  // default.
  s.Port = 1;
  std::string printed;
  ASSERT_EQ(Create("\n\n\n\n\n\n\n", s, printed), "");
  EXPECT_EQ(Read(), DefaultFile);
  EXPECT_EQ(s.Port, 10024);
  EXPECT_EQ(s.Password, "TuRnStIlE");
  EXPECT_EQ(s.MaxUsers, 0);
  EXPECT_EQ(s.VoxHold, 1000);
  EXPECT_EQ(s.ServerDomain, "");
  // Input is not echoed, so after the opening lines the prompts run together with no newlines
  // between them.
  EXPECT_EQ(printed,
            "\nPlease enter new server settings:-\n\n"
            "Server Domain/IP (e.g. kivox.example.org, or 200.100.50.10) : "
            "Server Comment (e.g. Bob's server) : "
            "Server Admin Email (e.g. sysop@example.org : "
            "Server Port [10024] : "
            "Server Password (Admin password) [TuRnStIlE] : "
            "Maximum number of users (0 for no maximum limit) [0] : "
            "Vox Hold Time (milliseconds( [1000] : ");
}

TEST_F(ConfFileTest, TypedAnswersAreWrittenAsTypedAndLoadBack) {
  TKivoxServerSettings s;
  std::string printed;
  ASSERT_EQ(
      Create("h.example.org\nBob's server\nbob@example.org\n+2000\npw\n007\n500\n", s, printed),
      "");
  EXPECT_EQ(Read(),
            "ServerDomain=h.example.org\nServerComment=Bob's server\nServerEmail=bob@example.org\n"
            "Port=+2000\nPassword=pw\nMaxUsers=007\nVoxHold=500\n");
  TKivoxServerSettings loaded;
  ASSERT_EQ(Load(loaded, printed), "");
  EXPECT_EQ(loaded.Port, 2000);
  EXPECT_EQ(loaded.MaxUsers, 7);
  EXPECT_EQ(loaded.Password, "pw");
  // The summary printed on loading must not show the password.
  EXPECT_EQ(printed.find("pw\n"), std::string::npos);
}

TEST_F(ConfFileTest, FailedSetupWritesNothing) {
  // An invalid answer and input that runs out before the seventh answer both give the same error.
  const char* answers[] = {
      "\n\n\nabc\n\n\n\n",    // port not a number
      "\n\n\n\n\nx\n\n",      // maximum users not a number
      "\n\n\n\n\n\n 1000\n",  // blank before the digits
      "\n\n\n\n\n\n",         // input ends before the seventh answer
  };
  for (const char* input : answers) {
    TKivoxServerSettings s;
    std::string printed;
    EXPECT_EQ(Create(input, s, printed), "Not a valid setting") << input;
    EXPECT_FALSE(std::filesystem::exists(file_)) << input;
  }
  // An existing file is left as it was when setup fails part way.
  Write("old");
  TKivoxServerSettings s;
  std::string printed;
  EXPECT_EQ(Create("\n\n\nabc\n", s, printed), "Not a valid setting");
  EXPECT_EQ(Read(), "old");
}

TEST(ServerID, TakesAddressBytesOneThreeFourFiveLeastSignificantFirst) {
  // Bytes at positions 1, 3, 4 and 5 fill the result from the lowest byte up: 11, 33, 44 and 55
  // give 0x55443311, which is 1430532881. Bytes 0 and 2 never matter, as the 0xFF entries in the
  // second case show.
  EXPECT_EQ(ServerIDFromHardwareAddress({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), 1430532881);
  EXPECT_EQ(ServerIDFromHardwareAddress({0xFF, 0x01, 0xFF, 0x02, 0x03, 0x04}), 0x04030201);
  EXPECT_EQ(ServerIDFromHardwareAddress({0, 0, 0, 0, 0, 0xFF}), int32_t(0xFF000000u));
}

TEST(DirectoryAddress, TakesHostAndOptionalPort) {
  // Without a usable port the default 26000 is used. An empty host becomes localhost, and brackets
  // around an IPv6 host are removed; an unbracketed IPv6 text is taken whole as the host.
  struct Case {
    const char* text;
    const char* host;
    int32_t port;
  } cases[] = {
      {"127.0.0.1:4000", "127.0.0.1", 4000},
      {"dir.example.net", "dir.example.net", 26000},
      {"dir.example.net:x", "dir.example.net", 26000},
      {":5000", "localhost", 5000},
      {"[::1]:4000", "::1", 4000},
      {"[2001:db8::5]", "2001:db8::5", 26000},
      {"2001:db8::5", "2001:db8::5", 26000},
      {"[::1]:x", "::1", 26000},
  };
  for (const auto& c : cases) {
    auto address = ParseDirectoryAddress(c.text);
    EXPECT_EQ(address.Host, c.host) << c.text;
    EXPECT_EQ(address.Port, c.port) << c.text;
  }
}

TEST(KivoxdProcess, AnUnrelatedProcessIsNotTakenForTheDaemon) {
  // Neither the test process itself nor a process id that does not exist counts as the daemon.
  EXPECT_FALSE(IsKivoxdProcess(::getpid()));
  EXPECT_FALSE(IsKivoxdProcess(999999999));
}

}  // namespace
