#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/KivoxConfFile.h"
#include "daemon/KivoxConfOptions.h"

namespace {

// The seven fixed lines; the overloads called here start reading after them.
const std::vector<std::string> Head = {"ServerDomain=", "ServerComment=", "ServerEmail=",
                                       "Port=10024",    "Password=x",     "MaxUsers=0",
                                       "VoxHold=1000"};

// Parses the head plus these optional lines; answers the error text, empty
// when they were accepted.
std::string Parse(const std::vector<std::string>& extra, TKivoxPlaneSettings& plane) {
  std::vector<std::string> lines = Head;
  lines.insert(lines.end(), extra.begin(), extra.end());
  try {
    ParseOptionalSettings(lines, 7, plane);
  } catch (const EKivoxOptionError& error) {
    return error.what();
  }
  return {};
}

TEST(ConfOptions, AcceptedLinesSetThePlane) {
  struct Case {
    std::vector<std::string> Lines;
    bool Enabled;
    std::string Host;
    int32_t Port;
    int32_t Days;
  };
  const Case cases[] = {
      {{}, true, "127.0.0.1", 10081, 30},
      {{"# a comment", "", "   "}, true, "127.0.0.1", 10081, 30},
      {{"Http=off"}, false, "127.0.0.1", 10081, 30},
      {{"Http=[::1]:8080"}, true, "::1", 8080, 30},
      {{"Http=0.0.0.0:80", "HistoryDays=7"}, true, "0.0.0.0", 80, 7},
      {{"Http = 127.0.0.2:9000 "}, true, "127.0.0.2", 9000, 30},
      // A later line wins.
      {{"Http=off", "Http=127.0.0.1:9001", "HistoryDays=1", "HistoryDays=365"},
       true, "127.0.0.1", 9001, 365},
  };
  for (const auto& c : cases) {
    TKivoxPlaneSettings plane;
    SCOPED_TRACE(c.Lines.empty() ? std::string("(none)") : c.Lines.front());
    ASSERT_EQ(Parse(c.Lines, plane), "");
    EXPECT_EQ(plane.HttpEnabled, c.Enabled);
    // A disabled plane's host and port are not checked.
    if (c.Enabled) {
      EXPECT_EQ(plane.HttpHost, c.Host);
      EXPECT_EQ(plane.HttpPort, c.Port);
    }
    EXPECT_EQ(plane.HistoryDays, c.Days);
  }
}

TEST(ConfOptions, BadLinesAreRefusedWithTheirLineNumber) {
  struct Case {
    std::vector<std::string> Lines;
    std::string Error;
  };
  // Names are case-sensitive, and skipped comment and blank lines still count toward the line
  // number. Http takes only a numeric address with a port from 1 to 65535, so hostnames, a missing
  // port, unbracketed IPv6 and bracketed IPv4 are all refused. HistoryDays must be a positive
  // number.
  const Case cases[] = {
      {{"Htp=off"}, "kivoxd.conf line 8: unknown setting 'Htp'"},
      {{"# fine", "http=off"}, "kivoxd.conf line 9: unknown setting 'http'"},
      {{"Http"}, "kivoxd.conf line 8: 'Http' is not Name=value"},
      {{"Http=localhost:80"}, "kivoxd.conf line 8: Http 'localhost:80'"},
      {{"Http=127.0.0.1"}, "kivoxd.conf line 8: Http '127.0.0.1'"},
      {{"Http=127.0.0.1:0"}, "kivoxd.conf line 8: Http '127.0.0.1:0'"},
      {{"Http=127.0.0.1:65536"}, "kivoxd.conf line 8: Http '127.0.0.1:65536'"},
      {{"Http=::1:80"}, "kivoxd.conf line 8: Http '::1:80'"},
      {{"Http=[127.0.0.1]:80"}, "kivoxd.conf line 8: Http '[127.0.0.1]:80'"},
      {{"HistoryDays=0"}, "kivoxd.conf line 8: HistoryDays '0'"},
      {{"HistoryDays=ten"}, "kivoxd.conf line 8: HistoryDays 'ten'"},
      {{"HistoryDays=30", "", "HistoryDays=-1"}, "kivoxd.conf line 10: HistoryDays '-1'"},
  };
  for (const auto& c : cases) {
    TKivoxPlaneSettings plane;
    const std::string error = Parse(c.Lines, plane);
    // rfind at position 0 tests that the message starts with the expected text; the empty message
    // of an accepted line never matches.
    EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Lines.back() << " gave: " << error;
  }
}

TEST(ConfOptions, GuardLinesAreReadAndBadOnesNamed) {
  const std::vector<std::string> head = Head;
  const auto parse = [&](const std::vector<std::string>& extra, TKivoxPlaneSettings& plane,
                         TKivoxGuardSettings& guard) -> std::string {
    std::vector<std::string> lines = head;
    lines.insert(lines.end(), extra.begin(), extra.end());
    try {
      ParseOptionalSettings(lines, 7, plane, guard);
    } catch (const EKivoxOptionError& error) {
      return error.what();
    }
    return {};
  };
  TKivoxPlaneSettings plane;
  TKivoxGuardSettings guard;
  // With no guard lines, the guard equals a default-constructed one: five failed admin passwords,
  // a fifteen-minute lockout and twenty password checks a second. The plane keeps audit records
  // for 365 days.
  ASSERT_EQ(parse({}, plane, guard), "");
  EXPECT_EQ(guard, TKivoxGuardSettings{});
  EXPECT_EQ(plane.AuditDays, 365);
  EXPECT_EQ(guard.AdminFailures, 5);
  EXPECT_EQ(guard.AdminLockoutMinutes, 15);
  EXPECT_EQ(guard.PasswordChecksPerSecond, 20);
  ASSERT_EQ(parse({"AdminFailures=3", "AdminLockoutMinutes=60", "TalkTimeout=180", "AuditDays=90",
                   "AllowCallsigns=[A-Z0-9/]+", "DenyCallsigns = N0CALL ",
                   "PasswordChecksPerSecond=3"},
                  plane, guard),
            "");
  EXPECT_EQ(guard.AdminFailures, 3);
  EXPECT_EQ(guard.AdminLockoutMinutes, 60);
  EXPECT_EQ(guard.TalkTimeout, 180);
  EXPECT_EQ(guard.PasswordChecksPerSecond, 3);
  EXPECT_EQ(plane.AuditDays, 90);
  EXPECT_EQ(guard.AllowCallsigns, "[A-Z0-9/]+");
  // Values are trimmed before they are stored, the callsign patterns included.
  EXPECT_EQ(guard.DenyCallsigns, "N0CALL");
  // The same plane and guard are reused for each bad line, so only the error text is checked. Zero
  // counts and negative times are refused, PasswordChecksPerSecond has an upper limit below
  // 100001, and the callsign patterns must compile as regular expressions.
  const struct {
    std::string Line, Error;
  } bad[] = {
      {"AdminFailures=0", "kivoxd.conf line 8: AdminFailures '0' is not a number of passwords"},
      {"AdminLockoutMinutes=", "kivoxd.conf line 8: AdminLockoutMinutes '' is not a number"},
      {"TalkTimeout=-1", "kivoxd.conf line 8: TalkTimeout '-1' is not a number of seconds"},
      {"PasswordChecksPerSecond=0",
       "kivoxd.conf line 8: PasswordChecksPerSecond '0' is not a number of checks"},
      {"PasswordChecksPerSecond=100001",
       "kivoxd.conf line 8: PasswordChecksPerSecond '100001' is not a number of checks"},
      {"AuditDays=0", "kivoxd.conf line 8: AuditDays '0' is not a number of days"},
      {"AllowCallsigns=[A-Z", "kivoxd.conf line 8: AllowCallsigns '[A-Z' is no regular expression"},
      {"DenyCallsigns=(G4", "kivoxd.conf line 8: DenyCallsigns '(G4' is no regular expression"},
  };
  for (const auto& c : bad) {
    const std::string error = parse({c.Line}, plane, guard);
    EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Line << " gave: " << error;
  }
}

// Browsers refuse these ports outright (the Fetch standard's "bad ports";
// Chromium answers ERR_UNSAFE_PORT), so the dashboard's default address must
// not be one of them.
TEST(ConfOptions, DefaultPlanePortIsOneBrowsersOpen) {
  // Ports that the dashboard's default must avoid.
  const int badPorts[] = {0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,
                          22,   23,   25,   37,   42,   43,   53,   69,   77,   79,   87,
                          95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,
                          119,  123,  135,  137,  139,  143,  161,  179,  389,  427,  465,
                          512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,
                          556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720,
                          1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666,
                          6667, 6668, 6669, 6679, 6697, 10080};
  const TKivoxPlaneSettings plane;
  for (int bad : badPorts) EXPECT_NE(plane.HttpPort, bad);
  // A default-constructed plane counts as not set by an Http line.
  EXPECT_FALSE(plane.HttpSet);
}

TEST(ConfOptions, OnlyAnHttpLineMakesThePlaneAddressOneThatMustBeHad) {
  struct Case {
    std::vector<std::string> Lines;
    bool Set;
  };
  // HttpSet becomes true after any Http line, off included, and stays false when only other lines
  // are present.
  const Case cases[] = {{{}, false},
                        {{"HistoryDays=3"}, false},
                        {{"Http=127.0.0.1:10081"}, true},
                        {{"Http=off"}, true}};
  for (const auto& c : cases) {
    // The seven leading lines are not valid settings, because the call only reads from index 7 on.
    // The call is not wrapped in try, so any throw fails the test.
    std::vector<std::string> lines(7, "x");
    lines.insert(lines.end(), c.Lines.begin(), c.Lines.end());
    TKivoxPlaneSettings plane;
    ParseOptionalSettings(lines, 7, plane);
    EXPECT_EQ(plane.HttpSet, c.Set) << (c.Lines.empty() ? "" : c.Lines[0]);
  }
}

TEST(ConfOptions, AddressTextPutsBracketsAroundIPv6Only) {
  TKivoxPlaneSettings plane;
  // IPv4 hosts are written bare and IPv6 hosts in brackets, each followed by the port.
  EXPECT_EQ(HttpAddressText(plane), "127.0.0.1:10081");
  ASSERT_TRUE(ParseHttpSetting("[::1]:8080", plane));
  EXPECT_EQ(HttpAddressText(plane), "[::1]:8080");
}

}  // namespace

namespace {

// Works like Parse, but through the overload that fills the link settings inside
// TKivoxServerSettings.
std::string ParseServer(const std::vector<std::string>& extra, TKivoxServerSettings& settings) {
  std::vector<std::string> lines = Head;
  lines.insert(lines.end(), extra.begin(), extra.end());
  try {
    ParseOptionalSettings(lines, 7, settings);
  } catch (const EKivoxOptionError& error) {
    return error.what();
  }
  return {};
}

TEST(ConfOptions, LinkLinesAreReadAndBadOnesNamedWithoutTheToken) {
  TKivoxServerSettings settings;
  ASSERT_EQ(ParseServer({}, settings), "");
  // Without Link lines the link is off and the subject defaults to kivox.
  EXPECT_EQ(settings.Link, TKivoxLinkSettings{});
  EXPECT_FALSE(settings.Link.Enabled);
  EXPECT_EQ(settings.Link.Subject, "kivox");
  ASSERT_EQ(ParseServer({"Link = nats://127.0.0.1:4222, nats://[::1]:4223 ,nats://bus.example",
                         "LinkName=kivox-1.example", "LinkRooms=NET|DX.*", "LinkSubject=ham.kivox",
                         "LinkToken=s3cr3t"},
                        settings),
            "");
  EXPECT_TRUE(settings.Link.Enabled);
  EXPECT_EQ(settings.Link.Urls, (std::vector<std::string>{"nats://127.0.0.1:4222", "nats://[::1]:4223",
                                                          "nats://bus.example"}));
  EXPECT_EQ(settings.Link.Name, "kivox-1.example");
  EXPECT_EQ(settings.Link.Rooms, "NET|DX.*");
  EXPECT_EQ(settings.Link.Subject, "ham.kivox");
  EXPECT_EQ(settings.Link.Token, "s3cr3t");
  // A later Link=off turns the link off again even after URLs were given.
  ASSERT_EQ(ParseServer({"Link=nats://127.0.0.1:4222", "Link=off"}, settings), "");
  EXPECT_FALSE(settings.Link.Enabled);
  const struct {
    std::string Line, Error;
  } bad[] = {
      {"Link=127.0.0.1:4222", "kivoxd.conf line 8: Link '127.0.0.1:4222' is not off or nats://"},
      {"Link=nats://127.0.0.1:0", "kivoxd.conf line 8: Link 'nats://127.0.0.1:0'"},
      {"Link=nats://user:pw@127.0.0.1", "kivoxd.conf line 8: Link 'nats://user:pw@127.0.0.1'"},
      {"Link=nats://a,,nats://b", "kivoxd.conf line 8: Link 'nats://a,,nats://b'"},
      {"Link=", "kivoxd.conf line 8: Link ''"},
      {"LinkName=", "kivoxd.conf line 8: LinkName '' is not 1 to 32"},
      {"LinkName=" + std::string(33, 'a'), "kivoxd.conf line 8: LinkName 'aaaa"},
      {"LinkName=my server", "kivoxd.conf line 8: LinkName 'my server'"},
      {"LinkRooms=(NET", "kivoxd.conf line 8: LinkRooms '(NET' is no regular expression"},
      {"LinkSubject=kivox.*", "kivoxd.conf line 8: LinkSubject 'kivox.*'"},
      {"LinkSubject=a..b", "kivoxd.conf line 8: LinkSubject 'a..b'"},
      {"LinkSubject=>", "kivoxd.conf line 8: LinkSubject '>'"},
      {"LinkToken=two words", "kivoxd.conf line 8: LinkToken '\u2026' is empty"},
      {"LinkToken secret", "kivoxd.conf line 8: '\u2026' is not Name=value"},
  };
  for (const auto& c : bad) {
    const std::string error = ParseServer({c.Line}, settings);
    EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Line << " gave: " << error;
    // These checks run for every bad line, so no error may echo the token or a line that could
    // carry it.
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_EQ(error.find("two words"), std::string::npos) << error;
  }
}

}  // namespace
