// The plane as others' tools see it: every JSON answer and every event of
// the stream checked against the OpenAPI document the daemon serves (with
// Debian's python3-jsonschema), and a live /metrics through promtool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/web/OpenApiCheck.h"
#include "tests/web/PlaneTestSupport.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own daemon with an HTTP port picked before it starts; answers_ collects every
// answer fetched through Get, so one validator run can check them all against the served document.
class PlaneConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two users fill the server, so the third client in Act is refused for the user limit.
    options_.Settings.MaxUsers = 2;
    daemon_ = std::make_unique<DaemonProcess>(options_);
    ASSERT_TRUE(daemon_->Start()) << daemon_->StartOut() << daemon_->StartErr();
  }

  // Two members, a transmission heard by the other, a third client refused
  // for the user limit, and a move that makes a room of its own.
  void Act(TEventStream* stream) {
    ASSERT_TRUE(Admit(alpha_, daemon_->Port(), "G0AAA", "101", 1));
    ASSERT_TRUE(Admit(bravo_, daemon_->Port(), "G0BBB", "101", 2));
    alpha_.SendAudio(TestClient::AudioPayload(1));
    ASSERT_TRUE(bravo_.NextOfType(MT_AUDIO));
    // rooms[1] is room 101 here, LOBBY being listed first; the poll goes through Get, so each
    // status answer seen while waiting is recorded as well.
    ASSERT_TRUE(Eventually([&] {
      return json::parse(Get("/api/v1/status").Body, nullptr, false)["rooms"][1]["talker"] == "G0AAA";
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    alpha_.SendByte(MT_ENDTX);
    // With no stream, Act goes on without waiting for the event, as the promtool and renamed-field
    // tests do.
    if (stream) {
      ASSERT_TRUE(stream->WaitForEvent("txend", "G0AAA", "101")) << stream->Received();
    }
    ASSERT_TRUE(third_.Connect(daemon_->Port()));
    third_.SendVersion(120);
    third_.SendLogin(120, 3);
    third_.SendJoin("G0CCC", "101", "", "");
    // The refused client only sees its connection closed, and up to 10000 ms is allowed for that.
    EXPECT_TRUE(third_.WaitClosed(10000));
    bravo_.SendJoin("G0BBB", "NEWROOM", "QTH G0BBB", "");
    if (stream) {
      ASSERT_TRUE(stream->WaitForEvent("join", "G0BBB", "NEWROOM")) << stream->Received();
    }
    // Waiting for one last-heard row makes sure the ended transmission is in the history before
    // any answers are validated.
    ASSERT_TRUE(Eventually([&] {
      return json::parse(Get("/api/v1/lastheard").Body, nullptr, false)["lastheard"].size() == 1;
    }));
  }

  // Records path, status, content type and body in answers_, in the shape the validator reads;
  // call HttpGet directly when an answer must stay out of validation.
  THttpAnswer Get(const std::string& path) {
    THttpAnswer answer = HttpGet(http_, path);
    answers_.push_back({{"path", path},
                        {"status", answer.Status},
                        {"content_type", answer.ContentType},
                        {"body", answer.Body}});
    return answer;
  }

  uint16_t http_ = DaemonProcess::FreePort();
  DaemonOptions options_ = PlaneOptions(http_);
  std::unique_ptr<DaemonProcess> daemon_;
  TestClient alpha_, bravo_, third_;
  json answers_ = json::array();
};

TEST_F(PlaneConformance, ServesTheOpenApiDocumentOfTheTreeAsJson) {
  const THttpAnswer served = HttpGet(http_, "/api/v1/openapi.json");
  ASSERT_EQ(served.Status, 200);
  EXPECT_EQ(served.ContentType.rfind("application/json", 0), 0u) << served.ContentType;
  // The served document must equal the one in the source tree byte for byte.
  EXPECT_EQ(served.Body, ReadFile(SourceDir + "/web/openapi.json"));
  const json document = json::parse(served.Body, nullptr, false);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["openapi"], "3.1.0");
  // Every endpoint the plane answers is described.
  for (const char* path : {"/api/v1/status", "/api/v1/lastheard", "/api/v1/events",
                           "/api/v1/openapi.json", "/healthz", "/metrics"})
    EXPECT_TRUE(document["paths"].contains(path)) << path;
}

TEST_F(PlaneConformance, EveryJsonAnswerAndEveryEventMatchesTheServedDocument) {
  TEventStream stream(http_);
  ASSERT_TRUE(stream.WaitFor(": kivox events"));
  Act(&stream);
  bravo_.Close();
  ASSERT_TRUE(stream.WaitForEvent("leave", "G0BBB", "NEWROOM")) << stream.Received();

  // Fetched through Get, so the document is itself among the answers it validates.
  const std::string document = Get("/api/v1/openapi.json").Body;
  // Any status but -1 passes here, so the error answers for limit=0 and limit=x are recorded and
  // validated like the others.
  for (const char* path : {"/api/v1/status", "/api/v1/lastheard", "/api/v1/lastheard?limit=1",
                           "/api/v1/lastheard?limit=500", "/api/v1/lastheard?limit=0",
                           "/api/v1/lastheard?limit=x", "/healthz", "/metrics"})
    EXPECT_NE(Get(path).Status, -1) << path;
  // Exactly four kinds are expected; the refused third client adds no kind of its own.
  const json events = EventsOf(stream.Received());
  std::set<std::string> kinds;
  for (const auto& event : events) kinds.insert(event["event"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"join", "leave", "txstart", "txend"})) << stream.Received();

  // The validator exits 0 and reports " 0 mismatches" only when each recorded answer and each
  // event fits the document.
  const TRun validated =
      ValidateAgainst(document, {{"answers", answers_}, {"events", events}}, daemon_->Dir());
  EXPECT_EQ(validated.ExitCode, 0) << validated.Output;
  EXPECT_NE(validated.Output.find(" 0 mismatches"), std::string::npos) << validated.Output;
}

// The checker itself must catch a field the code renamed: the same answers
// against a document that expects the old name fail, naming the place.
TEST_F(PlaneConformance, AnAnswerWithARenamedFieldFailsValidation) {
  // Act's polling through Get already records status and last-heard answers; the extra status
  // fetch makes sure a status answer taken after all clients acted is present.
  Act(nullptr);
  Get("/api/v1/status");
  // Fetched with HttpGet, so the unaltered document does not join the answers.
  json document = json::parse(HttpGet(http_, "/api/v1/openapi.json").Body);
  auto& member = document["components"]["schemas"]["Member"];
  member["properties"]["call_sign"] = member["properties"]["callsign"];
  member["properties"].erase("callsign");
  for (auto& name : member["required"])
    if (name == "callsign") name = "call_sign";
  // The live answers still carry callsign: under the altered schema call_sign is missing, which
  // fails required, and callsign is now an unknown property, which fails additionalProperties;
  // rooms/1/members/0 is G0AAA, the member left in room 101 after bravo moved.
  const TRun validated = ValidateAgainst(document.dump(), {{"answers", answers_}}, daemon_->Dir());
  EXPECT_EQ(validated.ExitCode, 1) << validated.Output;
  EXPECT_NE(validated.Output.find("GET /api/v1/status 200: at rooms/1/members/0: required failed"),
            std::string::npos)
      << validated.Output;
  EXPECT_NE(validated.Output.find("additionalProperties failed"), std::string::npos)
      << validated.Output;
}

TEST_F(PlaneConformance, LiveMetricsWithClientsATransmissionAndARefusalPassPromtool) {
  // Skipped rather than failed where promtool is absent.
  if (RunShell("promtool --version").ExitCode != 0) GTEST_SKIP() << "promtool is not installed";
  Act(nullptr);
  std::string metrics;
  // The counters move a moment after the clients see the effect, so the scrape is retried until
  // both the refusal and the transmission show.
  ASSERT_TRUE(Eventually([&] {
    metrics = HttpGet(http_, "/metrics").Body;
    return metrics.find("kivox_connections_refused_total{reason=\"user_limit\"} 1") !=
               std::string::npos &&
           metrics.find("kivox_transmissions_total 1") != std::string::npos;
  })) << metrics;
  // The scraped text is written into the daemon's own directory and fed to promtool on standard
  // input.
  const fs::path file = fs::path(daemon_->Dir()) / "metrics.txt";
  std::ofstream(file) << metrics;
  const TRun checked = RunShell("promtool check metrics < " + file.string());
  EXPECT_EQ(checked.ExitCode, 0) << checked.Output;
  // Empty output means no lint warnings either, not just a zero exit.
  EXPECT_EQ(checked.Output, "") << checked.Output;

  // And promtool is not content with anything: a counter without _total fails.
  std::ofstream(file) << "# HELP kivox_bad A counter named wrongly.\n# TYPE kivox_bad counter\n"
                         "kivox_bad 1\n";
  // A counter named without _total, written to the same file, must make the same command fail and
  // name the metric.
  const TRun faulty = RunShell("promtool check metrics < " + file.string());
  EXPECT_NE(faulty.ExitCode, 0) << faulty.Output;
  EXPECT_NE(faulty.Output.find("kivox_bad"), std::string::npos) << faulty.Output;
}

}  // namespace
