// The history as an operator meets it through the real kivoxd: a kivox.db
// that cannot work, a disk that fills and empties again, a storm of wrong
// passwords beside an administrator at work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "tests/web/PlaneTestSupport.h"
#include "tests/web/DatabaseRows.h"

namespace {

std::string One(const DaemonProcess& daemon, const std::string& sql) {
  const auto rows = Rows(daemon, sql);
  return rows.empty() ? "" : rows[0];
}

// The value of one metric line ("name value"), -1 when absent.
double Metric(uint16_t http, const std::string& name) {
  // Each call fetches /metrics afresh, so a Metric call inside Eventually sees the current value
  // rather than a snapshot.
  std::istringstream body(HttpGet(http, "/metrics").Body);
  for (std::string line; std::getline(body, line);) {
    // rfind at position 0 is a prefix test, and the required space after the name keeps a longer
    // name or a labelled line such as name{stream="x"} from matching; "kivox_history_up 1" yields
    // 1.
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  // -1 lets a caller tell a metric the daemon does not print from one that reads zero.
  return -1;
}

bool MetricsShowLine(uint16_t http, const std::string& line) {
  // The newline on each side demands the whole line, labels and value included, so a value of 0
  // does not match 01.
  return HttpGet(http, "/metrics").Body.find("\n" + line + "\n") != std::string::npos;
}

// Contents, modification time to the nanosecond, and mode of a file, compared before and after a
// daemon run to show that the daemon did not touch it.
struct TFileState {
  std::string Bytes;
  struct timespec Modified {};
  mode_t Mode = 0;
};

TFileState StateOf(const std::string& path) {
  TFileState state;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves Bytes empty.
  state.Bytes.assign(std::istreambuf_iterator<char>(in), {});
  struct stat status {};
  ::stat(path.c_str(), &status);
  state.Modified = status.st_mtim;
  state.Mode = status.st_mode;
  return state;
}

// A real database with one transmission in it, made read-only.
void WriteReadOnlyDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE transmissions(id INTEGER PRIMARY KEY, callsign TEXT, room TEXT, "
               "start TEXT, duration REAL);"
               "INSERT INTO transmissions(callsign, room, start, duration) "
               "VALUES('G0OLD', 'LOBBY', '2026-01-01T00:00:00.000Z', 1.5);",
               nullptr, nullptr, nullptr);
  // The database is closed before chmod, so the schema and the row are in the file before it loses
  // write permission.
  sqlite3_close(db);
  ::chmod(path.c_str(), 0444);
}

// Each case prepares kivox.db before the daemon starts. A broken case must be reported on stderr,
// in xlog.txt, by a 503 from lastheard and by kivox_history_up 0. The voice service must still
// admit members, and the file must come out byte for byte, time and mode unchanged.
TEST(HistoryFaultsEndToEnd, HistoryThatCannotWorkIsToldEverywhereAndItsFileLeftAlone) {
  const struct {
    const char* Name;
    bool Foreground;
    std::function<void(const std::string&)> Prepare;
    const char* Reason;  // empty: the history works
  } cases[] = {
      {"no database", false,
       [](const std::string& path) {
         // Plain text, and in the foreground case a run of binary bytes; both are expected to be
         // reported as "not a database".
         std::ofstream(path) << "These are the operator's notes, not a database.\n"
                             << std::string(5000, 'x') << "\n";
       },
       "kivox.db is not a database"},
      {"no database, foreground", true,
       [](const std::string& path) { std::ofstream(path) << std::string(8192, '\x01'); },
       "kivox.db is not a database"},
      {"read-only", false, WriteReadOnlyDatabase, "kivox.db is read-only"},
      {"fresh", false, [](const std::string&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint16_t http = DaemonProcess::FreePort();
    DaemonOptions options = PlaneOptions(http);
    options.Foreground = c.Foreground;
    DaemonProcess daemon(options);
    const std::string path = daemon.Path("kivox.db");
    // The file is prepared after the daemon object fixes its directory but before Start, so the
    // daemon meets it at its first open.
    c.Prepare(path);
    // The snapshot is taken before Start so that any write, touch or chmod by the daemon shows in
    // the comparison.
    const TFileState before = StateOf(path);
    ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
    // Only a background start has a launcher that exits, so its exit code is checked only then.
    if (!c.Foreground) {
      EXPECT_EQ(daemon.LauncherExitCode(), 0);
    }
    // The HTTP checks below need the daemon serving; healthz answers 200 even while the history is
    // off.
    ASSERT_TRUE(Eventually([&] { return HttpGet(http, "/healthz").Status == 200; }));
    const std::string warning = std::string("Warning: history is off: ") + c.Reason;
    const auto lastHeard = HttpGet(http, "/api/v1/lastheard");
    // An empty Reason marks the working case. It checks 200, history_up 1 and no warning, then
    // skips the file checks, because a working history writes to its file.
    if (*c.Reason == '\0') {
      EXPECT_EQ(lastHeard.Status, 200);
      EXPECT_EQ(Metric(http, "kivox_history_up"), 1);
      EXPECT_EQ(daemon.StartErr().find("history is off"), std::string::npos);
      continue;
    }
    // The warning is polled because it may reach stderr after healthz already answers.
    EXPECT_TRUE(Eventually([&] { return daemon.StartErr().find(warning) != std::string::npos; }))
        << daemon.StartErr();
    EXPECT_TRUE(daemon.WaitForLine("xlog.txt", warning));
    EXPECT_EQ(lastHeard.Status, 503);
    EXPECT_NE(lastHeard.Body.find(std::string("history is off: ") + c.Reason), std::string::npos)
        << lastHeard.Body;
    EXPECT_EQ(Metric(http, "kivox_history_up"), 0);
    // The voice service serves all the same.
    TestClient member;
    // Admitting a member shows that the voice service runs with the history off.
    ASSERT_TRUE(Admit(member, daemon.Port(), "G4HIS", "LOBBY", 7));
    member.Close();
    // The daemon is stopped before the second snapshot, so anything it might write at shutdown is
    // caught too.
    daemon.Stop();
    const TFileState after = StateOf(path);
    EXPECT_EQ(after.Bytes, before.Bytes) << "kivox.db was written";
    EXPECT_EQ(after.Modified.tv_sec, before.Modified.tv_sec);
    EXPECT_EQ(after.Modified.tv_nsec, before.Modified.tv_nsec);
    EXPECT_EQ(after.Mode, before.Mode);
    // Neither SQLite side file may exist beside the database after the run.
    EXPECT_FALSE(daemon.FileExists("kivox.db-wal"));
    EXPECT_FALSE(daemon.FileExists("kivox.db-journal"));
  }
}

off_t FileSize(const std::string& path) {
  struct stat status {};
  // A missing file counts as size 0.
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// Sets the daemon's file size limit, as a full disk: writes past it fail.
bool LimitFileSize(pid_t pid, rlim_t bytes) {
  rlimit now{};
  // The current limits are read first so that the hard limit stays as it is.
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &now) != 0) return false;
  // The soft limit is capped at the hard one, since a soft limit above the hard limit is refused.
  now.rlim_cur = std::min(bytes, now.rlim_max);
  return ::prlimit(pid, RLIMIT_FSIZE, &now, nullptr) == 0;
}

// One transmission: a packet the listener hears, then the end.
bool Transmit(TestClient& talker, TestClient& listener, uint8_t seed) {
  // Waiting for the listener to hear the audio, and then for the courtesy message after the end,
  // makes each call one finished transmission before the next begins.
  if (!talker.SendAudio(TestClient::AudioPayload(seed))) return false;
  if (!listener.NextOfType(MT_AUDIO, 10000)) return false;
  talker.SendByte(MT_ENDTX);
  return listener.NextOfType(MT_COURTESY, 10000).has_value();
}

size_t LinesWith(const DaemonProcess& daemon, const std::string& file, const std::string& part) {
  size_t count = 0;
  // The bool from the comparison adds 0 or 1 per line.
  for (const auto& line : daemon.Lines(file)) count += line.find(part) != std::string::npos;
  return count;
}

// History writes are made to fail by a file size limit on the daemon while sessions, transmissions
// and an admin action happen. After the limit is lifted, all of them must reach the file, with
// failures counted and the failure logged once.
TEST(HistoryFaultsEndToEnd, FullDiskLosesNoRecordAndEveryFailedWriteIsCounted) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start());
  TestClient talker, listener, admin;
  ASSERT_TRUE(Admit(talker, daemon.Port(), "G0TLK", "LOBBY", 1));
  ASSERT_TRUE(Admit(listener, daemon.Port(), "G0LSN", "LOBBY", 2));
  admin.SourceAddress = 0x7F000002;
  ASSERT_TRUE(admin.Connect(daemon.Port()));
  // The MT_ADMINLIST reply is the sign that the request was accepted.
  admin.SendAdminRequest("TuRnStIlE");
  ASSERT_TRUE(admin.NextOfType(MT_ADMINLIST));
  // Rows must already be committed, so that a WAL file exists whose size the limit can be based
  // on.
  ASSERT_TRUE(Eventually([&] { return Metric(http, "kivox_history_rows_written_total") >= 3; }));

  // The disk is full from here: the log still fits, the history does not.
  const off_t wal = FileSize(daemon.Path("kivox.db-wal"));
  ASSERT_GT(wal, 0);
  // The log's current size plus 16 KiB of headroom, so the log can keep growing while the limit
  // holds.
  const off_t log = FileSize(daemon.Path("xlog.txt")) + 16384;
  // The larger of the two sizes is used. With a WAL of 40000 and a log of 20000 + 16384 = 36384,
  // the limit is 40000: the log still has room, and the WAL cannot grow past its present size.
  ASSERT_TRUE(LimitFileSize(daemon.Pid(), static_cast<rlim_t>(std::max(wal, log))));
  std::vector<std::unique_ptr<TestClient>> joiners;
  // Ten joins to room 101 during the full time, each owed a session row.
  for (int i = 0; i < 10; ++i) {
    joiners.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(Admit(*joiners.back(), daemon.Port(), "G1J" + std::to_string(i), "101", 10 + i));
  }
  // Eighteen transmissions during the full time, the count the file must reach later.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(Transmit(talker, listener, static_cast<uint8_t>(i)));
  TestClientInfo bar;
  bar.ClientID = 4242;
  bar.Kind = 2;
  bar.Expiry = static_cast<int32_t>(std::time(nullptr)) + 86400;
  bar.Callsign = "M0BAD";
  // A restriction added during the full time, owed one admin_actions row.
  admin.SendAddRestriction(bar);
  // At least three failed writes must be counted, within up to 20000 ms.
  ASSERT_TRUE(Eventually([&] { return Metric(http, "kivox_history_write_failures_total") >= 3; },
                         20000))
      << "no failed write was counted";
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "History write failed"));

  // Room again: everything from the full time reaches the file.
  ASSERT_TRUE(LimitFileSize(daemon.Pid(), RLIM_INFINITY));
  EXPECT_TRUE(Eventually(
      [&] { return One(daemon, "SELECT count(*) FROM transmissions") == "18"; }, 20000))
      << One(daemon, "SELECT count(*) FROM transmissions");
  // Twelve sessions: the talker, the listener and the ten joiners.
  EXPECT_EQ(One(daemon, "SELECT count(*) FROM sessions"), "12");
  EXPECT_EQ(One(daemon, "SELECT count(*) FROM sessions WHERE callsign LIKE 'G1J%'"), "10");
  EXPECT_TRUE(Eventually([&] {
    return One(daemon, "SELECT count(*) FROM admin_actions WHERE action = 'restriction_added'") ==
           "1";
  }));
  // Nothing was dropped: every event was held while the disk was full.
  EXPECT_EQ(Metric(http, "kivox_history_events_dropped_total"), 0);
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "History writes resumed after"));
  // Once per run of failures, not a line a second.
  EXPECT_EQ(LinesWith(daemon, "xlog.txt", "History write failed"), 1u);
}

// Eight threads send wrong admin passwords from their own addresses while a logged-in
// administrator adds ten restrictions. Every restriction must be audited, no guess may get its own
// audit row, and the per-address summary must match the counted failures.
TEST(HistoryFaultsEndToEnd, GuessingStormLeavesEveryAdministratorActionInTheAuditTrail) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(PlaneOptions(http));
  ASSERT_TRUE(daemon.Start());
  TestClient admin;
  admin.SourceAddress = 0x7F000002;
  ASSERT_TRUE(admin.Connect(daemon.Port()));
  admin.SendAdminRequest("TuRnStIlE");
  ASSERT_TRUE(admin.NextOfType(MT_ADMINLIST));

  // Guessers on eight addresses, each many times over its lock-out.
  constexpr int Guessers = 8, Tries = 150;
  {
    // The jthreads join at the end of the enclosing block, so the storm is over before any
    // counting starts.
    std::vector<std::jthread> storm;
    for (int g = 0; g < Guessers; ++g) {
      // g is captured by value so that each thread keeps its own index; the daemon is shared by
      // reference.
      storm.emplace_back([&, g] {
        for (int i = 0; i < Tries; ++i) {
          TestClient guesser;
          // One source address per thread, eight in all, matching the DISTINCT address count
          // checked below.
          guesser.SourceAddress = 0x7F000010 + static_cast<uint32_t>(g);
          if (!guesser.Connect(daemon.Port())) continue;
          guesser.SendAdminRequest("guess" + std::to_string(i));
          // Waits up to 2000 ms for any answer before the next guess.
          guesser.Next(2000);
        }
      });
    }
    // Ten restriction additions, 30 ms apart, made while the storm runs.
    for (int i = 0; i < 10; ++i) {
      TestClientInfo bar;
      bar.ClientID = 5000 + i;
      bar.Kind = 2;
      bar.Expiry = static_cast<int32_t>(std::time(nullptr)) + 86400;
      bar.Callsign = "M0C" + std::to_string(i);
      ASSERT_TRUE(admin.SendAddRestriction(bar));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  // Guesses over the server-wide bound of password checks are refused
  // before any count or audit record: they are answered, not summarised.
  const double failures = [&] {
    double total = -1;
    // Polls until wrong passwords, lock-outs and rate refusals together reach 8 × 150 = 1200. Only
    // the first two are kept in total, since rate-refused guesses are not summarised.
    Eventually([&] {
      total = Metric(http, "kivox_admin_login_failures_total") +
              Metric(http, "kivox_admin_logins_refused_locked_out_total");
      return total + Metric(http, "kivox_admin_logins_refused_rate_total") >= Guessers * Tries;
    });
    return total;
  }();
  ASSERT_GT(failures, 0);
  EXPECT_TRUE(Eventually([&] {
    return One(daemon, "SELECT count(*) FROM admin_actions WHERE action = 'restriction_added'") ==
           "10";
  }));
  // Guesses must not appear as single audit rows.
  EXPECT_EQ(One(daemon, "SELECT count(*) FROM admin_actions WHERE action IN "
                        "('wrong_password', 'locked_out')"),
            "0");
  // Every failure is in its address's minutes, summarised.
  EXPECT_TRUE(Eventually([&] {
    // std::to_string on a double would give text such as "1187.000000", so the count is cast to
    // long to match SQLite's "1187".
    return One(daemon, "SELECT sum(wrong_password) + sum(locked_out) FROM failed_logins") ==
           std::to_string(static_cast<long>(failures));
  })) << One(daemon, "SELECT sum(wrong_password) + sum(locked_out) FROM failed_logins");
  // One summary address per guessing thread.
  EXPECT_EQ(One(daemon, "SELECT count(DISTINCT address) FROM failed_logins"),
            std::to_string(Guessers));
  // Both labelled drop counters must read exactly 0 for the audit streams.
  EXPECT_TRUE(MetricsShowLine(http, "kivox_history_audit_dropped_total{stream=\"admin_actions\"} 0"));
  EXPECT_TRUE(MetricsShowLine(http, "kivox_history_audit_dropped_total{stream=\"failed_logins\"} 0"));
}

}  // namespace
