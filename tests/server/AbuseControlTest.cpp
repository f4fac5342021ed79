#include "protocol/MessageTypes.h"
#include "server/KivoxCallsignRules.h"
#include "server/KivoxLoginGuard.h"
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

TEST(LoginGuard, LockoutStartsAtTheLimitAndEndsAfterItsTime) {
  TKivoxLoginGuard guard(3, 10min);
  const auto t0 = TClock::now();
  EXPECT_FALSE(guard.Failed("10.0.0.1", t0));
  EXPECT_FALSE(guard.Failed("10.0.0.1", t0 + 1min));
  EXPECT_FALSE(guard.LockedOut("10.0.0.1", t0 + 1min));
  EXPECT_TRUE(guard.Failed("10.0.0.1", t0 + 2min));
  EXPECT_TRUE(guard.LockedOut("10.0.0.1", t0 + 2min));
  EXPECT_TRUE(guard.LockedOut("10.0.0.1", t0 + 11min));
  EXPECT_FALSE(guard.LockedOut("10.0.0.2", t0 + 3min));
  EXPECT_FALSE(guard.LockedOut("10.0.0.1", t0 + 12min));
  // After the lock-out the count starts afresh: one more guess is no new one.
  EXPECT_FALSE(guard.Failed("10.0.0.1", t0 + 12min));
  EXPECT_FALSE(guard.LockedOut("10.0.0.1", t0 + 12min));
}

TEST(LoginGuard, FailuresSpreadWiderThanTheLockoutTimeNeverLockOut) {
  TKivoxLoginGuard guard(3, 10min);
  const auto t0 = TClock::now();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(guard.Failed("10.0.0.1", t0 + i * 6min)) << i;
}

TEST(LoginGuard, RightPasswordForgetsTheCount) {
  TKivoxLoginGuard guard(2, 10min);
  const auto t0 = TClock::now();
  EXPECT_FALSE(guard.Failed("10.0.0.1", t0));
  guard.Succeeded("10.0.0.1");
  EXPECT_FALSE(guard.Failed("10.0.0.1", t0));
  EXPECT_TRUE(guard.Failed("10.0.0.1", t0));
}

TEST(LoginGuard, LeastRecentlyUsedAddressIsForgottenBeyondItsCapacity) {
  TKivoxLoginGuard guard(2, 10min, 3);
  const auto t0 = TClock::now();
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) guard.Failed(address, t0);
  guard.Failed("10.0.0.1", t0);  // locks out 10.0.0.1 and makes it the newest
  guard.Failed("10.0.0.4", t0);  // pushes out 10.0.0.2, the oldest
  EXPECT_EQ(guard.Tracked(), 3u);
  EXPECT_TRUE(guard.LockedOut("10.0.0.1", t0));
  EXPECT_FALSE(guard.Failed("10.0.0.2", t0)) << "10.0.0.2 was forgotten, its count starts again";
  EXPECT_TRUE(guard.Failed("10.0.0.4", t0));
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
  EXPECT_THROW(TKivoxCallsignRules("", "(G4"), std::regex_error);
  EXPECT_EQ(CallsignRuleError("[A-Z]+"), "");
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
