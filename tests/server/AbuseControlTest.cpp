#include <atomic>
#include <thread>
#include <vector>

#include "protocol/MessageTypes.h"
#include "server/KivoxCallsignRules.h"
#include "server/KivoxLoginGuard.h"
#include "server/KivoxTalkTimer.h"
#include "tests/server/ServerFixture.h"

namespace {

using namespace std::chrono_literals;
using TClock = TKivoxLoginGuard::TClock;

TEST(PasswordCompare, EqualsOnlyTheSameBytes) {
  const struct {
    std::string A, B;
    bool Equal;
  } cases[] = {
      {"TuRnStIlE", "TuRnStIlE", true}, {"", "", true},
      {"TuRnStIlE", "turnstile", false}, {"TuRnStIlE", "TuRnStIl", false},
      {"TuRnStIl", "TuRnStIlE", false}, {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"TuRnStIlE", "TuRnStIlE\0", true},  // the literal stops at the first zero
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEquals(c.A, c.B), c.Equal) << c.A << " / " << c.B;
}

using TVerdict = TKivoxLoginGuard::TVerdict;
constexpr int32_t NoBound = 1000000;  // checks a second: the server-wide bound out of the way

// One wrong password: true when it started a lock-out. Fails the test when
// the password was not even compared.
bool Wrong(TKivoxLoginGuard& guard, const std::string& address, TClock::time_point now) {
  const auto attempt = guard.Attempt(address, now);
  EXPECT_EQ(attempt.Verdict, TVerdict::Compare) << address;
  return attempt.StartsLockout;
}

TEST(LoginGuard, LockoutStartsAtTheLimitAndEndsAfterItsTime) {
  TKivoxLoginGuard guard(3, 10min, NoBound);
  const auto t0 = TClock::now();
  EXPECT_FALSE(Wrong(guard, "10.0.0.1", t0));
  EXPECT_FALSE(Wrong(guard, "10.0.0.1", t0 + 1min));
  EXPECT_FALSE(guard.LockedOut("10.0.0.1", t0 + 1min));
  EXPECT_TRUE(Wrong(guard, "10.0.0.1", t0 + 2min));
  EXPECT_TRUE(guard.LockedOut("10.0.0.1", t0 + 2min));
  EXPECT_EQ(guard.Attempt("10.0.0.1", t0 + 3min).Verdict, TVerdict::LockedOut);
  EXPECT_TRUE(guard.LockedOut("10.0.0.1", t0 + 11min));
  EXPECT_FALSE(guard.LockedOut("10.0.0.2", t0 + 3min));
  EXPECT_FALSE(guard.LockedOut("10.0.0.1", t0 + 12min));
  // After the lock-out the count starts afresh: one more guess is no new one.
  EXPECT_FALSE(Wrong(guard, "10.0.0.1", t0 + 12min));
  EXPECT_FALSE(guard.LockedOut("10.0.0.1", t0 + 12min));
}

TEST(LoginGuard, FailuresSpreadWiderThanTheLockoutTimeNeverLockOut) {
  TKivoxLoginGuard guard(3, 10min, NoBound);
  const auto t0 = TClock::now();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Wrong(guard, "10.0.0.1", t0 + i * 6min)) << i;
}

TEST(LoginGuard, RightPasswordForgetsTheCount) {
  TKivoxLoginGuard guard(2, 10min, NoBound);
  const auto t0 = TClock::now();
  EXPECT_FALSE(Wrong(guard, "10.0.0.1", t0));
  EXPECT_EQ(guard.Attempt("10.0.0.1", t0).Verdict, TVerdict::Compare);
  guard.Succeeded("10.0.0.1");  // the second attempt was right after all
  EXPECT_FALSE(Wrong(guard, "10.0.0.1", t0));
  EXPECT_TRUE(Wrong(guard, "10.0.0.1", t0));
}

TEST(LoginGuard, LeastRecentlyUsedAddressIsForgottenBeyondItsCapacity) {
  TKivoxLoginGuard guard(2, 10min, NoBound, 3);
  const auto t0 = TClock::now();
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) Wrong(guard, address, t0);
  Wrong(guard, "10.0.0.1", t0);  // locks out 10.0.0.1, which leaves the counted ones
  Wrong(guard, "10.0.0.4", t0);
  Wrong(guard, "10.0.0.5", t0);  // pushes out 10.0.0.2, the oldest count
  EXPECT_EQ(guard.Tracked(), 4u);
  EXPECT_TRUE(guard.LockedOut("10.0.0.1", t0));
  EXPECT_FALSE(Wrong(guard, "10.0.0.2", t0)) << "10.0.0.2 was forgotten, its count starts again";
  EXPECT_TRUE(Wrong(guard, "10.0.0.4", t0));
}

// Regression: one guess from each of 4,200 other addresses pushed a locked-out
// address out of the table, and its next guess was compared.
TEST(LoginGuard, LockedOutAddressIsNotForgottenWhenThousandsOfOthersGuess) {
  TKivoxLoginGuard guard(5, 10min, NoBound);
  const auto t0 = TClock::now();
  for (int i = 0; i < 5; ++i) Wrong(guard, "10.0.0.1", t0);
  for (int i = 0; i < 4200; ++i)
    Wrong(guard, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0 + 1s);
  EXPECT_EQ(guard.Attempt("10.0.0.1", t0 + 2s).Verdict, TVerdict::LockedOut);
  EXPECT_EQ(guard.Tracked(), TKivoxLoginGuard::DefaultCapacity + 1);
  // Once it has ended, the lock-out is forgotten and the memory with it.
  EXPECT_FALSE(Wrong(guard, "10.0.0.1", t0 + 11min));
  EXPECT_EQ(guard.Tracked(), TKivoxLoginGuard::DefaultCapacity);
}

// Regression: the lock-out check and the count were two steps, and a burst of
// 200 simultaneous attempts had 11 passwords compared with a limit of 5.
TEST(LoginGuard, SimultaneousAttemptsGetNoMoreComparisonsThanTheLimit) {
  TKivoxLoginGuard guard(5, 10min, NoBound);
  std::atomic<int> compared{0}, started{0}, lockedOut{0};
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> attempts;
    for (int i = 0; i < 200; ++i) {
      attempts.emplace_back([&] {
        while (!go) std::this_thread::yield();
        const auto attempt = guard.Attempt("10.0.0.1");
        compared += attempt.Verdict == TVerdict::Compare;
        started += attempt.StartsLockout;
        lockedOut += attempt.Verdict == TVerdict::LockedOut;
      });
    }
    go = true;
  }
  EXPECT_EQ(compared, 5);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(lockedOut, 195);
}

TEST(LoginGuard, ChecksBeyondTheServerWideBoundAreRefusedWhateverTheAddress) {
  TKivoxLoginGuard guard(5, 10min, 10);
  const auto t0 = TClock::now();
  auto address = [](int i) { return "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  // A second's worth at once, each from an address of its own.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(guard.Attempt(address(i), t0).Verdict, TVerdict::Compare);
  const auto first = guard.Attempt(address(10), t0);
  EXPECT_EQ(first.Verdict, TVerdict::Throttled);
  EXPECT_TRUE(first.FirstOfBurst);
  // A steady flood gets one check per tenth of a second and is one burst.
  int compared = 0, logged = 0;
  for (int ms = 1; ms <= 2050; ++ms) {
    const auto attempt = guard.Attempt(address(ms % 200), t0 + std::chrono::milliseconds(ms));
    compared += attempt.Verdict == TVerdict::Compare;
    logged += attempt.FirstOfBurst;
  }
  EXPECT_EQ(compared, 20);
  EXPECT_EQ(logged, 0);
  // Refusals by the bound count against no address.
  for (int i = 0; i < 100; ++i) guard.Attempt("10.3.0.1", t0 + 2050ms);
  EXPECT_FALSE(guard.LockedOut("10.3.0.1", t0 + 2050ms));
  // Once the bound has been idle for a second, the next burst is logged again.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(guard.Attempt(address(300 + i), t0 + 4s).Verdict, TVerdict::Compare);
  EXPECT_TRUE(guard.Attempt(address(310), t0 + 4s).FirstOfBurst);
}

TEST(LoginGuard, FullTableOfLockoutsRefusesANewOneRatherThanForgetAnOld) {
  TKivoxLoginGuard guard(1, 10min, NoBound, 16, 2);
  const auto t0 = TClock::now();
  EXPECT_TRUE(Wrong(guard, "10.0.0.1", t0));
  EXPECT_TRUE(Wrong(guard, "10.0.0.2", t0));
  EXPECT_EQ(guard.Attempt("10.0.0.3", t0).Verdict, TVerdict::Throttled);
  EXPECT_TRUE(guard.LockedOut("10.0.0.1", t0));
  EXPECT_TRUE(guard.LockedOut("10.0.0.2", t0));
  EXPECT_TRUE(Wrong(guard, "10.0.0.3", t0 + 11min)) << "the ended lock-outs make room";
}

TEST(CallsignRules, WholeCallsignWithoutCase) {
  const TKivoxCallsignRules rules("[A-Z0-9]{3,7}(/P)?", "N0CALL|.*TEST.*");
  const struct {
    const char* Callsign;
    bool Joins;
  } cases[] = {
      {"G4ABC", true},    {"g4abc", true},    {"G4ABC/P", true}, {"G4ABC/M", false},
      {"AB", false},      {"G4ABCDEF", false}, {"N0CALL", false}, {"n0call", false},
      {"N0CALLX", true},  {"MYTEST1", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.Refusal(c.Callsign).empty(), c.Joins) << c.Callsign;
  EXPECT_TRUE(TKivoxCallsignRules("", "").Refusal("anything at all").empty());
  EXPECT_NE(CallsignRuleError("[A-Z"), "");
  EXPECT_THROW(TKivoxCallsignRules("", "(G4"), EKivoxPatternError);
  EXPECT_EQ(CallsignRuleError("[A-Z]+"), "");
}

TEST(CallsignRules, LongCallsignsAreRefusedUnseenWhenARuleIsSet) {
  const std::string longest(TKivoxPattern::MaxText, 'G');
  const std::string tooLong(TKivoxPattern::MaxText + 1, 'G');
  EXPECT_TRUE(TKivoxCallsignRules("G+", "").Refusal(longest).empty());
  EXPECT_NE(TKivoxCallsignRules("G+", "").Refusal(tooLong), "");
  EXPECT_NE(TKivoxCallsignRules("", "N0CALL").Refusal(tooLong), "");
  EXPECT_NE(TKivoxCallsignRules("", "N0CALL").Refusal(std::string(30000, 'A')), "");
  EXPECT_TRUE(TKivoxCallsignRules("", "").Refusal(tooLong).empty()) << "no rule, no refusal";
}

// Patterns that make a backtracking matcher recurse per character or take
// exponential time; each runs on the longest text looked at, well within the
// test's time-out.
TEST(KivoxPattern, MatchesTheWholeTextWithoutCaseInLinearTime) {
  const std::string many(TKivoxPattern::MaxText, 'a');
  const struct {
    const char* Expression;
    std::string Text;
    bool Matches;
  } cases[] = {
      {"G4[A-Z]+", "G4ABC", true},      {"G4[A-Z]+", "g4abc", true},
      {"G4[A-Z]+", "XG4ABC", false},    {"G4[A-Z]+", "G4ABC1", false},
      {"(a*)*b", many, false},          {"(a|aa)*", many, true},
      {"(a+)+$", many, true},           {".*TEST.*", many + "TEST", false},  // past the bound
      {"N0CALL", std::string("N0CALL\0", 7), false},
      {"", "", false},  // an empty pattern is no rule and matches nothing
      {"[[:alnum:]]+/P", "g4abc/p", true},  {"\\pL+", "\xc3\xa9t\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TKivoxPattern(c.Expression).Matches(c.Text), c.Matches)
        << c.Expression << " on " << c.Text.size() << " bytes";
  }
}

TEST(KivoxPattern, BadOrOversizedExpressionsAreRefusedSayingWhy) {
  for (const char* bad : {"(N0CALL", "[A-Z", "a{2,1}", "(?<name>x)\\1", "((a{1000}){1000}){1000}"}) {
    EXPECT_THROW(TKivoxPattern{bad}, EKivoxPatternError) << bad;
    EXPECT_NE(PatternError(bad), "") << bad;
  }
  EXPECT_EQ(PatternError("[A-Z0-9]{3,7}(/P)?"), "");
}

class AdminLockoutTest : public ServerFixture {
 protected:
  // A short lock-out: AdminLockoutMinutes=1 lasting lockoutMs.
  void StartGuarded(int failures, int lockoutMs) {
    TKivoxServerSettings settings;
    settings.Guard.AdminFailures = failures;
    settings.Guard.AdminLockoutMinutes = 1;
    TKivoxTiming timing = FastTiming();
    timing.AdminLockoutMinuteMs = lockoutMs;
    StartServer(settings, timing);
  }
  // True when the admin request is answered with the admin list.
  bool AdminLogin(const std::string& password) {
    TestClient& client = NewClient();
    client.SendAdminRequest(password);
    return client.NextOfType(MT_ADMINLIST, 3000).has_value();
  }
  // True when a join of the ADMIN room with this password gets its member list.
  bool AdminRoomJoin(const std::string& password) {
    TestClient& client = LoggedIn(7000 + static_cast<int32_t>(clients_.size()));
    client.SendJoin("OP" + std::to_string(clients_.size()), "ADMIN", "", password);
    return client.NextOfType(MT_MEMBERS, 3000).has_value();
  }
};

TEST_F(AdminLockoutTest, LockoutEndsAfterItsTime) {
  StartGuarded(2, 1500);
  EXPECT_FALSE(AdminLogin("wrong"));
  EXPECT_FALSE(AdminLogin("wrong"));
  EXPECT_FALSE(AdminLogin("TuRnStIlE")) << "the right password got in during the lock-out";
  EXPECT_TRUE(WaitForLog("Admin login from 127.0.0.1 refused: locked out"));
  EXPECT_TRUE(WaitFor([&] { return AdminLogin("TuRnStIlE"); }, 15000))
      << "still locked out long after the lock-out time";
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->AdminLockouts), 1u);
}

TEST_F(AdminLockoutTest, WrongPasswordsOfTheAdminRoomLockOutTheAdminRequestToo) {
  StartGuarded(3, 600000);
  EXPECT_FALSE(AdminRoomJoin("wrong"));
  EXPECT_FALSE(AdminRoomJoin("wrong"));
  EXPECT_FALSE(AdminLogin("wrong"));
  EXPECT_TRUE(WaitForLog("Admin lockout: 127.0.0.1 after 3 wrong passwords (admin request)"));
  EXPECT_FALSE(AdminRoomJoin("TuRnStIlE"));
  EXPECT_FALSE(AdminLogin("TuRnStIlE"));
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->AdminLoginFailures), 3u);
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->AdminRefusedLockedOut), 2u);
}

}  // namespace

namespace {

class TalkTimeoutTest : public ServerFixture {
 protected:
  // TalkTimeout=1 lasting unitMs.
  void StartTimed(int unitMs) {
    TKivoxServerSettings settings;
    settings.Guard.TalkTimeout = 1;
    TKivoxTiming timing = FastTiming();
    timing.TalkTimeoutSecondMs = unitMs;
    StartServer(settings, timing);
  }
  // Reads until a single-entry member update with this action and call sign.
  static bool Hears(TestClient& client, int32_t action, const std::string& callsign,
                    int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto message = client.Next(20);
      if (message && message->Type == MT_MEMBERS && message->Members.size() == 1 &&
          message->Members[0].Action == action && message->Members[0].Callsign == callsign)
        return true;
    }
    return false;
  }
};

TEST_F(TalkTimeoutTest, HolderThatSendsNothingAfterItsFirstPacketIsReleasedByTheTimer) {
  StartTimed(200);
  TestClient& holder = Joined("HOLD1", "LOBBY");
  TestClient& listener = Joined("LIST1", "LOBBY");
  holder.SetAutoAnswerPings(true);
  listener.SetAutoAnswerPings(true);
  holder.SendAudio(TestClient::AudioPayload(1));
  ASSERT_TRUE(Hears(listener, maStartTx, "HOLD1"));
  EXPECT_TRUE(Hears(listener, maStopTx, "HOLD1", 10000)) << "the floor stayed taken";
  EXPECT_TRUE(WaitForLog("HOLD1 held the floor past TalkTimeout - released"));
  EXPECT_EQ(TKivoxCounters::Read(server_->Counters->TalkTimeouts), 1u);
  // Its next audio is ignored until it ends its transmission; the listener
  // takes the floor meanwhile.
  holder.SendAudio(TestClient::AudioPayload(1));
  listener.SendAudio(TestClient::AudioPayload(2));
  EXPECT_TRUE(Hears(holder, maStartTx, "LIST1"));
  listener.SendByte(MT_ENDTX);
  EXPECT_TRUE(Hears(holder, maStopTx, "LIST1"));
}

// A member that takes the floor again and again costs the timer one slot,
// and the slot is the latest turn's: an earlier turn's time never releases
// a later one.
TEST_F(TalkTimeoutTest, TimerKeepsOneSlotPerSessionTimedFromItsLatestTurn) {
  StartServer();
  Joined("TURN1", "LOBBY");
  const TKivoxSessionPtr session = server_->CallsignList->Find("TURN1");
  ASSERT_TRUE(session);
  std::mutex lock;
  std::vector<TKivoxTalkTimer::TClock::time_point> expired;
  TKivoxTalkTimer timer([&](const TKivoxSessionPtr& who, TKivoxTalkTimer::TClock::time_point start) {
    EXPECT_EQ(who, session);
    std::lock_guard guard(lock);
    expired.push_back(start);
  });
  constexpr auto limit = std::chrono::milliseconds(100);
  const auto first = TKivoxTalkTimer::TClock::now();
  for (int turn = 0; turn < 1000; ++turn) timer.Started(session, first, limit);
  const auto latest = TKivoxTalkTimer::TClock::now();
  timer.Started(session, latest, limit);
  EXPECT_EQ(timer.Waiting(), 1u);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(lock);
    return !expired.empty();
  }));
  EXPECT_EQ(timer.Waiting(), 0u);
  std::lock_guard guard(lock);
  EXPECT_EQ(expired, std::vector<TKivoxTalkTimer::TClock::time_point>{latest});
}

}  // namespace
