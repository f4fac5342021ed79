// The real kivoxd binary reached over IPv6 and IPv4: dual-stack listening,
// IPv4 clients unchanged by it, IPv6 clients known by the handle of their
// /64, and Listen= choosing where the voice port listens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

// The Kind value the bar test puts in its restriction record.
constexpr int32_t KindBarred = 3;

// Skips the test when there is no IPv6 loopback; the do/while(false) makes the macro a single
// statement.
#define REQUIRE_IPV6()                                             \
  do {                                                             \
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here"; \
  } while (false)

// A foreground daemon whose configuration lines default to Http=off. A caller's list replaces the
// default entirely, so it must repeat Http=off itself.
DaemonOptions Options(std::vector<std::string> lines = {"Http=off"}) {
  DaemonOptions options;
  options.Foreground = true;
  options.ConfLines = std::move(lines);
  return options;
}

// Sets the address family before AdmitToRoom connects. Every client admitted this way joins room
// 101, so all of a test's clients share one room.
bool Admit(TestClient& client, uint16_t port, const std::string& callsign, int32_t clientId,
           bool ipv6) {
  client.IPv6 = ipv6;
  return AdmitToRoom(client, port, callsign, "101", clientId);
}

// The restriction list an administrator gets: connected members, then the
// stored records.
std::vector<TestClientInfo> RestrictionList(uint16_t port) {
  // Uses a fresh connection that logs in as administrator. Any reply that is missing gives an
  // empty list, leaving the failure to the caller's checks.
  TestClient admin;
  if (!admin.Connect(port)) return {};
  admin.SendAdminRequest("TuRnStIlE");
  if (!admin.NextOfType(MT_ADMINLIST)) return {};
  admin.SendByte(MT_GETRESTRICTIONS);
  const auto list = admin.NextOfType(MT_LISTRESTRICTIONS);
  return list ? list->Infos : std::vector<TestClientInfo>{};
}

// Returns the first record with the call sign, or nullopt.
std::optional<TestClientInfo> InfoOf(const std::vector<TestClientInfo>& list,
                                     const std::string& callsign) {
  for (const auto& info : list)
    if (info.Callsign == callsign) return info;
  return std::nullopt;
}

// Writes the four numbers as a dotted quad; e.g. {250, 1, 2, 3} gives 250.1.2.3.
std::string Dotted(const int32_t (&address)[4]) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

// Version, login, then: refused (closed before the room names) or not.
bool RefusedAtLogin(uint16_t port, int32_t clientId, bool ipv6) {
  TestClient client;
  client.IPv6 = ipv6;
  if (!client.Connect(port)) return false;
  client.SendVersion(120);
  // The version reply is waited for but not checked.
  client.NextOfType(MT_VERSION);
  client.SendLogin(120, clientId);
  // A client let in gets the room names; a restricted one is closed first.
  return !client.NextOfType(MT_ROOMNAMES, 10000);
}

TEST(DualStackEndToEnd, IPv6AndIPv4MembersOfOneRoomHearEachOther) {
  REQUIRE_IPV6();
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient six, four;
  ASSERT_TRUE(Admit(six, daemon.Port(), "G6SIX", 61, true));
  ASSERT_TRUE(Admit(four, daemon.Port(), "G4FOUR", 41, false));
  struct Turn {
    TestClient& talker;
    TestClient& listener;
    uint8_t seed;
  } turns[] = {{six, four, 6}, {four, six, 4}};
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.seed);
    turn.talker.SendAudio(TestClient::AudioPayload(turn.seed));
    const auto heard = turn.listener.NextOfType(MT_AUDIO);
    ASSERT_TRUE(heard);
    // Raw carries one leading byte of value 1 ahead of the talker's payload.
    EXPECT_EQ(heard->Raw, std::string(1, '\x01') + TestClient::AudioPayload(turn.seed));
    turn.talker.SendByte(MT_ENDTX);
    EXPECT_TRUE(turn.listener.NextOfType(MT_COURTESY));
  }
}

// What an IPv4 client does, and what the log and an administrator see of it,
// under a daemon listening dual-stack and under one listening on IPv4 alone.
struct IPv4View {
  std::vector<std::string> Lines;
  // The four Address numbers from the administrator's list; this stays empty if the client was not
  // listed.
  std::vector<int32_t> Address;
};

// EXPECT is used throughout because a function that returns a value cannot use ASSERT. A failed
// step leaves a partial view, which the caller's comparisons then catch.
IPv4View ViewOfAnIPv4Client(const std::vector<std::string>& confLines) {
  DaemonProcess daemon(Options(confLines));
  EXPECT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient client;
  EXPECT_TRUE(Admit(client, daemon.Port(), "G0SAME", 4321, false));
  // Messages logged with the peer's address.
  for (const uint8_t type : {MT_NULL, MT_ROOMLIST, MT_IDLEID}) client.SendByte(type);
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "IDLEID message received"));
  IPv4View view;
  if (const auto info = InfoOf(RestrictionList(daemon.Port()), "G0SAME"))
    view.Address.assign(std::begin(info->Address), std::end(info->Address));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "Audit: login from"));
  // A close with pings unread would be a reset, or not, as timing goes.
  client.ShutdownWrite();
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "DISCONNECT called by G0SAME"));
  const auto messages = daemon.LogMessages();
  // No line may show an IPv4-mapped address or mention IPv6, under either way of listening.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& line) {
                            return line.find("::ffff:") != std::string::npos ||
                                   line.find("IPv6") != std::string::npos;
                          }),
            0);
  for (const auto& line : messages)
    if (line.find("127.0.0.1") != std::string::npos || line.find("G0SAME") != std::string::npos)
      view.Lines.push_back(line);
  daemon.Stop();
  return view;
}

// Runs the same client twice, first with the dual-stack default and then with Listen=0.0.0.0. The
// address and the log lines must be equal; the non-empty check stops two empty views from passing.
TEST(DualStackEndToEnd, AnIPv4ClientLooksTheSameToLogAndAdministratorUnderDualStackAsUnderIPv4Only) {
  const IPv4View dual = ViewOfAnIPv4Client({"Http=off"});
  const IPv4View only = ViewOfAnIPv4Client({"Http=off", "Listen=0.0.0.0"});
  EXPECT_EQ(dual.Address, (std::vector<int32_t>{127, 0, 0, 1}));
  EXPECT_EQ(dual.Address, only.Address);
  EXPECT_FALSE(dual.Lines.empty());
  EXPECT_EQ(dual.Lines, only.Lines);
}

TEST(DualStackEndToEnd, AnIPv6ClientIsLoggedWithItsCanonicalAddressAndItsHandle) {
  REQUIRE_IPV6();
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient six;
  ASSERT_TRUE(Admit(six, daemon.Port(), "G6LOG", 62, true));
  six.SendByte(MT_NULL);
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "NULL message received"));
  const auto messages = daemon.LogMessages();
  // The loopback address is logged in its short canonical form, ::1.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "NULL message received ::1"),
            messages.end());
  // The handle's first number must be 240 to 255, the other three any digits. The network printed
  // is the /64 that contains ::1.
  const std::regex handleLine(
      R"(Connection from ::1 has address handle (24\d|25[0-5])\.\d+\.\d+\.\d+ \(network ::/64\))");
  const auto handle = std::find_if(messages.begin(), messages.end(), [&](const std::string& line) {
    return std::regex_match(line, handleLine);
  });
  ASSERT_NE(handle, messages.end());
  // The user list gives the same handle as the four Address numbers.
  const auto info = InfoOf(RestrictionList(daemon.Port()), "G6LOG");
  ASSERT_TRUE(info);
  EXPECT_NE(handle->find("handle " + Dotted(info->Address) + " "), std::string::npos) << *handle;
}

TEST(DualStackEndToEnd, ABarByAddressOfAnIPv6ClientRefusesItsNextLoginAndOutlivesARestart) {
  REQUIRE_IPV6();
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient six;
  ASSERT_TRUE(Admit(six, daemon.Port(), "G6BAR", 63, true));
  const auto info = InfoOf(RestrictionList(daemon.Port()), "G6BAR");
  ASSERT_TRUE(info);
  // The Address of an IPv6 client is its handle, whose first number is 240 or more.
  EXPECT_GE(info->Address[0], 240);

  // Barred by the address alone: the record's client ID is nobody's.
  TestClient admin;
  ASSERT_TRUE(admin.Connect(daemon.Port()));
  admin.SendAdminRequest("TuRnStIlE");
  ASSERT_TRUE(admin.NextOfType(MT_ADMINLIST));
  TestClientInfo bar;
  // No client uses this ID, so only the address in the record can match a login.
  bar.ClientID = 999999;
  std::copy(std::begin(info->Address), std::end(info->Address), bar.Address);
  bar.Kind = KindBarred;
  bar.Expiry = static_cast<int32_t>(std::time(nullptr)) + 86400;  // a start purges ended ones
  bar.Callsign = "NOBODY";
  admin.SendAddRestriction(bar);
  // Waiting for the audit line means the bar is in force before the next login is tried.
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "Audit: restriction_added"));
  admin.Close();

  // A new IPv6 login under a different client ID is refused, because it comes from the same /64
  // handle.
  EXPECT_TRUE(RefusedAtLogin(daemon.Port(), 64, true));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "Client restricted - booting"));
  // The bar on the handle must leave an IPv4 loopback login alone.
  EXPECT_FALSE(RefusedAtLogin(daemon.Port(), 65, false)) << "an IPv4 client was barred too";
  EXPECT_TRUE(daemon.FileExists("restrictions.key"));

  six.Close();
  // The daemon must stop with status 0. It then restarts in the same directory, so the bar can
  // only come from what was stored there.
  EXPECT_EQ(daemon.Stop(), 0);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  EXPECT_TRUE(RefusedAtLogin(daemon.Port(), 66, true)) << "the bar did not outlive the restart";
  EXPECT_FALSE(RefusedAtLogin(daemon.Port(), 67, false));
}

TEST(DualStackEndToEnd, ListenOnIPv4OnlyRefusesIPv6Connections) {
  REQUIRE_IPV6();
  DaemonProcess daemon(Options({"Http=off", "Listen=0.0.0.0"}));
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient six, four;
  six.IPv6 = true;
  EXPECT_FALSE(six.Connect(daemon.Port()));
  EXPECT_TRUE(four.Connect(daemon.Port()));
}

TEST(DualStackEndToEnd, ListenOnAListServesEachAddressOnThePort) {
  REQUIRE_IPV6();
  // A list with a space after the comma and a bracketed IPv6 address is accepted, and each address
  // serves clients on the one port.
  DaemonProcess daemon(Options({"Http=off", "Listen=127.0.0.1, [::1]"}));
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  TestClient six, four;
  EXPECT_TRUE(Admit(six, daemon.Port(), "G6LIST", 71, true));
  EXPECT_TRUE(Admit(four, daemon.Port(), "G4LIST", 72, false));
}

// A socket of a test's own holding [::1]:port, so that the daemon cannot.
class V6PortHolder {
 public:
  V6PortHolder() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int only = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin6_port);
  }
  ~V6PortHolder() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(DualStackEndToEnd, AListenAddressThatCannotBeBoundStopsTheStartNamingItAndTheReason) {
  REQUIRE_IPV6();
  V6PortHolder taken;
  ASSERT_NE(taken.Port(), 0);
  DaemonOptions options = Options({"Http=off", "Listen=127.0.0.1,[::1]"});
  // The daemon is given the held port for its voice port, with KeepPort set alongside it.
  options.Settings.Port = taken.Port();
  options.KeepPort = true;
  DaemonProcess daemon(options);
  // RunControl with no arguments runs the start to its end; an exit code of -1 means the daemon
  // was still running.
  const RunResult run = daemon.RunControl({});
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_NE(run.ExitCode, -1) << "still running";
  // The error must name the bracketed address, the port and the system's error text.
  const std::string expected =
      "cannot listen on [::1]:" + std::to_string(taken.Port()) + ": Address already in use";
  EXPECT_NE(run.Err.find(expected), std::string::npos) << run.Err;
  // The start must fail before the daemon reports itself started.
  EXPECT_EQ(run.Out.find("Daemon started"), std::string::npos) << run.Out;
}

TEST(DualStackEndToEnd, ABadListenLineStopsTheStartNamingTheLine) {
  DaemonProcess daemon(Options({"Http=off", "Listen=localhost"}));
  const RunResult run = daemon.RunControl({});
  EXPECT_EQ(run.ExitCode, 1);
  // The message names the file, the line number of the bad Listen line and its value.
  EXPECT_NE(run.Err.find("kivoxd.conf line 9: Listen 'localhost' is not a comma-separated list"),
            std::string::npos)
      << run.Err;
}

// A new key would lift every stored bar of an IPv6 client: a key file that
// cannot be read stops the start and is never replaced.
TEST(DualStackEndToEnd, AnAddressKeyThatCannotBeReadStopsTheStartAndIsLeftAlone) {
  DaemonProcess daemon(Options());
  // A directory where the key file should be makes reading it fail with "Is a directory".
  ASSERT_EQ(::mkdir(daemon.Path("restrictions.key").c_str(), 0700), 0);
  const RunResult run = daemon.RunControl({});
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_NE(run.ExitCode, -1) << "still running";
  EXPECT_NE(run.Err.find("Cannot read restrictions.key: Is a directory"), std::string::npos)
      << run.Err;
  EXPECT_NE(daemon.ReadFile("xlog.txt").find("Cannot read restrictions.key"), std::string::npos);
  // The daemon must not be listening on its port.
  EXPECT_FALSE(daemon.Listening(daemon.Port()));
  // The directory is still there afterwards, so nothing replaced it with a new key.
  struct stat status {};
  ASSERT_EQ(::stat(daemon.Path("restrictions.key").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
}

// A network namespace of the test's own with IPv6 turned off: the default
// falls back to IPv4 with one line, and IPv4 clients are served.
TEST(DualStackEndToEnd, WithoutIPv6TheDefaultListensOnIPv4AndSaysSoOnce) {
  // Probes whether unprivileged user and network namespaces work before building the script.
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no network namespaces here";
  DaemonOptions options = Options();
  options.DirectoryPort = 1;
  DaemonProcess daemon(options);
  const std::string script =
      "cd '" + daemon.Dir() +
      "' && unshare -rn bash -c '"
      "ip link set lo up; "
      "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
      "net.ipv6.conf.lo.disable_ipv6=1 2>/dev/null; "
      "KIVOXD_FOREGROUND=1 KIVOXD_PIDFILE=$PWD/kivoxd.pid KIVOXD_DIRECTORY=127.0.0.1:1 " +
      std::string(KIVOXD_BINARY) +
      " >start.out 2>start.err & pid=$!; "
      "for i in $(seq 300); do grep -q \"Daemon started\" start.out && break; sleep 0.1; done; "
      "port=$(sed -n 4p kivoxd.conf | cut -d= -f2); "
      "exec 3<>/dev/tcp/127.0.0.1/$port && printf \"\\012\\170\\000\\000\\000\" >&3 && "
      "timeout 10 head -c 5 <&3 | od -An -tx1 > reply.txt; "
      "kill $pid; wait $pid; exit 0' >shell.out 2>&1";
  ASSERT_EQ(std::system(script.c_str()), 0) << daemon.ReadFile("shell.out");
  // The reply bytes exactly as od prints them.
  EXPECT_EQ(daemon.ReadFile("reply.txt"), " 0a c9 00 00 00\n")
      << daemon.ReadFile("start.err") << daemon.ReadFile("shell.out");
  const auto messages = daemon.LogMessages();
  // The fallback line must be logged exactly once.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "IPv6 is not available on this host (no interface has an IPv6 address): "
                       "listening on IPv4 only"),
            1)
      << daemon.ReadFile("xlog.txt");
}

}  // namespace
