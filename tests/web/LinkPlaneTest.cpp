// What the plane shows of the link to other servers, in process over real
// HTTP: a real server whose link status is set, and events of linked
// servers on the real feed, as the link hands them over. The answers are
// checked against the OpenAPI document, the metrics by promtool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/web/DatabaseRows.h"
#include "tests/web/LinkPlaneFixture.h"
#include "tests/web/OpenApiCheck.h"
#include "web/KivoxPlaneJson.h"

namespace {

using namespace std::chrono;
using nlohmann::json;

using LinkPlane = LinkPlaneFixture;

json Answer(uint16_t http, const std::string& path) {
  return json::parse(HttpGet(http, path).Body, nullptr, false);
}

json MemberOf(const json& status, const std::string& room, const std::string& callsign) {
  for (const auto& r : status["rooms"])
    if (r["name"] == room)
      for (const auto& member : r["members"])
        if (member["callsign"] == callsign) return member;
  return nullptr;
}

// The data of each event of a stream, parsed.
std::vector<json> EventData(const std::string& stream) {
  std::vector<json> events;
  for (const auto& event : EventsOf(stream))
    events.push_back(json::parse(event["data"].get<std::string>(), nullptr, false));
  return events;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(LinkPlane, StatusNamesTheLinkItsServersAndTheServerOfEachMember) {
  TKivoxLinkStatus link = LinkUp();
  link.PacketsPublished = 12;
  SetLink(link);
  Joined("G0AAA", "101");
  const json status = Answer(http_, "/api/v1/status");
  ASSERT_TRUE(status.is_object());
  const json& shown = status["link"];
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["up"], true);
  EXPECT_EQ(shown["state"], "up");
  EXPECT_EQ(shown["name"], "alpha.example");
  ASSERT_EQ(shown["servers"].size(), 2u) << shown.dump();
  EXPECT_EQ(shown["servers"][0]["name"], "bravo.example");
  EXPECT_EQ(shown["servers"][0]["last_heard"], IsoTime(link.Peers[0].LastHeard));
  EXPECT_EQ(shown["servers"][1]["name"], "charlie.example");
  // Figures are for /metrics; the status keeps to what a page shows.
  EXPECT_EQ(shown.size(), 5u) << shown.dump();
  EXPECT_EQ(MemberOf(status, "101", "G0AAA")["server"], "alpha.example") << status.dump();
}

// Every state the link can be in, as the status and the metrics show it.
TEST_F(LinkPlane, EachLinkStateShowsInTheStatusAndTheMetrics) {
  Joined("G0AAA", "101");
  struct TCase {
    bool Enabled, Up;
    std::string State, Name;
    json ShownName, MemberServer;
    std::string StateLabel;
  };
  const TCase cases[] = {
      {false, false, "off", "", nullptr, nullptr, "off"},
      {true, false, "connecting", "alpha.example", "alpha.example", "alpha.example", "connecting"},
      {true, true, "up", "alpha.example", "alpha.example", "alpha.example", "up"},
      {true, false, "name in use", "alpha.example", "alpha.example", "alpha.example",
       "name_in_use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.State);
    TKivoxLinkStatus link;
    link.Enabled = c.Enabled;
    link.Up = c.Up;
    link.State = c.State;
    link.Name = c.Name;
    SetLink(link);
    const json status = Answer(http_, "/api/v1/status");
    EXPECT_EQ(status["link"]["state"], c.State);
    EXPECT_EQ(status["link"]["up"], c.Up);
    EXPECT_EQ(status["link"]["enabled"], c.Enabled);
    EXPECT_EQ(status["link"]["name"], c.ShownName);
    EXPECT_EQ(MemberOf(status, "101", "G0AAA")["server"], c.MemberServer);
    const std::string metrics = HttpGet(http_, "/metrics").Body;
    EXPECT_TRUE(Has(metrics, "\nkivox_link_up " + std::string(c.Up ? "1" : "0") + "\n"))
        << metrics;
    EXPECT_TRUE(Has(metrics, "kivox_link_state{state=\"" + c.StateLabel + "\"} 1\n")) << metrics;
    // Exactly one state is on.
    size_t on = 0;
    for (size_t at = 0; (at = metrics.find("kivox_link_state{", at)) != std::string::npos; ++at)
      on += metrics.compare(metrics.find('}', at), 4, "} 1\n") == 0;
    EXPECT_EQ(on, 1u) << metrics;
  }
}

// A daemon without a link: nothing claims a server.
TEST_F(LinkPlane, WithoutALinkNoMemberNamesAServerAndNoServerIsListed) {
  Joined("G0AAA", "101");
  const json status = Answer(http_, "/api/v1/status");
  EXPECT_EQ(status["link"], json({{"enabled", false},
                                  {"up", false},
                                  {"state", "off"},
                                  {"name", nullptr},
                                  {"servers", json::array()}}));
  EXPECT_TRUE(MemberOf(status, "101", "G0AAA")["server"].is_null()) << status.dump();
}

TEST_F(LinkPlane, EventsOfLinkedServersReachTheStreamUnderTheirServerAndOursUnderNone) {
  SetLink(LinkUp());
  TEventStream stream(http_);
  ASSERT_TRUE(stream.WaitFor(": kivox events"));
  Joined("G0AAA", "NET");
  ASSERT_TRUE(stream.WaitForEvent("join", "G0AAA", "NET")) << stream.Received();
  PublishRemote(TKivoxEventKind::Join, "G0BBB", "NET", "bravo.example");
  RemoteTransmission("G0BBB", "NET", "bravo.example", milliseconds(1500));
  PublishRemote(TKivoxEventKind::Leave, "G0BBB", "NET", "bravo.example");
  ASSERT_TRUE(stream.WaitForEvent("leave", "G0BBB", "NET")) << stream.Received();

  std::vector<std::string> seen;
  for (const auto& event : EventData(stream.Received())) {
    ASSERT_TRUE(event.is_object());
    seen.push_back(event["type"].get<std::string>() + " " + event["callsign"].get<std::string>() +
                   " " + (event["server"].is_null() ? "null" : event["server"].get<std::string>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"join G0AAA null", "join G0BBB bravo.example",
                                            "txstart G0BBB bravo.example",
                                            "txend G0BBB bravo.example",
                                            "leave G0BBB bravo.example"}));
}

TEST_F(LinkPlane, TransmissionsOfLinkedServersAreKeptAndListedUnderTheirServer) {
  SetLink(LinkUp());
  TestClient& alpha = Joined("G0AAA", "NET");
  TestClient& bravo = Joined("G0BBB", "NET");
  RemoteTransmission("G0CCC", "NET", "charlie.example", milliseconds(2500));
  std::this_thread::sleep_for(milliseconds(20));  // a later start, so the order is known
  alpha.SendAudio(TestClient::AudioPayload(1));
  ASSERT_TRUE(bravo.NextOfType(MT_AUDIO));
  alpha.SendByte(MT_ENDTX);
  json heard;
  ASSERT_TRUE(Eventually([&] {
    heard = Answer(http_, "/api/v1/lastheard");
    return heard.is_object() && heard["lastheard"].size() == 2;
  })) << heard.dump();
  EXPECT_EQ(heard["lastheard"][0]["callsign"], "G0AAA");
  EXPECT_TRUE(heard["lastheard"][0]["server"].is_null()) << heard.dump();
  EXPECT_EQ(heard["lastheard"][1]["callsign"], "G0CCC");
  EXPECT_EQ(heard["lastheard"][1]["server"], "charlie.example");
  EXPECT_EQ(heard["lastheard"][1]["duration_seconds"], 2.5);
  EXPECT_EQ(DatabaseRows("kivox.db", "SELECT callsign, ifnull(server, 'NULL') FROM transmissions "
                                     "ORDER BY id"),
            (std::vector<std::string>{"G0CCC|charlie.example", "G0AAA|NULL"}));
}

TEST_F(LinkPlane, LinkFiguresAreInTheMetricsAndPassPromtool) {
  if (RunShell("promtool --version").ExitCode != 0) GTEST_SKIP() << "promtool is not installed";
  TKivoxLinkStatus link = LinkUp();
  link.PacketsPublished = 1200;
  link.PacketsReceived = 2400;
  link.Reconnects = 3;
  // Words as the link counts them; one reason the plane has not heard of.
  link.Dropped = {{"malformed", 5}, {"busy floor", 7}, {"queue full", 11}, {"Stale Talker", 2}};
  SetLink(link);
  const std::string metrics = HttpGet(http_, "/metrics").Body;
  for (const char* line : {"\nkivox_link_up 1\n", "\nkivox_link_servers 2\n",
                           "\nkivox_link_packets_published_total 1200\n",
                           "\nkivox_link_packets_received_total 2400\n",
                           "\nkivox_link_reconnects_total 3\n",
                           "\nkivox_link_packets_dropped_total{reason=\"malformed\"} 5\n",
                           "\nkivox_link_packets_dropped_total{reason=\"busy_floor\"} 7\n",
                           "\nkivox_link_packets_dropped_total{reason=\"queue_full\"} 11\n",
                           "\nkivox_link_packets_dropped_total{reason=\"stale_talker\"} 2\n"})
    EXPECT_TRUE(Has(metrics, line)) << line << metrics;
  std::ofstream("metrics.txt") << metrics;
  const TRun checked = RunShell("promtool check metrics < metrics.txt");
  EXPECT_EQ(checked.ExitCode, 0) << checked.Output;
  EXPECT_EQ(checked.Output, "") << checked.Output;
}

// Before the first drop the reasons are there at 0, so that rate() sees
// the first one; the link's own spelling of a reason adds to the same series.
TEST_F(LinkPlane, DropReasonsStartAtZeroAndSpellingsOfOneReasonAddUp) {
  SetLink(LinkUp());
  std::string metrics = HttpGet(http_, "/metrics").Body;
  for (const char* reason : {"malformed", "busy_floor", "queue_full"})
    EXPECT_TRUE(Has(metrics, "kivox_link_packets_dropped_total{reason=\"" + std::string(reason) +
                                 "\"} 0\n"))
        << reason << metrics;
  TKivoxLinkStatus link = LinkUp();
  link.Dropped = {{"busy floor", 2}, {"busy_floor", 3}};
  SetLink(link);
  metrics = HttpGet(http_, "/metrics").Body;
  EXPECT_TRUE(Has(metrics, "kivox_link_packets_dropped_total{reason=\"busy_floor\"} 5\n"))
      << metrics;
}

// The answers of a linked server, remote members and transmissions
// included, as the OpenAPI document describes them.
TEST_F(LinkPlane, LinkedAnswersAndEventsMatchTheServedDocument) {
  SetLink(LinkUp());
  TEventStream stream(http_);
  ASSERT_TRUE(stream.WaitFor(": kivox events"));
  Joined("G0AAA", "NET");
  PublishRemote(TKivoxEventKind::Join, "G0BBB", "NET", "bravo.example");
  RemoteTransmission("G0BBB", "NET", "bravo.example", milliseconds(700));
  ASSERT_TRUE(stream.WaitForEvent("txend", "G0BBB", "NET")) << stream.Received();
  ASSERT_TRUE(Eventually([&] { return Answer(http_, "/api/v1/lastheard")["lastheard"].size() == 1; }));

  json answers = json::array();
  for (const char* path : {"/api/v1/status", "/api/v1/lastheard"}) {
    const THttpAnswer answer = HttpGet(http_, path);
    answers.push_back({{"path", path},
                       {"status", answer.Status},
                       {"content_type", answer.ContentType},
                       {"body", answer.Body}});
  }
  // A room as the link will fill it: a member of ours, one on a linked
  // server holding the floor.
  TKivoxServerStatus status = server_->Status();
  TKivoxRoomStatus net{"NET", false, "G0BBB", {}};
  net.Members.push_back({"G0AAA", "QTH G0AAA", 120, system_clock::now(), system_clock::now(),
                         false, ""});
  net.Members.push_back({"G0BBB", "QTH G0BBB", 120, system_clock::now(), system_clock::now(),
                         true, "bravo.example"});
  status.Rooms = {net};
  answers.push_back(
      {{"path", "/api/v1/status"},
       {"status", 200},
       {"content_type", "application/json"},
       {"body", JsonText(StatusJson(status, {"test", system_clock::now(), system_clock::now()}))}});

  const std::string document = HttpGet(http_, "/api/v1/openapi.json").Body;
  const json events = EventsOf(stream.Received());
  EXPECT_EQ(events.size(), 4u) << stream.Received();
  const TRun validated = ValidateAgainst(document, {{"answers", answers}, {"events", events}},
                                         std::filesystem::current_path());
  EXPECT_EQ(validated.ExitCode, 0) << validated.Output;
  EXPECT_TRUE(Has(validated.Output, "7 answers and events checked, 0 mismatches"))
      << validated.Output;
}

// The serializer itself: a member on a linked server names that server,
// ours name this server, and the floor held over there is the room's talker.
TEST(LinkPlaneJson, MembersOnLinkedServersNameTheirServerAndOursNameThisOne) {
  TKivoxServerStatus status;
  status.Link.Enabled = true;
  status.Link.Up = true;
  status.Link.State = "up";
  status.Link.Name = "alpha.example";
  TKivoxRoomStatus net{"NET", false, "G0BBB", {}};
  net.Members.push_back({"G0AAA", "", 120, {}, {}, false, ""});
  net.Members.push_back({"G0BBB", "", 120, {}, {}, true, "bravo.example"});
  status.Rooms = {net};
  const json shown = StatusJson(status, {"test", {}, {}});
  EXPECT_EQ(shown["rooms"][0]["talker"], "G0BBB");
  EXPECT_EQ(shown["rooms"][0]["members"][0]["server"], "alpha.example");
  EXPECT_EQ(shown["rooms"][0]["members"][1]["server"], "bravo.example");
  EXPECT_EQ(shown["rooms"][0]["members"][1]["talking"], true);

  // A member the link reports while it is off still names its server; ours
  // name none.
  status.Link = {};
  const json off = StatusJson(status, {"test", {}, {}});
  EXPECT_TRUE(off["rooms"][0]["members"][0]["server"].is_null());
  EXPECT_EQ(off["rooms"][0]["members"][1]["server"], "bravo.example");
}

// A linked server's name comes from the bus. Whatever bytes it holds, each
// event stays one data line of valid JSON, and the status and last heard
// stay JSON.
TEST_F(LinkPlane, HostileServerNamesNeverBreakAStreamLineOrTheJson) {
  const std::string names[] = {
      "evil\nevent: txstart\ndata: {}\n\n",      // line feeds that would forge an event
      std::string("ctl\x01\x1b[2J\r\x7f", 9),    // control characters
      "bad\xff\xfe utf-8",                       // not UTF-8
      std::string(4096, 'L'),                    // far too long
  };
  TKivoxLinkStatus link = LinkUp();
  for (const auto& name : names) link.Peers.push_back({name, system_clock::now()});
  SetLink(link);
  TEventStream stream(http_);
  ASSERT_TRUE(stream.WaitFor(": kivox events"));
  int n = 0;
  for (const auto& name : names)
    RemoteTransmission("G0X" + std::to_string(++n), "NET", name, milliseconds(100));
  ASSERT_TRUE(stream.WaitForEvent("txend", "G0X4", "NET")) << stream.Received();

  const auto events = EventsOf(stream.Received());
  EXPECT_EQ(events.size(), 8u) << stream.Received();
  for (const auto& event : events) {
    const json data = json::parse(event["data"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(data.is_object()) << event.dump();
    EXPECT_EQ(data["type"], event["event"]);
  }
  EXPECT_EQ(EventData(stream.Received())[1]["server"], names[0]);
  const json status = Answer(http_, "/api/v1/status");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["link"]["servers"].size(), 6u);
  json heard;
  ASSERT_TRUE(Eventually([&] {
    heard = Answer(http_, "/api/v1/lastheard");
    return heard.is_object() && heard["lastheard"].size() == 4;
  })) << heard.dump();
  EXPECT_EQ(heard["lastheard"][0]["server"].get<std::string>().size(), 4096u);
}

}  // namespace
