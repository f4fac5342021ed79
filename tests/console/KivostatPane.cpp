/*
 * Runs the kivostat binary inside a detached tmux session on a private tmux server, so tests can
 * type into it, resize it and read its screen. The constructor writes a wrapper script and starts
 * the session in the test's directory; every other pane method is one tmux command through Tmux
 * and RunCommand, and WaitFor polls Capture until text appears. KivostatTest gives each test a
 * temporary directory that is used both as the pane's working directory and for kivostat.conf, and
 * it joins test clients to the daemon so the list has users.
 */
#include "tests/console/KivostatPane.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "protocol/MessageTypes.h"

const std::string KivostatBanner = "Kivox SystemList v 1.0 by Tolmar";
const std::string KivostatHeader = "ROOM       CALLSIGN   PING           Out         In";
// The password is the daemon's default, so a daemon started with default settings accepts it.
const std::string KivostatPassword = TKivoxServerSettings{}.Password;

std::string RunCommand(const std::string& command) {
  std::string output;
  // pclose is the deleter, so the pipe is closed and the command waited for on every return path.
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
    // For a row of only spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // row is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  return rows;
}

KivostatPane::KivostatPane(const std::string& dir, int columns, int rows) {
  static std::atomic<int> counter{0};
  // The process id and a counter give each pane its own tmux socket, so test binaries run side by
  // side and panes created one after another never share a server.
  socket_ = "kivostat-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::string script = dir + "/run-kivostat.sh";
  // The trap keeps the wrapper alive when kivostat ends on an interrupt;
  // kivostat itself gets the default action, as under a shell.
  std::ofstream(script) << "trap 'true' INT\n"
                        << "before=$(stty -g)\n"
                        << "'" << KIVOSTAT_BINARY << "'\n"
                        << "rc=$?\n"
                        << "[ \"$(stty -g)\" = \"$before\" ] && echo TERMINAL-RESTORED\n"
                        << "echo KIVOSTAT-EXIT=$rc\n"
                        << "exec sleep 600\n";
  // -c makes the test directory kivostat's working directory, where it looks for kivostat.conf.
  Tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
       " -s main -c '" + dir + "' 'sh " + script + "'");
}

// Killing the private server also ends the wrapper's sleep and anything still running in the pane.
KivostatPane::~KivostatPane() { Tmux("kill-server"); }

std::string KivostatPane::Capture(bool escapes, bool joined) const {
  return Tmux(std::string("capture-pane -p -t main") + (joined ? " -J" : "") +
              (escapes ? " -e" : ""));
}

// Polls every 50 ms; false means the text did not appear before the deadline.
bool KivostatPane::WaitFor(const std::string& text, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Capture().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool KivostatPane::Answer(const std::string& prompt, const std::string& answer) const {
  if (!WaitFor(prompt)) return false;
  Type(answer);
  Press("Enter");
  return true;
}

void KivostatPane::Type(const std::string& text) const {
  // -l sends the text as literal characters instead of key names.
  Tmux("send-keys -t main -l '" + text + "'");
}
// The key is a tmux key name such as Enter, C-c or C-d.
void KivostatPane::Press(const std::string& key) const { Tmux("send-keys -t main " + key); }

void KivostatPane::Resize(int columns, int rows) const {
  Tmux("resize-window -t main -x " + std::to_string(columns) + " -y " + std::to_string(rows));
}

int KivostatPane::ExitStatus() const {
  std::smatch match;
  const std::string text = Capture();
  // No marker means the wrapper has not yet printed the status, so kivostat is still running.
  if (!std::regex_search(text, match, std::regex("KIVOSTAT-EXIT=(\\d+)"))) return -1;
  return std::stoi(match[1]);
}

std::string KivostatPane::Tmux(const std::string& arguments) const {
  // Unsetting TMUX lets the tests run from inside a tmux session; errors are discarded, so a
  // failed command gives an empty string.
  return RunCommand("env -u TMUX tmux -L " + socket_ + " " + arguments + " 2>/dev/null");
}

void KivostatTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kivostat-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void KivostatTest::TearDown() { std::filesystem::remove_all(dir_); }

void KivostatTest::WriteConf(const std::string& text) const {
  std::ofstream(ConfPath(), std::ios::binary) << text;
}

void KivostatTest::WriteConf(uint16_t port, const std::string& password) const {
  WriteConf("127.0.0.1\n" + std::to_string(port) + "\n" + password + "\n");
}

std::string KivostatTest::ReadConf() const {
  std::ifstream file(ConfPath(), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void KivostatTest::JoinUser(const std::string& callsign, const std::string& room) {
  auto client = std::make_unique<TestClient>();
  // A client is stored only after every step of the version, login and join exchange has passed;
  // an early assert return drops it.
  ASSERT_TRUE(client->Connect(daemon_.Port()));
  ASSERT_TRUE(client->SendVersion(120));
  ASSERT_TRUE(client->NextOfType(MT_VERSION));
  // Each client gets 5000 plus its index, so no two share the same login value.
  ASSERT_TRUE(client->SendLogin(120, 5000 + static_cast<int32_t>(clients_.size())));
  ASSERT_TRUE(client->NextOfType(MT_ROOMNAMES));
  ASSERT_TRUE(client->SendJoin(callsign, room, "Test QTH", ""));
  ASSERT_TRUE(client->NextOfType(MT_MEMBERS)) << callsign;
  // Kept in clients_, the connection stays open and the user stays listed until the fixture is
  // destroyed.
  clients_.push_back(std::move(client));
}
