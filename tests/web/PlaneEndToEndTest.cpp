// The status plane of the real kivoxd binary, as operators and their
// monitoring see it: every endpoint over HTTP on loopback, against what real
// clients did, and the history in the real kivox.db.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/web/PlaneTestSupport.h"

namespace {

using nlohmann::json;

// Parses with exceptions off, so a body that is not JSON gives a discarded value instead of
// throwing, while the status check records its own failure.
json Status(uint16_t httpPort) {
  const THttpAnswer answer = HttpGet(httpPort, "/api/v1/status");
  EXPECT_EQ(answer.Status, 200);
  return json::parse(answer.Body, nullptr, false);
}

// The sample values of a Prometheus text exposition, keyed by name and
// labels; a line that is not a comment, a sample or empty fails the test.
std::map<std::string, double> ParseMetrics(const std::string& text) {
  // A name with optional label braces kept verbatim, a space, then one value:
  // kivox_connections_refused_total{reason="user_limit"} 1 gives the key
  // kivox_connections_refused_total{reason="user_limit"} and the value 1.
  static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) ([-+0-9.eE]+|NaN|[+-]Inf)$)");
  // Only HELP and TYPE comments are skipped; any other line starting with # falls through to the
  // sample pattern and fails.
  static const std::regex comment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+$)");
  std::map<std::string, double> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (line.empty() || std::regex_match(line, comment)) continue;
    if (!std::regex_match(line, match, sample)) {
      ADD_FAILURE() << "not Prometheus text: " << line;
      continue;
    }
    // A repeated key keeps the last value read.
    values[match[1]] = std::stod(match[3]);
  }
  return values;
}

double Metric(uint16_t httpPort, const std::string& key) {
  const auto values = ParseMetrics(HttpGet(httpPort, "/metrics").Body);
  const auto found = values.find(key);
  // -1 marks a missing key; the counters compared with this helper are expected at 0 or above.
  return found == values.end() ? -1 : found->second;
}

// Returns a pointer into status, usable only while that value lives; nullptr when the room or the
// call sign is absent.
const json* Member(const json& status, const std::string& room, const std::string& callsign) {
  for (const auto& r : status["rooms"]) {
    if (r["name"] != room) continue;
    for (const auto& m : r["members"])
      if (m["callsign"] == callsign) return &m;
  }
  return nullptr;
}

TEST(PlaneEndToEnd, StatusFollowsJoinsMovesATransmissionAndALeaveWithoutIdsOrAddresses) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonOptions options = PlaneOptions(http);
  options.Settings.ServerDomain = "kivox.example.org";
  options.Settings.ServerComment = "Test box";
  // With a limit of 12 and two clients, user_limit and users_now below read 12 and 2.
  options.Settings.MaxUsers = 12;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TestClient alpha, bravo;
  // The last arguments, 424242 and 535353, are searched for at the end to show they never appear
  // on the plane.
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 424242));
  ASSERT_TRUE(Admit(bravo, daemon.Port(), "G0BBB", "101", 535353));

  json status = Status(http);
  EXPECT_EQ(status["server"]["domain"], "kivox.example.org");
  EXPECT_EQ(status["server"]["comment"], "Test box");
  EXPECT_EQ(status["server"]["port"], daemon.Port());
  EXPECT_EQ(status["server"]["user_limit"], 12);
  EXPECT_EQ(status["server"]["users_now"], 2);
  EXPECT_EQ(status["server"]["version"], KIVOX_VERSION);
  EXPECT_GE(status["server"]["uptime_seconds"].get<int>(), 0);
  // Two rooms: the static LOBBY listed first, and 101, which both clients joined.
  ASSERT_EQ(status["rooms"].size(), 2u);
  EXPECT_EQ(status["rooms"][0]["name"], "LOBBY");
  EXPECT_EQ(status["rooms"][0]["static"], true);
  const json* a = Member(status, "101", "G0AAA");
  ASSERT_NE(a, nullptr) << status.dump();
  EXPECT_EQ((*a)["location"], "QTH G0AAA");
  EXPECT_EQ((*a)["client_version"], 120);
  EXPECT_EQ((*a)["talking"], false);
  // The times are strings in one fixed format, so comparing them as text orders them in time.
  EXPECT_LE((*a)["connected_since"].get<std::string>(), (*a)["in_room_since"].get<std::string>());

  // A move to a room nobody had: the room appears, not static.
  alpha.SendJoin("G0AAA", "NEWROOM", "QTH G0AAA", "");
  ASSERT_TRUE(Eventually([&] { return Member(Status(http), "NEWROOM", "G0AAA") != nullptr; }));
  status = Status(http);
  // A move takes the member out of the old room, so G0AAA is listed in one room only.
  EXPECT_EQ(Member(status, "101", "G0AAA"), nullptr);
  for (const auto& room : status["rooms"])
    if (room["name"] == "NEWROOM") {
      EXPECT_EQ(room["static"], false);
    }

  bravo.SendAudio(TestClient::AudioPayload(7));
  // rooms[1] is still room 101, where bravo stayed; a single audio packet is enough to make bravo
  // the talker.
  ASSERT_TRUE(Eventually([&] { return Status(http)["rooms"][1]["talker"] == "G0BBB"; }))
      << Status(http).dump();
  EXPECT_EQ((*Member(Status(http), "101", "G0BBB"))["talking"], true);
  bravo.SendByte(MT_ENDTX);
  // After MT_ENDTX the room has no talker, shown as null rather than as an empty string.
  ASSERT_TRUE(Eventually([&] { return Status(http)["rooms"][1]["talker"].is_null(); }));

  bravo.Close();
  // The count falls only once the server has noticed the close, hence the wait.
  ASSERT_TRUE(Eventually([&] { return Status(http)["server"]["users_now"] == 1; }));
  EXPECT_EQ(Member(Status(http), "101", "G0BBB"), nullptr);

  // Client IDs and addresses never appear on the plane.
  for (const char* path : {"/api/v1/status", "/metrics", "/api/v1/lastheard"}) {
    const std::string body = HttpGet(http, path).Body;
    // The client IDs given to Admit, the loopback address, and field names that would carry
    // either.
    for (const char* secret : {"424242", "535353", "127.0.0.1", "client_id", "address"})
      EXPECT_EQ(body.find(secret), std::string::npos) << path << " shows " << secret;
  }
}

TEST(PlaneEndToEnd, EventStreamDeliversATransmissionStartWithinASecond) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  TEventStream stream(http);
  // The stream's opening comment line shows the subscription is live before any client acts, so no
  // event is missed.
  ASSERT_TRUE(stream.WaitFor(": kivox events"));
  TestClient alpha, bravo;
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));
  ASSERT_TRUE(Admit(bravo, daemon.Port(), "G0BBB", "101", 2));
  // Moving alpha to LOBBY puts a leave and a join on the stream before the transmission.
  alpha.SendJoin("G0AAA", "LOBBY", "QTH G0AAA", "");
  ASSERT_TRUE(stream.WaitForEvent("join", "G0AAA", "LOBBY")) << stream.Received();

  const auto sent = std::chrono::steady_clock::now();
  bravo.SendAudio(TestClient::AudioPayload(1));
  // The clock starts just before the packet is sent, so the one-second bound covers relay, event
  // and delivery.
  ASSERT_TRUE(stream.WaitForEvent("txstart", "G0BBB", "101"));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  bravo.SendByte(MT_ENDTX);
  ASSERT_TRUE(stream.WaitForEvent("txend", "G0BBB", "101"));
  bravo.Close();
  ASSERT_TRUE(stream.WaitForEvent("leave", "G0BBB", "101"));

  // Every event, in order, each with its time stamp.
  std::vector<std::string> order;
  // Each event arrives as an event: line and a data: line holding JSON; names come from the first,
  // time stamps are checked in the second.
  std::istringstream in(stream.Received());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("event: ", 0) == 0) order.push_back(line.substr(7));
    if (line.rfind("data: ", 0) == 0) {
      const json data = json::parse(line.substr(6));
      // Time stamps are UTC with a four-digit year, milliseconds and a trailing Z.
      EXPECT_TRUE(std::regex_match(data["time"].get<std::string>(),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    }
  }
  // Alpha and bravo joining 101, alpha's move as a leave of 101 and a join of LOBBY, bravo's
  // transmission start and end, then bravo's leave.
  const std::vector<std::string> expected = {"join", "join", "leave", "join",
                                             "txstart", "txend", "leave"};
  EXPECT_EQ(order, expected) << stream.Received();
}

TEST(PlaneEndToEnd, MetricsParseAndTheirCountersMoveAsClientsAct) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonOptions options = PlaneOptions(http);
  options.Settings.MaxUsers = 2;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  const THttpAnswer first = HttpGet(http, "/metrics");
  ASSERT_EQ(first.Status, 200);
  // The content type must begin with the Prometheus text format and its version parameter.
  EXPECT_EQ(first.ContentType.rfind("text/plain; version=0.0.4", 0), 0u) << first.ContentType;
  // Read before any client connects, so the counters start at zero while kivox_serving already
  // shows 1.
  auto before = ParseMetrics(first.Body);
  EXPECT_EQ(before["kivox_joins_total"], 0);
  EXPECT_EQ(before["kivox_clients_connected"], 0);
  EXPECT_EQ(before["kivox_serving"], 1);

  TestClient alpha, bravo, third, again;
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));
  ASSERT_TRUE(Admit(bravo, daemon.Port(), "G0BBB", "101", 2));
  for (int i = 0; i < 5; ++i) alpha.SendAudio(TestClient::AudioPayload(uint8_t(i)));
  // Each of the five packets must reach bravo before the transmission ends, so all five count as
  // relayed.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bravo.NextOfType(MT_AUDIO));
  alpha.SendByte(MT_ENDTX);
  // Refused: the user limit, then an administrator with a wrong password.
  ASSERT_TRUE(third.Connect(daemon.Port()));
  third.SendVersion(120);
  third.SendLogin(120, 3);
  third.SendJoin("G0CCC", "101", "", "");
  // Refused when it joins, since MaxUsers is 2 and two users are in.
  EXPECT_TRUE(third.WaitClosed(10000));
  ASSERT_TRUE(again.Connect(daemon.Port()));
  // A connection asking for administration with a wrong password is closed and counted as one
  // login failure.
  again.SendAdminRequest("wrong");
  EXPECT_TRUE(again.WaitClosed(10000));

  // A refused connection is closed before its peer is reaped, so the figures
  // settle a moment after the clients see the close.
  const std::map<std::string, double> expected = {
      {"kivox_admin_login_failures_total", 1},
      {"kivox_joins_total", 2},
      {"kivox_clients_connected", 2},
      {"kivox_rooms", 2},
      {"kivox_transmissions_total", 1},
      {"kivox_audio_packets_relayed_total", 5},
      {"kivox_audio_bytes_relayed_total", 5 * 199},
      {R"(kivox_connections_refused_total{reason="user_limit"})", 1},
      {R"(kivox_connections_refused_total{reason="callsign_in_use"})", 0},
      {"kivox_directory_registered", 0},
  };
  // The result of Eventually is not asserted; the loop below then reports each key that did not
  // settle, by name.
  std::map<std::string, double> after;
  Eventually([&] {
    after = ParseMetrics(HttpGet(http, "/metrics").Body);
    for (const auto& [key, value] : expected)
      if (!after.contains(key) || after.at(key) != value) return false;
    return true;
  });
  // A missing key fails on its own before any value is compared; the bytes counter, for instance,
  // must read 5 × 199 = 995.
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(after.contains(key)) << key;
    EXPECT_EQ(after.at(key), value) << key;
  }
  // Call signs are never labels.
  EXPECT_EQ(HttpGet(http, "/metrics").Body.find("G0AAA"), std::string::npos);
  bravo.Close();
  // The refused connections add no leave, so bravo's close alone takes the count to 1.
  ASSERT_TRUE(Eventually([&] { return Metric(http, "kivox_leaves_total") == 1; }));
}

TEST(PlaneEndToEnd, LastHeardComesFromKivoxDbAndSurvivesARestart) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  {
    // The clients close at the end of this block, ending their sessions before the daemon stops.
    TestClient alpha, bravo;
    ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));
    ASSERT_TRUE(Admit(bravo, daemon.Port(), "G0BBB", "LOBBY", 2));
    for (TestClient* talker : {&alpha, &bravo}) {
      // Alpha in 101 and then bravo in LOBBY each talk for about 300 ms, which the duration check
      // below relies on; the 50 ms pause keeps the two starts apart.
      talker->SendAudio(TestClient::AudioPayload(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      talker->SendByte(MT_ENDTX);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(Eventually([&] {
      return json::parse(HttpGet(http, "/api/v1/lastheard").Body)["lastheard"].size() == 2;
    }));
  }
  // Stop and Start reuse the same directory and so the same kivox.db, from which the rows below
  // are read after the restart.
  EXPECT_EQ(daemon.Stop(), 0);
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();

  const json heard = json::parse(HttpGet(http, "/api/v1/lastheard?limit=5").Body)["lastheard"];
  ASSERT_EQ(heard.size(), 2u);
  // Rows are newest first, so bravo, who talked second, comes first.
  EXPECT_EQ(heard[0]["callsign"], "G0BBB");  // newest first
  EXPECT_EQ(heard[0]["room"], "LOBBY");
  EXPECT_EQ(heard[1]["callsign"], "G0AAA");
  EXPECT_EQ(heard[1]["room"], "101");
  // About 300 ms of talk must show as more than 0.2 s.
  EXPECT_GT(heard[1]["duration_seconds"].get<double>(), 0.2);
  EXPECT_LT(heard[1]["start"].get<std::string>(), heard[0]["start"].get<std::string>());
  EXPECT_EQ(json::parse(HttpGet(http, "/api/v1/lastheard?limit=1").Body)["lastheard"].size(), 1u);
  // Zero, negative, non-numeric, above 500 and empty limits each get 400.
  for (const char* bad : {"0", "-1", "x", "501", ""})
    EXPECT_EQ(HttpGet(http, std::string("/api/v1/lastheard?limit=") + bad).Status, 400) << bad;

  // The sessions, with the time they ended, are in the file for operators.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(daemon.Path("kivox.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  // left IS NOT NULL gives 1 for a session that has ended; rows come in the order of their id.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT callsign, room, client_version, location, left IS NOT NULL "
                               "FROM sessions ORDER BY id",
                               -1, &query, nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(query) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < 5; ++c)
      row += std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, c))) + "|";
    rows.push_back(row);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  EXPECT_EQ(rows, (std::vector<std::string>{"G0AAA|101|120|QTH G0AAA|1|",
                                            "G0BBB|LOBBY|120|QTH G0BBB|1|"}));
}

TEST(PlaneEndToEnd, ADatabaseThatCannotBeOpenedIsLoggedAndTheVoiceServiceGoesOn) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  // A directory in the place of the database file, so the history cannot be opened.
  std::filesystem::create_directory(daemon.Path("kivox.db"));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  const std::string warning = "Warning: history is off: kivox.db is not a regular file";
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", warning)) << daemon.ReadFile("xlog.txt");
  // The same warning goes to the log and to standard error at start.
  EXPECT_NE(daemon.StartErr().find(warning), std::string::npos) << daemon.StartErr();
  TestClient alpha, bravo;
  ASSERT_TRUE(Admit(alpha, daemon.Port(), "G0AAA", "101", 1));
  ASSERT_TRUE(Admit(bravo, daemon.Port(), "G0BBB", "101", 2));
  alpha.SendAudio(TestClient::AudioPayload(3));
  // Voice relaying goes on with history off.
  EXPECT_TRUE(bravo.NextOfType(MT_AUDIO));
  alpha.SendByte(MT_ENDTX);
  const THttpAnswer heard = HttpGet(http, "/api/v1/lastheard");
  // The last-heard endpoint answers 503 with the reason as plain text.
  EXPECT_EQ(heard.Status, 503);
  EXPECT_EQ(heard.Body, "history is off: kivox.db is not a regular file\n");
  EXPECT_EQ(Metric(http, "kivox_history_rows_written_total"), 0);
  EXPECT_EQ(Metric(http, "kivox_history_up"), 0);
  // The directory is left as it was.
  EXPECT_TRUE(std::filesystem::is_directory(daemon.Path("kivox.db")));
}

TEST(PlaneEndToEnd, OnlyReadingMethodsAreAnswered) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  EXPECT_EQ(HttpGet(http, "/healthz").Status, 200);
  httplib::Client client("127.0.0.1", http);
  auto posted = client.Post("/api/v1/status", "{}", "application/json");
  ASSERT_TRUE(posted);
  // A known path refuses a writing method with 405, while an unknown path gets 404.
  EXPECT_EQ(posted->status, 405);
  auto deleted = client.Delete("/api/v1/events");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 405);
  EXPECT_EQ(HttpGet(http, "/no/such/page").Status, 404);
}

TEST(PlaneEndToEnd, KillNineDuringABusyRunLeavesADatabaseThatPassesIntegrityCheck) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.StartErr();
  std::vector<std::unique_ptr<TestClient>> clients;
  // Eight clients, G0C0 to G0C7, all starting in room 101.
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(Admit(*clients.back(), daemon.Port(), "G0C" + std::to_string(i), "101", i + 1));
  }
  // Moves and transmissions keep the writer busy until the kill.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Clients take turns by round % 8, and since 8 is even each client's parity is fixed: round 9
  // picks client 1 and LOBBY, round 10 client 2 and 101, so after its first turn each client
  // rejoins the room it is in, while every round still adds a transmission.
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    TestClient& client = *clients[round % clients.size()];
    const std::string callsign = "G0C" + std::to_string(round % clients.size());
    client.SendJoin(callsign, round % 2 ? "LOBBY" : "101", "QTH", "");
    client.SendAudio(TestClient::AudioPayload(1));
    client.SendByte(MT_ENDTX);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The kill comes only after rows were written, so the check covers a file the writer was using.
  ASSERT_GT(Metric(http, "kivox_history_rows_written_total"), 0);
  // SIGKILL gives the daemon no chance to close the database.
  ASSERT_TRUE(daemon.Signal(SIGKILL));
  ASSERT_TRUE(daemon.WaitExit(10000).has_value());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(daemon.Path("kivox.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  // integrity_check answers a single row "ok" when it finds no damage.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
}

}  // namespace
