// The planes of two kivoxd linked over a real nats-server (started by the
// test on a free loopback port, asking for a token): what each server's
// status, event stream, last heard and metrics show of the other's members
// and transmissions, checked against the OpenAPI document and promtool, and
// never the bus's address or token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/link/NatsBus.h"
#include "tests/web/OpenApiCheck.h"
#include "tests/web/PlaneTestSupport.h"

namespace {

using nlohmann::json;

const std::string Token = "T0ken-of-the-bus-9f8e7d";

// A daemon linked to the bus as name, its plane on http; waits until it is
// on the bus.
std::unique_ptr<DaemonProcess> StartLinkedWithPlane(const NatsNode& bus, const std::string& name,
                                                    uint16_t http) {
  DaemonOptions options = PlaneOptions(http);
  options.ConfLines.push_back("Link=" + bus.Url());
  options.ConfLines.push_back("LinkName=" + name);
  options.ConfLines.push_back("LinkToken=" + Token);
  auto daemon = std::make_unique<DaemonProcess>(options);
  EXPECT_TRUE(daemon->Start()) << daemon->StartOut() << daemon->StartErr();
  EXPECT_TRUE(daemon->WaitForLine("xlog.txt", "Link: connected to the bus", 15000))
      << daemon->ReadFile("xlog.txt");
  return daemon;
}

json MemberOf(const json& status, const std::string& room, const std::string& callsign) {
  if (!status.is_object()) return nullptr;
  for (const auto& r : status["rooms"])
    if (r["name"] == room)
      for (const auto& member : r["members"])
        if (member["callsign"] == callsign) return member;
  return nullptr;
}

// The first event of this type about this call sign, parsed.
json EventAbout(const std::string& stream, const std::string& type, const std::string& callsign) {
  for (const auto& event : EventsOf(stream)) {
    if (event["event"] != type) continue;
    json data = json::parse(event["data"].get<std::string>(), nullptr, false);
    if (data.is_object() && data["callsign"] == callsign) return data;
  }
  return nullptr;
}

double MetricValue(const std::string& metrics, const std::string& name) {
  const auto at = metrics.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(metrics.substr(at + name.size() + 2));
}

TEST(LinkedPlaneEndToEnd, EachPlaneShowsTheOtherServersMembersTransmissionsAndTheLink) {
  NatsNode bus;
  bus.SetToken(Token);
  ASSERT_TRUE(bus.Start());
  const uint16_t httpA = DaemonProcess::FreePort(), httpB = DaemonProcess::FreePort();
  auto a = StartLinkedWithPlane(bus, "alpha", httpA);
  auto b = StartLinkedWithPlane(bus, "bravo", httpB);
  ASSERT_TRUE(a->WaitForLine("xlog.txt", "Link: linked server bravo heard", 15000))
      << a->ReadFile("xlog.txt");
  ASSERT_TRUE(b->WaitForLine("xlog.txt", "Link: linked server alpha heard", 15000))
      << b->ReadFile("xlog.txt");

  TEventStream stream(httpB);
  ASSERT_TRUE(stream.WaitFor(": kivox events"));
  TestClient a1, b1;
  ASSERT_TRUE(Admit(b1, b->Port(), "B1HEAR", "NET", 2));
  ASSERT_TRUE(Admit(a1, a->Port(), "A1TALK", "NET", 1));
  a1.SetAutoAnswerPings(true);
  b1.SetAutoAnswerPings(true);

  // B's status lists A's member under alpha, its own under its own name.
  json status;
  ASSERT_TRUE(Eventually([&] {
    status = json::parse(HttpGet(httpB, "/api/v1/status").Body, nullptr, false);
    return MemberOf(status, "NET", "A1TALK").is_object();
  })) << status.dump();
  EXPECT_EQ(MemberOf(status, "NET", "A1TALK")["server"], "alpha");
  EXPECT_EQ(MemberOf(status, "NET", "A1TALK")["location"], "QTH A1TALK");
  EXPECT_EQ(MemberOf(status, "NET", "B1HEAR")["server"], "bravo");
  EXPECT_EQ(status["link"]["state"], "up");
  EXPECT_EQ(status["link"]["up"], true);
  EXPECT_EQ(status["link"]["name"], "bravo");
  ASSERT_EQ(status["link"]["servers"].size(), 1u) << status.dump();
  EXPECT_EQ(status["link"]["servers"][0]["name"], "alpha");

  // A's member talks; B's status shows it holding the floor, B's stream and
  // last heard name alpha, A's name nobody.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a1.SendAudio(TestClient::AudioPayload(uint8_t(i))));
  ASSERT_TRUE(b1.NextOfType(MT_AUDIO));
  ASSERT_TRUE(Eventually([&] {
    status = json::parse(HttpGet(httpB, "/api/v1/status").Body, nullptr, false);
    return status.is_object() && status["rooms"].dump().find("\"talker\":\"A1TALK\"") !=
                                     std::string::npos;
  })) << status.dump();
  EXPECT_EQ(MemberOf(status, "NET", "A1TALK")["talking"], true);
  a1.SendByte(MT_ENDTX);
  ASSERT_TRUE(stream.WaitForEvent("txend", "A1TALK", "NET")) << stream.Received();
  EXPECT_EQ(EventAbout(stream.Received(), "join", "A1TALK")["server"], "alpha");
  EXPECT_EQ(EventAbout(stream.Received(), "txstart", "A1TALK")["server"], "alpha");
  EXPECT_EQ(EventAbout(stream.Received(), "txend", "A1TALK")["server"], "alpha");
  EXPECT_TRUE(EventAbout(stream.Received(), "join", "B1HEAR")["server"].is_null())
      << stream.Received();
  json heardB, heardA;
  ASSERT_TRUE(Eventually([&] {
    heardB = json::parse(HttpGet(httpB, "/api/v1/lastheard").Body, nullptr, false);
    heardA = json::parse(HttpGet(httpA, "/api/v1/lastheard").Body, nullptr, false);
    return heardB.is_object() && heardB["lastheard"].size() == 1 && heardA.is_object() &&
           heardA["lastheard"].size() == 1;
  })) << heardB.dump() << heardA.dump();
  EXPECT_EQ(heardB["lastheard"][0]["callsign"], "A1TALK");
  EXPECT_EQ(heardB["lastheard"][0]["server"], "alpha");
  EXPECT_TRUE(heardA["lastheard"][0]["server"].is_null()) << heardA.dump();

  // The metrics count the traffic on both sides.
  std::string metricsA, metricsB;
  ASSERT_TRUE(Eventually([&] {
    metricsA = HttpGet(httpA, "/metrics").Body;
    metricsB = HttpGet(httpB, "/metrics").Body;
    return MetricValue(metricsA, "kivox_link_packets_published_total") >= 10 &&
           MetricValue(metricsB, "kivox_link_packets_received_total") >= 10;
  })) << metricsA << metricsB;
  EXPECT_EQ(MetricValue(metricsB, "kivox_link_up"), 1) << metricsB;
  EXPECT_EQ(MetricValue(metricsB, "kivox_link_servers"), 1) << metricsB;
  for (const char* reason : {"malformed", "busy_floor", "queue_full", "unlinked_room",
                             "unknown_member", "callsign_in_use", "name_claimed", "bus_down",
                             "too_long", "slow_consumer", "too_many", "callsign_rule"})
    EXPECT_NE(metricsB.find("kivox_link_packets_dropped_total{reason=\"" + std::string(reason) +
                            "\"}"),
              std::string::npos)
        << reason;
  std::ofstream(b->Path("metrics.txt")) << metricsB;
  if (RunShell("promtool --version").ExitCode == 0) {
    const TRun checked = RunShell("promtool check metrics < " + b->Path("metrics.txt"));
    EXPECT_EQ(checked.ExitCode, 0) << checked.Output;
    EXPECT_EQ(checked.Output, "") << checked.Output;
  }

  // Everything B answered matches the document it serves, and nothing
  // either plane answers names the bus or its token.
  json answers = json::array();
  for (const char* path : {"/api/v1/status", "/api/v1/lastheard", "/metrics", "/"}) {
    for (const uint16_t http : {httpA, httpB}) {
      const THttpAnswer answer = HttpGet(http, path);
      EXPECT_EQ(answer.Body.find(Token), std::string::npos) << path;
      EXPECT_EQ(answer.Body.find(":" + std::to_string(bus.ClientPort())), std::string::npos)
          << path;
      if (http == httpB)
        answers.push_back({{"path", path},
                           {"status", answer.Status},
                           {"content_type", answer.ContentType},
                           {"body", answer.Body}});
    }
  }
  EXPECT_EQ(stream.Received().find(Token), std::string::npos);
  const std::string document = HttpGet(httpB, "/api/v1/openapi.json").Body;
  const TRun validated = ValidateAgainst(
      document, {{"answers", answers}, {"events", EventsOf(stream.Received())}}, b->Dir());
  EXPECT_EQ(validated.ExitCode, 0) << validated.Output;
  EXPECT_NE(validated.Output.find(" 0 mismatches"), std::string::npos) << validated.Output;
}

}  // namespace
