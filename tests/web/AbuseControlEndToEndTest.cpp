/*
 * End-to-end checks of the daemon's abuse controls: an admin lock-out after wrong passwords, audit
 * rows for admin actions, release of a talker who holds the floor too long, allow and deny rules
 * for call signs, and a start stopped by an invalid rule. Each test starts a foreground daemon
 * with its status plane on a free port, then drives TestClients, some bound to other loopback
 * addresses so that per-address state can be compared. Results are read from xlog.txt lines,
 * /metrics, the event stream and database rows, polling with Eventually where the daemon may
 * update them after the client's step returns.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <ctime>

#include "tests/web/PlaneTestSupport.h"
#include "tests/web/DatabaseRows.h"

namespace {

// A foreground daemon with its plane on a free port and these extra lines.
DaemonOptions GuardedOptions(uint16_t http, std::vector<std::string> lines) {
  DaemonOptions options = PlaneOptions(http);
  // A test's lines go after the plane options' own lines in kivoxd.conf.
  options.ConfLines.insert(options.ConfLines.end(), lines.begin(), lines.end());
  return options;
}

// On Linux the whole 127/8 range reaches the loopback interface, so these addresses need no setup.
constexpr uint32_t SecondLoopback = 0x7F000002;  // 127.0.0.2
constexpr uint32_t ThirdLoopback = 0x7F000003;

// True when an admin request from this source address (0: any) gets the admin list.
bool AdminLogin(uint16_t port, const std::string& password, uint32_t from = 0) {
  TestClient client;
  client.SourceAddress = from;
  if (!client.Connect(port)) return false;
  // The send result is not checked: a refusal shows up as no admin list within 5 s, or as the
  // server closing the connection.
  client.SendAdminRequest(password);
  return client.NextOfType(MT_ADMINLIST, 5000).has_value();
}

// Version, login and a first join on a connected client; false when the
// server closed before it could be sent.
bool SendFirstJoin(TestClient& client, const std::string& callsign, const std::string& room,
                   const std::string& password, int32_t clientId) {
  client.SendVersion(120);
  if (!client.NextOfType(MT_VERSION)) return false;
  client.SendLogin(120, clientId);
  if (!client.NextOfType(MT_ROOMNAMES)) return false;
  return client.SendJoin(callsign, room, "", password);
}

bool MetricsShow(uint16_t http, const std::string& line) {
  // The newlines on both sides demand a whole line, so "…_total 1" does not match "…_total 10".
  return HttpGet(http, "/metrics").Body.find("\n" + line + "\n") != std::string::npos;
}

TEST(AbuseControlEndToEnd, FiveWrongPasswordsLockOutOneAddressAndNoOther) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(GuardedOptions(http, {}));
  ASSERT_TRUE(daemon.Start());
  const std::string right = "TuRnStIlE";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(AdminLogin(daemon.Port(), "guess" + std::to_string(i)));
  EXPECT_FALSE(AdminLogin(daemon.Port(), right)) << "the right password got in during the lock-out";
  EXPECT_TRUE(AdminLogin(daemon.Port(), right, SecondLoopback)) << "another address was locked out";
  // The password-protected room is behind the same lock.
  TestClient member;
  ASSERT_TRUE(member.Connect(daemon.Port()));
  ASSERT_TRUE(SendFirstJoin(member, "G4ADM", "ADMIN", right, 77));
  const auto text = member.NextOfType(MT_TEXT);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "That room is password protected. ");

  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "Admin lockout: 127.0.0.1 after 5 wrong passwords"));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "Admin login from 127.0.0.1 refused: locked out"));
  EXPECT_TRUE(Eventually([&] { return MetricsShow(http, "kivox_admin_lockouts_total 1"); }));
  EXPECT_TRUE(MetricsShow(http, "kivox_admin_login_failures_total 5"));
  EXPECT_TRUE(MetricsShow(http, "kivox_admin_logins_refused_locked_out_total 2"));
  // The addresses stay off the plane.
  EXPECT_EQ(HttpGet(http, "/metrics").Body.find("127.0.0"), std::string::npos);
}

TEST(AbuseControlEndToEnd, AuditRowsHoldTheLoginTheAddAndTheRemove) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(GuardedOptions(http, {}));
  ASSERT_TRUE(daemon.Start());
  // The daemon's SQLite clock, in the same ISO format as the rows, so the later comparison of time
  // strings orders them correctly.
  const std::string before = Rows(daemon, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')").at(0);
  EXPECT_FALSE(AdminLogin(daemon.Port(), "wrong", ThirdLoopback));
  TestClient admin;
  admin.SourceAddress = SecondLoopback;
  ASSERT_TRUE(admin.Connect(daemon.Port()));
  admin.SendAdminRequest("TuRnStIlE");
  ASSERT_TRUE(admin.NextOfType(MT_ADMINLIST));
  TestClientInfo bar;
  bar.ClientID = 4242;
  // The comma operator sets all four address parts in one statement.
  bar.Address[0] = 10, bar.Address[1] = 1, bar.Address[2] = 2, bar.Address[3] = 3;
  bar.Kind = 2;
  bar.Expiry = static_cast<int32_t>(std::time(nullptr)) + 86400;
  bar.Callsign = "M0BAD";
  admin.SendAddRestriction(bar);
  // The expected rows show that the removal row still records the kind, call sign, address and
  // expiry of the restriction it lifted.
  TestClientInfo lift;  // a removal names the client ID only
  lift.ClientID = 4242;
  admin.SendRemoveRestrictions(lift);

  const std::string sql =
      "SELECT action, admin_address, kind, callsign, client_id, address, expiry FROM "
      "admin_actions ORDER BY id";
  // The sends return before the daemon writes its rows, so the test waits until three are there.
  ASSERT_TRUE(Eventually([&] { return Rows(daemon, sql).size() >= 3; }));
  const std::string expiry = std::to_string(bar.Expiry);
  // The wrong password is counted in its minute, apart from the actions.
  EXPECT_EQ(Rows(daemon, "SELECT address, wrong_password, locked_out FROM failed_logins"),
            (std::vector<std::string>{"127.0.0.3|1|0"}));
  // Columns are joined by '|'. The login row has kind 0, an empty call sign and address, client 0
  // and expiry 0.
  EXPECT_EQ(Rows(daemon, sql),
            (std::vector<std::string>{
                "login|127.0.0.2|0||0||0",
                "restriction_added|127.0.0.2|2|M0BAD|4242|10.1.2.3|" + expiry,
                "restriction_removed|127.0.0.2|2|M0BAD|4242|10.1.2.3|" + expiry,
            }));
  for (const auto& time : Rows(daemon, "SELECT time FROM admin_actions")) EXPECT_GE(time, before);
  // The query the README gives operators.
  EXPECT_EQ(Rows(daemon,
                 "SELECT time, action, admin_address, kind, callsign, client_id, address, expiry "
                 "FROM admin_actions WHERE time >= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 day') "
                 "ORDER BY time")
                .size(),
            3u);
  EXPECT_TRUE(daemon.WaitForLine(
      "xlog.txt", "Audit: restriction_added from 127.0.0.2 kind 2 callsign 'M0BAD' client 4242"));
  EXPECT_EQ(HttpGet(http, "/metrics").Body.find("M0BAD"), std::string::npos);
}

// Reads whatever a client has been sent, so that its socket never fills.
void Drain(TestClient& client) {
  // Next(0) returns only what is already buffered or readable at once, so the loop ends on the
  // first empty wait.
  while (client.Next(0)) {
  }
}

// Waits for a member-list action (2 start, 3 stop) about this call sign.
// Meanwhile the talker, if any, sends a packet every 20 ms as a radio does,
// and the others' messages are read, so that no socket fills.
bool WaitAction(TestClient& listener, int32_t action, const std::string& callsign,
                TestClient* talker, std::vector<TestClient*> others, int timeoutMs = 10000) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
  // nextPacket advances by 20 ms from its last value, not from now, so after a slow pass the
  // missed packets are sent back to back.
  auto nextPacket = steady_clock::now();
  while (steady_clock::now() < deadline) {
    if (talker && steady_clock::now() >= nextPacket) {
      talker->SendAudio(TestClient::AudioPayload(1));
      nextPacket += milliseconds(20);
    }
    for (TestClient* other : others) Drain(*other);
    auto message = listener.Next(5);
    // Requiring a single entry skips the full member list sent at a join, which may also name this
    // call sign.
    if (message && message->Type == MT_MEMBERS && message->Members.size() == 1 &&
        message->Members[0].Action == action && message->Members[0].Callsign == callsign)
      return true;
  }
  return false;
}

TEST(AbuseControlEndToEnd, StuckTalkerIsReleasedAfterTalkTimeoutAndAnotherTakesTheFloor) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(GuardedOptions(http, {"TalkTimeout=1"}));
  ASSERT_TRUE(daemon.Start());
  TestClient stuck, other, listener;
  ASSERT_TRUE(Admit(stuck, daemon.Port(), "G0STK", "LOBBY", 1));
  ASSERT_TRUE(Admit(other, daemon.Port(), "G0OTH", "LOBBY", 2));
  ASSERT_TRUE(Admit(listener, daemon.Port(), "G0LIS", "LOBBY", 3));
  TEventStream events(http);
  // G0STK talks continuously and never sends an end; the second wait needs the daemon to stop its
  // transmission on its own.
  ASSERT_TRUE(WaitAction(listener, 2, "G0STK", &stuck, {&other}));
  ASSERT_TRUE(WaitAction(listener, 3, "G0STK", &stuck, {&other}))
      << "the stuck talker kept the floor";
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "G0STK held the floor past TalkTimeout - released"));
  EXPECT_TRUE(events.WaitForEvent("txend", "G0STK", "LOBBY"));

  // Its audio goes on but is ignored; the other member takes the floor.
  stuck.SendAudio(TestClient::AudioPayload(1));
  other.SendAudio(TestClient::AudioPayload(7));
  ASSERT_TRUE(WaitAction(listener, 2, "G0OTH", &stuck, {&other}));
  const auto audio = listener.NextOfType(MT_AUDIO);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->Audio, TestClient::AudioPayload(7));
  other.SendByte(MT_ENDTX);
  ASSERT_TRUE(WaitAction(listener, 3, "G0OTH", &stuck, {&other}));
  // With the floor free, the stuck member's audio still counts for nothing
  // until it ends its transmission.
  EXPECT_FALSE(WaitAction(listener, 2, "G0STK", &stuck, {&other}, 1000));
  stuck.SendByte(MT_ENDTX);
  EXPECT_TRUE(WaitAction(listener, 2, "G0STK", &stuck, {&other}));
  Drain(stuck);
  // A count of 2 is accepted too, since G0STK holds the floor again at this point and may be
  // released a second time before /metrics is read.
  EXPECT_TRUE(MetricsShow(http, "kivox_talk_timeouts_total 1") ||
              MetricsShow(http, "kivox_talk_timeouts_total 2"));
}

// True when a first join with this call sign gets its member list.
bool Joins(uint16_t port, const std::string& callsign, int32_t clientId, bool asAdmin = false) {
  TestClient client;
  if (!client.Connect(port)) return false;
  // An admin request made first lets the connection join despite the call sign rules, as the
  // SYSOP-ONE case shows.
  if (asAdmin) {
    client.SendAdminRequest("TuRnStIlE");
    if (!client.NextOfType(MT_ADMINLIST)) return false;
  }
  return SendFirstJoin(client, callsign, "LOBBY", "", clientId) &&
         client.NextOfType(MT_MEMBERS, 5000).has_value();
}

TEST(AbuseControlEndToEnd, CallsignRulesDecideWhoJoins) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(
      GuardedOptions(http, {"AllowCallsigns=[A-Z0-9]{3,7}(/P)?", "DenyCallsigns=N0CALL|.*TEST.*"}));
  ASSERT_TRUE(daemon.Start());
  const struct {
    const char* Callsign;
    bool Joins;
  } cases[] = {
      {"G4ABC", true},  {"g4abd", true},      {"G4ABE/P", true},  {"G4ABF/M", false},
      {"AB", false},    {"G4ABCDEF", false},  {"N0CALL", false},  {"n0call", false},
      {"N0CALLX", true}, {"MYTEST1", false},
  };
  int32_t id = 100;
  int refused = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Joins(daemon.Port(), c.Callsign, ++id), c.Joins) << c.Callsign;
    // Six cases are refused: G4ABF/M, AB, G4ABCDEF, N0CALL, n0call and MYTEST1.
    refused += c.Joins ? 0 : 1;
  }
  // The hyphen in SYSOP-ONE fails the allow rule, so only the admin status lets it in.
  EXPECT_TRUE(Joins(daemon.Port(), "SYSOP-ONE", ++id, true)) << "an administrator was refused";
  // The log keeps the call sign as sent, in lower case.
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "Client n0call from 127.0.0.1 refused: call sign denied by DenyCallsigns"));
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "Client AB from 127.0.0.1 refused: call sign not allowed by AllowCallsigns"));
  EXPECT_TRUE(Eventually([&] {
    return MetricsShow(http, "kivox_connections_refused_total{reason=\"callsign_rule\"} " +
                                 std::to_string(refused));
  }));
}

TEST(AbuseControlEndToEnd, BadCallsignRuleStopsTheStartNamingIt) {
  DaemonOptions options;
  options.Foreground = true;
  options.ConfLines = {"Http=off", "DenyCallsigns=(N0CALL"};
  DaemonProcess daemon(options);
  EXPECT_FALSE(daemon.Start(10000));
  // value_or(0) counts a time-out as a failure of the test.
  EXPECT_TRUE(daemon.WaitExit(10000).value_or(0) != 0);
  const std::string said = daemon.StartOut() + daemon.StartErr();
  EXPECT_NE(said.find("kivoxd.conf line 9: DenyCallsigns '(N0CALL' is no regular expression"),
            std::string::npos)
      << said;
}

}  // namespace
