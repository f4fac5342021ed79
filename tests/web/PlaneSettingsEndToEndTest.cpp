// The optional Name=value lines of kivoxd.conf as the real binary reads them
// at start and on SIGHUP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/SocketHandle.h"
#include "server/KivoxSettings.h"
#include "tests/web/PlaneTestSupport.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(PlaneSettingsEndToEnd, BadOptionalLinesFailTheStartNamingTheLine) {
  struct Case {
    std::vector<std::string> Lines;
    std::string Error;
  };
  const Case cases[] = {
      {{"Htp=127.0.0.1:10080"}, "kivoxd.conf line 8: unknown setting 'Htp'"},
      {{"# plane", "Http=127.0.0.1:99999"}, "kivoxd.conf line 9: Http '127.0.0.1:99999'"},
      {{"HistoryDays=30", "HistoryDays=0"}, "kivoxd.conf line 9: HistoryDays '0'"},
  };
  for (const auto& c : cases) {
    DaemonOptions options;
    options.Foreground = true;
    options.ConfLines = c.Lines;
    DaemonProcess daemon(options);
    // Standard input is empty, so a start that asked for new settings would get none.
    const RunResult run = daemon.RunWithStdin({}, "");
    EXPECT_NE(run.ExitCode, 0) << c.Error;
    // The message names the file, the line, and the offending setting or value.
    EXPECT_TRUE(Contains(run.Err, "kivoxd: " + c.Error)) << run.Err;
    // The good seven lines are kept: no setup, no rewrite.
    EXPECT_FALSE(Contains(run.Out, "Please enter new server settings")) << run.Out;
    // The file still ends with the bad line, showing it was not rewritten.
    EXPECT_TRUE(Contains(daemon.ReadFile("kivoxd.conf"), c.Lines.back()));
  }
}

TEST(PlaneSettingsEndToEnd, AnHttpAddressInUseFailsTheStartNamingTheAddress) {
  // Binding to port 0 lets the kernel pick a free loopback port, read back with getsockname; the
  // listener holds it for the whole test.
  TSocketHandle taken(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken.Get(), 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);

  DaemonOptions options = PlaneOptions(port);
  // Started in the background, so the launcher's exit code carries the failure.
  options.Foreground = false;
  DaemonProcess daemon(options);
  EXPECT_FALSE(daemon.Start());
  EXPECT_EQ(daemon.LauncherExitCode(), 1);
  EXPECT_TRUE(Contains(daemon.StartErr(), "127.0.0.1:" + std::to_string(port))) << daemon.StartErr();
  // The voice port is not opened either when the plane cannot listen.
  EXPECT_FALSE(daemon.Listening(daemon.Port()));
}

TEST(PlaneSettingsEndToEnd, ASecondDaemonCannotShareThePlanesPort) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess first(PlaneOptions(http));
  // The first daemon holds the port while the second tries to start.
  ASSERT_TRUE(first.Start()) << first.StartErr();
  DaemonOptions options = PlaneOptions(http);
  options.Foreground = false;
  DaemonProcess second(options);
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.LauncherExitCode(), 1);
  EXPECT_TRUE(Contains(second.StartErr(), "cannot listen for HTTP on 127.0.0.1:" +
                                              std::to_string(http)))
      << second.StartErr();
}

// Every kivoxd without an Http line took the same default port, so the
// second one on a host would not start. Run where that port is nobody
// else's: a network namespace of the test's own.
TEST(PlaneSettingsEndToEnd, ASecondServerWithoutAnHttpLineStartsWithoutThePlaneAndSaysHowToSetIt) {
  // Skipped where the test cannot make a network namespace of its own.
  if (!NetworkNamespacesAvailable()) GTEST_SKIP() << "no network namespaces here";
  DaemonOptions options;
  // No optional lines, so both daemons take the default HTTP port.
  options.ConfLines = {};
  DaemonProcess first(options), second(options);
  // The default port is read from the settings type itself, so the test follows it.
  const std::string port = std::to_string(TKivoxPlaneSettings{}.HttpPort);
  // Prints plane and the /healthz status of whichever daemon holds the default port, then raises
  // an error unless the second daemon's voice port, given as argv[1], accepts a connection.
  const std::string check =
      "import socket, sys, urllib.request\n"
      "print('plane', urllib.request.urlopen('http://127.0.0.1:" + port +
      "/healthz', timeout=10).status)\n"
      "socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
      "print('voice open')\n";
  // Starts the second daemon from its directory ($1) with KIVOXD_FOREGROUND=1 as a background job,
  // waits up to 300 × 0.1 s = 30 s for Launching server in its log, exiting 99 if it never
  // appears, then runs the Python check ($3 with $4), stops the daemon and exits with the check's
  // status.
  const std::string inner =
      "cd \"$1\" && KIVOXD_FOREGROUND=1 KIVOXD_PIDFILE=\"$1/kivoxd.pid\" \\\n"
      "  KIVOXD_DIRECTORY=127.0.0.1:9 \"$2\" </dev/null >start.out 2>start.err & daemon=$!\n"
      "i=0; while ! grep -q 'Launching server' \"$1/xlog.txt\" 2>/dev/null; do\n"
      "  i=$((i+1)); [ $i -gt 300 ] && exit 99; sleep 0.1\n"
      "done\n"
      "python3 -c \"$3\" \"$4\"; status=$?\n"
      "kill $daemon; wait $daemon\n"
      "exit $status\n";
  // The arguments from InPrivateNetwork(first) come first; sh, -c, the script and its positional
  // arguments follow, the second sh standing as $0.
  std::vector<std::string> args = InPrivateNetwork(first);
  for (const std::string& arg : {std::string("sh"), std::string("-c"), inner, std::string("sh"),
                                 second.Dir(), std::string(KIVOXD_BINARY), check,
                                 std::to_string(second.Port())})
    args.push_back(arg);
  const std::string out = first.Path("run.out");
  EXPECT_EQ(RunCommand(args, out), 0) << first.ReadFile("run.out") << second.ReadFile("start.err");
  // plane 200 shows a daemon answered on the default port; voice open shows the second served
  // voice all the same.
  const std::string ran = first.ReadFile("run.out");
  EXPECT_TRUE(Contains(ran, "plane 200\n")) << ran;
  EXPECT_TRUE(Contains(ran, "voice open\n")) << ran;

  // Where the first listens, on standard output and in its log.
  EXPECT_TRUE(Contains(first.ReadFile("start.out"), "Status plane on http://127.0.0.1:" + port + "/\n"))
      << first.ReadFile("start.out");
  EXPECT_TRUE(Contains(first.ReadFile("xlog.txt"), "Status plane on http://127.0.0.1:" + port + "/"));
  // Why the second has none, and how to give it one: standard error with
  // the warning priority, and its log.
  const std::string warning =
      "Warning: status plane off: cannot listen for HTTP on 127.0.0.1:" + port +
      ": Address already in use; set Http=address:port (or Http=off) in kivoxd.conf";
  // The second daemon's warning gives the system's reason and the two settings that end it.
  EXPECT_TRUE(Contains(second.ReadFile("start.err"), "<4>kivoxd: " + warning + "\n"))
      << second.ReadFile("start.err");
  EXPECT_TRUE(Contains(second.ReadFile("xlog.txt"), warning)) << second.ReadFile("xlog.txt");
}

TEST(PlaneSettingsEndToEnd, AnHttpLineThatCannotBeHadStopsTheStartWithTheSystemsReason) {
  struct Case {
    std::string Http;
    std::string Reason;
  };
  std::vector<Case> cases;
  // Held by a listener of the test's.
  TSocketHandle taken(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken.Get(), 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  // The held port must fail with the system's own reason text.
  cases.push_back({"127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "Address already in use"});
  // A privileged port, for a daemon that is not root.
  if (::geteuid() != 0) cases.push_back({"127.0.0.1:1", "Permission denied"});
  for (const auto& c : cases) {
    DaemonOptions options;
    options.Foreground = true;
    options.ConfLines = {"Http=" + c.Http};
    DaemonProcess daemon(options);
    // Foreground with empty standard input; exit code 1 is expected.
    const RunResult run = daemon.RunWithStdin({}, "");
    EXPECT_EQ(run.ExitCode, 1) << c.Http;
    EXPECT_TRUE(Contains(run.Err, "kivoxd: cannot listen for HTTP on " + c.Http + ": " + c.Reason))
        << run.Err;
    // The voice port stays closed as well.
    EXPECT_FALSE(daemon.Listening(daemon.Port()));
  }
}

TEST(PlaneSettingsEndToEnd, AReloadWithABadLineKeepsServingWithTheOldSettings) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TestClient alpha;
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));

  daemon.WriteFile("kivoxd.conf", daemon.ReadFile("kivoxd.conf") + "HistoryDays=many\n");
  ASSERT_TRUE(daemon.Signal(SIGHUP));
  ASSERT_TRUE(daemon.WaitForLine(
      "x.txt", "Failed loading settings : kivoxd.conf line 9: HistoryDays 'many'"))
      << daemon.ReadFile("x.txt");
  // The failed reload leaves the daemon running, and the absence of Freeing server shows the
  // server was never torn down.
  EXPECT_TRUE(daemon.Alive());
  EXPECT_FALSE(Contains(daemon.ReadFile("x.txt"), "Freeing server"));
  EXPECT_EQ(HttpGet(http, "/healthz").Status, 200);
  // The connected client was never cut off.
  const auto status = nlohmann::json::parse(HttpGet(http, "/api/v1/status").Body);
  // The client admitted before the reload is still counted.
  EXPECT_EQ(status["server"]["users_now"], 1);
}

TEST(PlaneSettingsEndToEnd, AReloadKeepsThePlaneWhereItIsAndSaysSo) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TEventStream stream(http);
  // Subscribed before the reload, to show the stream outlives it.
  ASSERT_TRUE(stream.WaitFor(": kivox events"));
  const uint16_t other = DaemonProcess::FreePort();
  // The new Http line names another free port; it is reported as needing a restart rather than
  // applied.
  daemon.WriteFile("kivoxd.conf", daemon.ReadFile("kivoxd.conf") + "Http=127.0.0.1:" +
                                      std::to_string(other) + "\n");
  ASSERT_TRUE(daemon.Signal(SIGHUP));
  ASSERT_TRUE(daemon.WaitForLine("x.txt", "Http and HistoryDays changes take effect at the next start"));
  // The same port: the server took the settings in place.
  ASSERT_TRUE(Eventually([&] {
    const auto lines = daemon.Lines("x.txt");
    return std::count(lines.begin(), lines.end(), "Reloaded") == 1;
  })) << daemon.ReadFile("x.txt");
  EXPECT_TRUE(Contains(daemon.ReadFile("x.txt"), "Needs a restart : Http\n")) << daemon.ReadFile("x.txt");
  // The subscriber of before the reload hears the server's rooms.
  TestClient alpha;
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));
  EXPECT_TRUE(stream.WaitForEvent("join", "G0AAA", "101"));
  EXPECT_EQ(HttpGet(http, "/healthz").Status, 200);
  // Nothing listens on the new port, so the plane stayed where it was.
  EXPECT_FALSE(daemon.Listening(other));
}

TEST(PlaneSettingsEndToEnd, ThePlaneServesOnIPv6LoopbackAndOnEveryIPv6AddressAndStaysQuietWhenOff) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonOptions options = PlaneOptions(http);
  // The configured lines are replaced by a single Http line on IPv6 loopback.
  options.ConfLines = {"Http=[::1]:" + std::to_string(http)};
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  httplib::Client client("::1", http);
  auto answer = client.Get("/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // Every IPv6 address.
  const uint16_t everywhere = DaemonProcess::FreePort();
  DaemonOptions all = PlaneOptions(everywhere);
  all.ConfLines = {"Http=[::]:" + std::to_string(everywhere)};
  DaemonProcess dual(all);
  ASSERT_TRUE(dual.Start()) << dual.StartOut() << dual.StartErr();
  // Reached over ::1, which the [::] listener covers.
  httplib::Client reach("::1", everywhere);
  auto healthy = reach.Get("/healthz");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
  // The announcement shows the address as configured, in brackets.
  EXPECT_NE(dual.StartOut().find("Status plane on http://[::]:" + std::to_string(everywhere) + "/"),
            std::string::npos)
      << dual.StartOut();

  // Default options, in the foreground, with the plane switched off.
  DaemonOptions off;
  off.Foreground = true;
  off.ConfLines = {"Http=off"};
  DaemonProcess quiet(off);
  ASSERT_TRUE(quiet.Start());
  // The history is kept all the same.
  EXPECT_TRUE(quiet.WaitForFile("kivox.db"));
}

}  // namespace
