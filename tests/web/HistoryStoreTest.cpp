// The history's own guarantees, in-process against a real SQLite file: a
// batch whose transaction fails is kept whole for the next try, what is
// remembered of open sessions stays bounded, and failed logins never crowd
// out administrators' actions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "history/KivoxHistory.h"
#include "history/KivoxHistoryStore.h"
#include "tests/web/DatabaseRows.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono;

TKivoxEvent Event(TKivoxEventKind kind, const std::string& callsign, const std::string& room,
                  system_clock::time_point time) {
  // Location "QTH", version 120 and no server, so every event is this server's.
  return {kind, time, room, callsign, "QTH", 120, {}};
}

// A file size limit on this process, as a full disk shows itself to
// SQLite: writes past it fail. Lifted again at the end of the scope.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of terminating the
    // test process.
    previousSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    // Only the soft limit is lowered and the hard one is kept, so the destructor can raise it
    // again without privilege.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousSignal_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousSignal_ = SIG_DFL;
};

off_t FileSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// A commit that fails on a full disk must leave the batch intact for a later retry and must not
// keep in memory a join whose row was rolled back.
TEST(HistoryStore, FailedCommitKeepsTheBatchAndNamesNoSessionWhoseRowWasRolledBack) {
  TTempDir dir;
  const std::string path = dir.File("kivox.db");
  TKivoxHistoryStore store(path);
  ASSERT_EQ(store.Failure(), "");
  const auto t0 = system_clock::now();
  uint64_t rows = 0;
  TKivoxHistoryBatch first;
  first.Events = {Event(TKivoxEventKind::Join, "G0OLD", "LOBBY", t0)};
  ASSERT_TRUE(store.Write(first, rows));

  TKivoxHistoryBatch second;
  second.Events = {Event(TKivoxEventKind::Leave, "G0OLD", "LOBBY", t0 + seconds(1)),
                   Event(TKivoxEventKind::Join, "G0NEW", "LOBBY", t0 + seconds(2)),
                   Event(TKivoxEventKind::TxStart, "G0NEW", "LOBBY", t0 + seconds(3)),
                   Event(TKivoxEventKind::TxEnd, "G0NEW", "LOBBY", t0 + seconds(5))};
  TKivoxAuditRecord audit;
  audit.Time = t0;
  audit.Action = AuditRestrictionAdded;
  audit.AdminAddress = "127.0.0.2";
  audit.Callsign = "M0BAD";
  second.Audit = {audit};
  // One failed-login minute for one address: 3 wrong passwords and 1 lock-out.
  second.FailedLogins[{"2026-12-13T10:00:00.000Z", "127.0.0.9"}] = {3, 1};
  {
    // The limit equals the WAL's present size, so the WAL cannot grow and the commit fails.
    TFileSizeLimit full(static_cast<rlim_t>(FileSize(path + "-wal")));
    EXPECT_FALSE(store.Write(second, rows));
    // The second try on the full disk must fail too, with the batch still held.
    EXPECT_FALSE(store.Write(second, rows)) << "a second try on the full disk got through";
    EXPECT_NE(store.LastError(), "");
  }
  // One: G0OLD, whose leave was rolled back; G0NEW's join is not counted.
  EXPECT_EQ(store.OpenSessions(), 1u) << "a rolled-back join is remembered as open";
  ASSERT_TRUE(store.Write(second, rows)) << store.LastError();
  EXPECT_EQ(rows, 4u);  // a session, a transmission, an action, a failed-login minute
  // After the retry G0OLD is closed and G0NEW is open.
  EXPECT_EQ(DatabaseRows(path, "SELECT callsign, left IS NULL FROM sessions ORDER BY id"),
            (std::vector<std::string>{"G0OLD|0", "G0NEW|1"}));
  // 3 s to 5 s gives 2.0.
  EXPECT_EQ(DatabaseRows(path, "SELECT callsign, duration FROM transmissions"),
            (std::vector<std::string>{"G0NEW|2.0"}));
  EXPECT_EQ(DatabaseRows(path, "SELECT action, callsign FROM admin_actions"),
            (std::vector<std::string>{"restriction_added|M0BAD"}));
  EXPECT_EQ(DatabaseRows(path, "SELECT address, wrong_password, locked_out FROM failed_logins"),
            (std::vector<std::string>{"127.0.0.9|3|1"}));
  // The leave after the rollback still finds the new session's real row.
  TKivoxHistoryBatch third;
  third.Events = {Event(TKivoxEventKind::Leave, "G0NEW", "LOBBY", t0 + seconds(9))};
  ASSERT_TRUE(store.Write(third, rows));
  EXPECT_EQ(DatabaseRows(path, "SELECT count(*) FROM sessions WHERE left IS NULL"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(store.OpenSessions(), 0u);
}

TEST(HistoryStore, RenamesAndUnendedTransmissionsKeepWhatIsRememberedBounded) {
  TTempDir dir;
  TKivoxHistoryStore store(dir.File("kivox.db"));
  ASSERT_EQ(store.Failure(), "");
  const auto t0 = system_clock::now();
  uint64_t rows = 0;
  // A member renaming again and again in one room: a join per name and no
  // leave for the old ones; a talker whose ends never come.
  const size_t names = TKivoxHistoryStore::MaxOpen * 2 + 100;
  for (size_t done = 0; done < names;) {
    TKivoxHistoryBatch batch;
    // Batches of at most 1000 names, each name given a join and a transmission start with no end.
    for (size_t i = 0; i < 1000 && done < names; ++i, ++done) {
      const std::string callsign = "R" + std::to_string(done);
      batch.Events.push_back(Event(TKivoxEventKind::Join, callsign, "LOBBY", t0));
      batch.Events.push_back(Event(TKivoxEventKind::TxStart, callsign, "LOBBY", t0));
    }
    ASSERT_TRUE(store.Write(batch, rows));
  }
  EXPECT_LE(store.OpenSessions(), TKivoxHistoryStore::MaxOpen);
  EXPECT_LE(store.OpenTransmissions(), TKivoxHistoryStore::MaxOpen);
  // The newest are the ones remembered: a leave of the last name closes it.
  const std::string last = "R" + std::to_string(names - 1);
  TKivoxHistoryBatch leave;
  leave.Events = {Event(TKivoxEventKind::Leave, last, "LOBBY", t0 + seconds(1))};
  ASSERT_TRUE(store.Write(leave, rows));
  // A leave for the newest name closes its row, so eviction took older entries first.
  EXPECT_EQ(DatabaseRows(dir.File("kivox.db"), "SELECT left IS NULL FROM sessions WHERE callsign = '" +
                                           last + "'"),
            (std::vector<std::string>{"0"}));
}

// Only time, action and address are set, as for a login failure.
TKivoxAuditRecord Failure(const std::string& address, system_clock::time_point time,
                          const char* action = AuditWrongPassword) {
  TKivoxAuditRecord record;
  record.Time = time;
  record.Action = action;
  record.AdminAddress = address;
  return record;
}

TEST(HistoryAudit, GuessingStormOfThirtyThousandDropsNoAdministratorAction) {
  TTempDir dir;
  const std::string path = dir.File("kivox.db");
  TKivoxEventFeed feed;
  const auto minute = system_clock::now();
  uint64_t actionsDropped = 0, failuresDropped = 0;
  {
    TKivoxHistory history(path, 3, feed, nullptr);
    ASSERT_TRUE(history.Available());
    for (int i = 0; i < 30000; ++i) {
      // i % 300 / 100 gives 0–2 and i % 100 gives 0–99, so there are 300 addresses; for example i
      // = 1234 gives 10.0.0.34.
      history.RecordAdminAction(Failure("10.0." + std::to_string(i % 300 / 100) + "." +
                                            std::to_string(i % 100),
                                        minute, i % 6 == 5 ? AuditLockedOut : AuditWrongPassword));
      // True for i = 1500, 4500 … 28500: ten restriction records spread through the storm.
      if (i % 3000 == 1500) {
        TKivoxAuditRecord change;
        change.Time = minute;
        change.Action = AuditRestrictionAdded;
        change.AdminAddress = "127.0.0.2";
        change.Callsign = "M0C" + std::to_string(i / 3000);
        history.RecordAdminAction(change);
      }
    }
    // The counters are read while the history object exists; the file is read after it is
    // destroyed.
    actionsDropped = history.AuditDropped();
    failuresDropped = history.FailedLoginsDropped();
  }
  EXPECT_EQ(actionsDropped, 0u);
  EXPECT_EQ(failuresDropped, 0u);
  EXPECT_EQ(DatabaseRows(path, "SELECT count(*) FROM admin_actions WHERE action = 'restriction_added'"),
            (std::vector<std::string>{"10"}));
  EXPECT_EQ(DatabaseRows(path, "SELECT count(*) FROM admin_actions WHERE action <> 'restriction_added'"),
            (std::vector<std::string>{"0"}));
  // All records share one minute, so there is one row per address: 300, with sums of 25000 and
  // 5000.
  EXPECT_EQ(DatabaseRows(path, "SELECT count(*), sum(wrong_password), sum(locked_out) FROM failed_logins"),
            (std::vector<std::string>{"300|25000|5000"}));
}

TEST(HistoryAudit, FailedLoginsFromTooManyAddressesAreDroppedAndCounted) {
  TTempDir dir;
  const std::string path = dir.File("kivox.db");
  TKivoxEventFeed feed;
  const auto minute = system_clock::now();
  // Three times the capacity, so that addresses must overflow.
  const size_t addresses = TKivoxHistory::FailedLoginCapacity * 3;
  uint64_t dropped = 0;
  {
    TKivoxHistory history(path, 3, feed, nullptr);
    for (size_t i = 0; i < addresses; ++i)
      history.RecordAdminAction(Failure("10.1." + std::to_string(i / 250) + "." +
                                            std::to_string(i % 250),
                                        minute));
    dropped = history.FailedLoginsDropped();
  }
  // A writer batch between the calls may take some in; the rest is counted.
  EXPECT_GE(dropped, TKivoxHistory::FailedLoginCapacity);
  const auto kept = DatabaseRows(path, "SELECT count(*) FROM failed_logins");
  ASSERT_EQ(kept.size(), 1u);
  // Each address either has its own row or is counted as dropped, so together they make up every
  // address.
  EXPECT_EQ(std::stoull(kept[0]) + dropped, addresses);
}

}  // namespace
