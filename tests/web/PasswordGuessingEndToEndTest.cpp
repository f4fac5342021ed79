// Password guessing against the real kivoxd binary: bursts of simultaneous
// guesses, and guesses from thousands of loopback addresses. The counts are
// read from the metrics page, since xlog.txt starts anew every 500 lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/PlaneTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

DaemonOptions GuardedOptions(uint16_t http, std::vector<std::string> lines) {
  DaemonOptions options = PlaneOptions(http);
  options.ConfLines.insert(options.ConfLines.end(), lines.begin(), lines.end());
  return options;
}

// The value of an unlabelled metric, -1 when the page or the line is missing.
double Metric(uint16_t http, const std::string& name) {
  const std::string body = HttpGet(http, "/metrics").Body;
  const auto at = body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(body.substr(at + name.size() + 2));
}

// 127.1.x.y for i = 0, 1, ...: a loopback address of its own for each guess.
uint32_t OtherLoopback(size_t i) {
  return 0x7f010000u + static_cast<uint32_t>(i / 250) * 256u + static_cast<uint32_t>(i % 250) + 1u;
}

// Connects one client from each source address (0: any), then sends an admin
// request with this password on every one at once, and waits until the
// server has closed them all.
void GuessAtOnce(uint16_t port, const std::vector<uint32_t>& from, const std::string& password) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (uint32_t source : from) {
    clients.push_back(std::make_unique<TestClient>());
    clients.back()->SourceAddress = source;
    ASSERT_TRUE(clients.back()->Connect(port));
  }
  const std::string request =
      std::string(1, static_cast<char>(MT_ADMINREQUEST)) + TestClient::EncodeString(password);
  // All but the last byte first, so that every session waits for it in its
  // read: the last bytes, sent from several threads, then release them as
  // nearly together as can be.
  for (auto& client : clients) client->Send(request.substr(0, request.size() - 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::vector<std::jthread> senders;
    for (size_t first = 0; first < clients.size(); first += 20) {
      senders.emplace_back([&, first] {
        for (size_t i = first; i < std::min(first + 20, clients.size()); ++i)
          clients[i]->Send(request.substr(request.size() - 1));
      });
    }
  }
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(20000));
}

bool AdminLogin(uint16_t port, const std::string& password, uint32_t from) {
  TestClient client;
  client.SourceAddress = from;
  if (!client.Connect(port)) return false;
  client.SendAdminRequest(password);
  return client.NextOfType(MT_ADMINLIST, 5000).has_value();
}

// Lines of xlog.txt and of the generation before it that contain part.
size_t CountLogLines(const DaemonProcess& daemon, const std::string& part) {
  size_t count = 0;
  for (const char* name : {"xlog.txt.1", "xlog.txt"})
    for (const auto& line : daemon.Lines(name)) count += line.find(part) != std::string::npos;
  return count;
}

// Regression: the lock-out check and the count were separate steps, and 200
// simultaneous guesses from one address had 11 passwords compared with
// AdminFailures=5.
TEST(PasswordGuessingEndToEnd, TwoHundredSimultaneousGuessesGetNoMoreComparisonsThanAdminFailures) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(GuardedOptions(http, {"AdminFailures=5"}));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut();
  GuessAtOnce(daemon.Port(), std::vector<uint32_t>(200, 0), "guess");
  EXPECT_TRUE(Eventually([&] { return Metric(http, "kivox_admin_logins_refused_locked_out_total") == 195; }))
      << Metric(http, "kivox_admin_logins_refused_locked_out_total");
  EXPECT_EQ(Metric(http, "kivox_admin_login_failures_total"), 5);
  EXPECT_EQ(Metric(http, "kivox_admin_lockouts_total"), 1);
  EXPECT_EQ(CountLogLines(daemon, "Admin lockout: 127.0.0.1 after 5 wrong passwords (admin request)"), 1u);
}

// Regression: the table of recent addresses held 4,096, so a locked-out
// address that guessed once from 4,200 other addresses was forgotten and its
// next guess compared.
TEST(PasswordGuessingEndToEnd, LockedOutAddressStaysLockedOutWhileThousandsOfOtherAddressesGuess) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(GuardedOptions(http, {"AdminFailures=5"}));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(AdminLogin(daemon.Port(), "guess", 0));
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "Admin lockout: 127.0.0.1 after 5 wrong passwords"));
  constexpr size_t Others = 4200, Batch = 100;
  for (size_t first = 0; first < Others; first += Batch) {
    std::vector<uint32_t> from;
    for (size_t i = first; i < first + Batch; ++i) from.push_back(OtherLoopback(i));
    GuessAtOnce(daemon.Port(), from, "guess");
  }
  // Each guess was compared or refused by the bound over all addresses.
  auto answered = [&] {
    return Metric(http, "kivox_admin_login_failures_total") +
           std::max(0.0, Metric(http, "kivox_admin_logins_refused_rate_total"));
  };
  EXPECT_TRUE(Eventually([&] { return answered() == 5 + Others; })) << answered();
  EXPECT_FALSE(AdminLogin(daemon.Port(), "TuRnStIlE", 0)) << "the locked-out address was forgotten";
  EXPECT_TRUE(Eventually([&] { return Metric(http, "kivox_admin_logins_refused_locked_out_total") == 1; }));
  EXPECT_TRUE(Eventually([&] { return AdminLogin(daemon.Port(), "TuRnStIlE", OtherLoopback(Others)); }));
}

// Regression: guessing from rotating addresses, one host had about 10,500
// passwords compared a second. Over all addresses the comparisons are now
// bounded, and the refusals of one burst are logged once.
TEST(PasswordGuessingEndToEnd, GuessesFromRotatingAddressesAreBoundedOverAllAddresses) {
  const uint16_t http = DaemonProcess::FreePort();
  DaemonProcess daemon(GuardedOptions(http, {"AdminFailures=5"}));
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut();
  const auto start = Clock::now();
  size_t sent = 0;
  // Few enough that the log does not start anew twice meanwhile.
  while (sent < 300) {
    std::vector<uint32_t> from;
    for (size_t i = 0; i < 30; ++i) from.push_back(OtherLoopback(sent + i));
    GuessAtOnce(daemon.Port(), from, "guess");
    sent += from.size();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(Eventually([&] {
    return Metric(http, "kivox_admin_login_failures_total") +
               Metric(http, "kivox_admin_logins_refused_rate_total") ==
           static_cast<double>(sent);
  }));
  const double compared = Metric(http, "kivox_admin_login_failures_total");
  // A second's worth at the start, then 20 a second (the default).
  EXPECT_LE(compared, 20 + 20 * seconds + 1) << sent << " sent in " << seconds << " s";
  EXPECT_GE(compared, 20);
  if (seconds < 1) {
    // One burst, one line.
    EXPECT_EQ(CountLogLines(daemon, "password checks a second"), 1u);
  }
  EXPECT_GE(CountLogLines(daemon,
                          "refused: over 20 password checks a second; refusals are not logged "
                          "again until checks slow down"),
            1u);
  EXPECT_EQ(Metric(http, "kivox_admin_lockouts_total"), 0);
  // Once the guessing stops, the right password gets in again.
  EXPECT_TRUE(Eventually([&] { return AdminLogin(daemon.Port(), "TuRnStIlE", OtherLoopback(sent)); }));
}

}  // namespace
