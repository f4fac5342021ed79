#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

const std::string Banner = "Kivox SystemList v 1.0 by Tolmar";
const std::string HeaderText = "ROOM       CALLSIGN   PING           Out         In";
const std::string Password = TKivoxServerSettings{}.Password;

std::string RunCommand(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return output;
  char chunk[4096];
  while (size_t count = std::fread(chunk, 1, sizeof chunk, pipe.get())) output.append(chunk, count);
  return output;
}

std::vector<std::string> SplitRows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string row; std::getline(in, row);) {
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  return rows;
}

// The colour change to green comes before the text, with nothing else
// printed in between.
bool GreenBefore(const std::string& row, const std::string& text) {
  return std::regex_search(row, std::regex("\x1b\\[32m(\x1b\\[[0-9;]*m)*" + text));
}

// kivostat in a tmux pane of 100 x 30 cells, on a tmux server of its own.
// A wrapper script records whether the terminal modes came back unchanged
// and the exit status, then keeps the pane open for reading.
class KivostatPane {
 public:
  explicit KivostatPane(const std::string& dir) {
    static std::atomic<int> counter{0};
    socket_ = "kivostat-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const std::string script = dir + "/run-kivostat.sh";
    std::ofstream(script) << "before=$(stty -g)\n"
                          << "'" << KIVOSTAT_BINARY << "'\n"
                          << "rc=$?\n"
                          << "[ \"$(stty -g)\" = \"$before\" ] && echo TERMINAL-RESTORED\n"
                          << "echo KIVOSTAT-EXIT=$rc\n"
                          << "exec sleep 600\n";
    Tmux("new-session -d -x 100 -y 30 -s main -c '" + dir + "' 'sh " + script + "'");
  }
  ~KivostatPane() { Tmux("kill-server"); }
  KivostatPane(const KivostatPane&) = delete;
  KivostatPane& operator=(const KivostatPane&) = delete;

  // The pane's text, wrapped lines joined; with escapes, the colours too.
  std::string Capture(bool escapes = false) const {
    return Tmux(std::string("capture-pane -p -J -t main") + (escapes ? " -e" : ""));
  }
  std::vector<std::string> Rows() const { return SplitRows(Capture()); }

  bool WaitFor(const std::string& text, int timeoutMs = 10000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Type(const std::string& text) const { Tmux("send-keys -t main -l '" + text + "'"); }
  void Press(const std::string& key) const { Tmux("send-keys -t main " + key); }

  // The exit status printed by the wrapper, -1 while kivostat runs.
  int ExitStatus() const {
    std::smatch match;
    const std::string text = Capture();
    if (!std::regex_search(text, match, std::regex("KIVOSTAT-EXIT=(\\d+)"))) return -1;
    return std::stoi(match[1]);
  }

 private:
  std::string Tmux(const std::string& arguments) const {
    return RunCommand("env -u TMUX tmux -L " + socket_ + " " + arguments + " 2>/dev/null");
  }
  std::string socket_;
};

class KivostatScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivostat-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void StartDaemon() { ASSERT_TRUE(daemon_.Start()) << daemon_.StartErr(); }

  void WriteConf(const std::string& text) const {
    std::ofstream(dir_ + "/kivostat.conf", std::ios::binary) << text;
  }
  void WriteConf(uint16_t port, const std::string& password) const {
    WriteConf("127.0.0.1\n" + std::to_string(port) + "\n" + password + "\n");
  }
  std::string ReadConf() const {
    std::ifstream file(dir_ + "/kivostat.conf", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }

  // Two rooms; within each the call signs sort differently with and
  // without regard to letter case.
  void JoinUsers() {
    const std::vector<std::pair<std::string, std::string>> users = {
        {"ZZ1", "LOBBY"}, {"m0xyz", "101"}, {"aa9", "LOBBY"}, {"G4ABC", "101"}};
    for (const auto& [callsign, room] : users) {
      auto client = std::make_unique<TestClient>();
      ASSERT_TRUE(client->Connect(daemon_.Port()));
      ASSERT_TRUE(client->SendVersion(120));
      ASSERT_TRUE(client->NextOfType(MT_VERSION));
      ASSERT_TRUE(client->SendLogin(120, 5000 + static_cast<int32_t>(clients_.size())));
      ASSERT_TRUE(client->NextOfType(MT_ROOMNAMES));
      ASSERT_TRUE(client->SendJoin(callsign, room, "Test QTH", ""));
      ASSERT_TRUE(client->NextOfType(MT_MEMBERS)) << callsign;
      clients_.push_back(std::move(client));
    }
  }
  TestClient& User(const std::string& callsign) {
    static const std::vector<std::string> order = {"ZZ1", "m0xyz", "aa9", "G4ABC"};
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == callsign) return *clients_[i];
    }
    throw std::out_of_range(callsign);
  }

  std::string dir_;
  DaemonProcess daemon_;
  std::vector<std::unique_ptr<TestClient>> clients_;
};

TEST_F(KivostatScreen, ListShowsOneRowPerUserGroupedByRoomWithTotals) {
  StartDaemon();
  JoinUsers();
  // Two packets from G4ABC, then the end of its transmission; once the
  // other member of its room has the courtesy byte, both are counted.
  TestClient& talker = User("G4ABC");
  ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(1)));
  ASSERT_TRUE(talker.SendAudio(TestClient::AudioPayload(2)));
  ASSERT_TRUE(talker.SendByte(MT_ENDTX));
  ASSERT_TRUE(User("m0xyz").NextOfType(MT_COURTESY));

  WriteConf(daemon_.Port(), Password);
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
  const std::vector<std::string> rows = pane.Rows();
  ASSERT_GE(rows.size(), 15u) << pane.Capture();
  EXPECT_EQ(rows[1], Banner);
  EXPECT_EQ(rows[2], "");
  EXPECT_EQ(rows[3], HeaderText);
  const std::vector<std::string> userRows = {
      "101        G4ABC      P=???          Rx=",
      "           m0xyz      P=???          Rx=",
      "LOBBY      aa9        P=???          Rx=",
      "           ZZ1        P=???          Rx=",
  };
  for (size_t i = 0; i < userRows.size(); ++i) {
    EXPECT_EQ(rows[4 + i].substr(0, userRows[i].size()), userRows[i]) << pane.Capture();
  }
  EXPECT_NE(rows[4].find("Tx=398"), std::string::npos) << rows[4];
  EXPECT_EQ(rows[8], "");
  EXPECT_EQ(rows[9].rfind("Current used traffic : ", 0), 0u) << rows[9];
  EXPECT_EQ(rows[10].rfind("Downstream : 0.398 k/bits     Upstream : ", 0), 0u) << rows[10];
  EXPECT_EQ(rows[11], "Average Client Ping Time : 0ms");
  EXPECT_EQ(rows[12], "");
  EXPECT_EQ(rows[13], "Hit \"X\" to exit");

  // The header is a bar in the background colour white; room names are
  // green, and only on the first row of their group.
  const std::vector<std::string> coloured = SplitRows(pane.Capture(true));
  ASSERT_GE(coloured.size(), 8u);
  EXPECT_NE(coloured[3].find("47m"), std::string::npos) << coloured[3];
  EXPECT_TRUE(GreenBefore(coloured[4], "101")) << coloured[4];
  EXPECT_TRUE(GreenBefore(coloured[6], "LOBBY")) << coloured[6];
  EXPECT_EQ(coloured[5].find("32m"), std::string::npos) << coloured[5];
  EXPECT_EQ(coloured[7].find("32m"), std::string::npos) << coloured[7];
}

TEST_F(KivostatScreen, KeyEndsProgramAfterNextListAndRestoresTerminal_Slow) {
  StartDaemon();
  JoinUsers();
  // G4ABC answers its first ping late enough to measure a ping time.
  TestClient& pinged = User("G4ABC");
  for (;;) {
    std::optional<ServerMessage> message = pinged.Next(8000, false);
    ASSERT_TRUE(message);
    if (message->Type == MT_PING) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_TRUE(pinged.SendByte(MT_PING));

  WriteConf(daemon_.Port(), Password);
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
  std::smatch match;
  const std::string screen = pane.Capture();
  ASSERT_TRUE(std::regex_search(screen, match, std::regex("G4ABC      P=(\\d+)ms "))) << screen;
  const int ping = std::stoi(match[1]);
  EXPECT_GE(ping, 40);
  EXPECT_NE(screen.find("Average Client Ping Time : " + std::to_string(ping / 4) + "ms"),
            std::string::npos)
      << screen;

  pane.Press("q");
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=", 20000)) << pane.Capture();
  EXPECT_EQ(pane.ExitStatus(), 0);
  const std::string after = pane.Capture();
  EXPECT_NE(after.find("TERMINAL-RESTORED"), std::string::npos) << after;
  EXPECT_EQ(after.find(Banner), std::string::npos) << after;
}

TEST_F(KivostatScreen, MissingOrFourLineSettingsBringPromptsAndAreRewritten) {
  StartDaemon();
  for (const bool fourLines : {false, true}) {
    std::filesystem::remove(dir_ + "/kivostat.conf");
    if (fourLines) WriteConf("127.0.0.1\n" + std::to_string(daemon_.Port()) + "\n" + Password + "\nextra\n");
    KivostatPane pane(dir_);
    ASSERT_TRUE(pane.WaitFor("Server Domain : ")) << pane.Capture();
    EXPECT_NE(pane.Capture().find("\nPlease enter KIVOSTAT settings:-\n\nServer Domain : "),
              std::string::npos)
        << pane.Capture();
    pane.Type("127.0.0.1");
    pane.Press("Enter");
    ASSERT_TRUE(pane.WaitFor("Port : "));
    pane.Type(std::to_string(daemon_.Port()));
    pane.Press("Enter");
    ASSERT_TRUE(pane.WaitFor("Password : "));
    pane.Type(Password);
    pane.Press("Enter");
    ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
    EXPECT_EQ(ReadConf(), "127.0.0.1\n" + std::to_string(daemon_.Port()) + "\n" + Password + "\n");
  }
}

TEST_F(KivostatScreen, ServerThatDoesNotListenGivesBothConnectMessages) {
  WriteConf(DaemonProcess::FreePort(), Password);
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  EXPECT_NE(pane.Capture().find("Couldn't connect to socket\nFailed to connect to Kivox\n\n"),
            std::string::npos)
      << pane.Capture();
  EXPECT_NE(pane.Capture().find("TERMINAL-RESTORED"), std::string::npos);
}

TEST_F(KivostatScreen, PortLineThatIsNoNumberGivesAClearMessage) {
  WriteConf("127.0.0.1\nten\n" + Password + "\n");
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  EXPECT_NE(pane.Capture().find("The port \"ten\" in kivostat.conf is not a number"),
            std::string::npos)
      << pane.Capture();
  EXPECT_NE(pane.ExitStatus(), 0);
}

TEST_F(KivostatScreen, WrongPasswordEndsProgramWithMessageAndFailureStatus) {
  StartDaemon();
  WriteConf(daemon_.Port(), "not-the-password");
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  const std::string screen = pane.Capture();
  EXPECT_NE(screen.find("the password was refused"), std::string::npos) << screen;
  EXPECT_NE(screen.find("TERMINAL-RESTORED"), std::string::npos) << screen;
  EXPECT_NE(pane.ExitStatus(), 0);
}

TEST_F(KivostatScreen, ServerThatGoesAwayEndsProgramWithMessageAndFailureStatus) {
  StartDaemon();
  WriteConf(daemon_.Port(), Password);
  KivostatPane pane(dir_);
  ASSERT_TRUE(pane.WaitFor("Average Client Ping Time")) << pane.Capture();
  daemon_.Stop();
  ASSERT_TRUE(pane.WaitFor("KIVOSTAT-EXIT=")) << pane.Capture();
  const std::string screen = pane.Capture();
  EXPECT_NE(screen.find("Lost the connection to Kivox"), std::string::npos) << screen;
  EXPECT_NE(screen.find("TERMINAL-RESTORED"), std::string::npos) << screen;
  EXPECT_NE(pane.ExitStatus(), 0);
}

}  // namespace
