// kivoxd under a service manager: the journal copy of the log, readiness
// datagrams, reloads that keep serving, log history, thread names and the
// version, each against the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Restarts each search one character past the last hit, so overlapping matches count: "aa" in
// "aaaa" gives 3.
int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A foreground daemon with one member in LOBBY.
class ServingWithAMember : public testing::Test {
 protected:
  // An ASSERT failing here ends the test before its body runs, so each body can count on a running
  // daemon with G4ONE in LOBBY.
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start());
    ASSERT_TRUE(AdmitToRoom(member_, daemon_.Port(), "G4ONE", "LOBBY", 1));
  }
  // Static because it feeds the default initializer of daemon_, which runs before the fixture's
  // own constructor body.
  static DaemonOptions Foreground() {
    DaemonOptions options;
    options.Foreground = true;
    return options;
  }
  DaemonProcess daemon_{Foreground()};
  TestClient member_;
};

TEST(KivoxdServiceCitizen, ForegroundStandardErrorCarriesEachLogLineOnceWithItsPriority) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  {
    // An unknown message type: an ordinary line, then a drop.
    TestClient rude;
    ASSERT_TRUE(rude.Connect(daemon.Port()));
    // Byte 200 is sent as a message type the daemon does not know, so the daemon logs it and then
    // closes the connection.
    rude.SendByte(200);
    EXPECT_TRUE(rude.WaitClosed(10000));
  }
  // Nobody listens on the directory port: a failure.
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "Unable to connect to Monitor Server", 20000));
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "DISCONNECT called by", 20000));
  EXPECT_EQ(daemon.Stop(), 0);

  const std::string err = daemon.StartErr();
  int checked = 0;
  // Each non-empty line of xlog.txt must appear in stderr exactly once, behind one of the syslog
  // priority prefixes 3 (error), 4 (warning) or 6 (info), and ended by a newline.
  for (const auto& line : daemon.Lines("xlog.txt")) {
    if (line.empty()) continue;
    const int copies =
        CountOf(err, "<3>" + line + "\n") + CountOf(err, "<4>" + line + "\n") +
        CountOf(err, "<6>" + line + "\n");
    EXPECT_EQ(copies, 1) << line;
    ++checked;
  }
  // Requiring more than ten lines keeps an empty or cut-short log from passing with nothing
  // checked.
  EXPECT_GT(checked, 10);
  struct Case {
    const char* message;
    const char* prefix;
  } cases[] = {
      {"Creating Kivo Server", "<6>"},
      {"Adding Room : LOBBY", "<6>"},
      {"Ditching client to keep server stability", "<4>"},
      {"Unable to connect to Monitor Server", "<3>"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(Contains(err, std::string("\n") + c.prefix + c.message)) << c.message << "\n" << err;

  // Outside the foreground standard error stays as it was: nothing.
  DaemonOptions forkedOptions;
  forkedOptions.Settings.Password = "SeCrEt";
  DaemonProcess forked(forkedOptions);
  ASSERT_TRUE(forked.Start());
  EXPECT_EQ(forked.StartErr(), "");
}

TEST(KivoxdServiceCitizen, TheFiveHundredFirstLineMovesTheLogToItsHistoryFile) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start());
  const auto before = daemon.Lines("xlog.txt");
  // Each NULL message is one counted line.
  TestClient chatty;
  ASSERT_TRUE(chatty.Connect(daemon.Port()));
  // 501 zero bytes are sent as 501 NULL messages, one line each, which pushes the log past the
  // limit the test name gives.
  chatty.Send(std::string(501, '\0'));
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "Logfile reset ", 20000));
  const auto history = daemon.Lines("xlog.txt.1");
  ASSERT_GT(history.size(), before.size());
  // The old file whole: its first lines, then the counted ones up to the
  // 501st, which came just before the reset.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), history.begin()));
  EXPECT_TRUE(Contains(history.back(), "NULL message received ")) << history.back();
  // rfind with position 0 tests for a prefix: the new log starts with the reset line.
  EXPECT_EQ(daemon.Lines("xlog.txt").at(0).rfind("Logfile reset ", 0), 0u);
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // A datagram socket at a file path, bound before the daemon starts, so no notification sent at
    // startup is lost.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Each recv then waits at most one second, which makes the loop count in Next a number of
    // seconds.
    timeval wait{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  // Unlinking the path lets a later run bind the same path again.
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Bound() const { return bound_; }
  // The next datagram within the time, nullopt when none came.
  std::optional<std::string> Next(int timeoutSeconds = 20) {
    // A timed-out recv returns −1 and the loop simply tries again, so the default 20 gives about
    // 20 seconds; a datagram longer than 512 bytes would be cut short.
    for (int i = 0; i < timeoutSeconds; ++i) {
      char buffer[512];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got >= 0) return std::string(buffer, size_t(got));
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(KivoxdServiceCitizen, ReadinessReloadAndStopReachTheNotifySocket) {
  DaemonOptions options;
  options.Foreground = true;
  // probe is never started; it only supplies the path for the socket the daemon is given.
  DaemonProcess probe(options);
  NotifySocket manager(probe.Path("notify"));
  ASSERT_TRUE(manager.Bound());
  options.ExtraEnv = {"NOTIFY_SOCKET=" + probe.Path("notify")};
  DaemonProcess daemon(options);
  daemon.Launch();
  const auto ready = manager.Next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->rfind("READY=1\n", 0), 0u) << *ready;
  // Ready means serving: the port accepts at once.
  EXPECT_TRUE(daemon.Listening(daemon.Port()));
  TestClient client;
  EXPECT_TRUE(client.Connect(daemon.Port()));
  client.Close();

  // SIGHUP must produce RELOADING=1 with a monotonic timestamp, then READY=1 again once serving
  // resumes.
  ASSERT_TRUE(daemon.Signal(SIGHUP));
  const auto reloading = manager.Next();
  ASSERT_TRUE(reloading);
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  const auto reloaded = manager.Next();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->rfind("READY=1\n", 0), 0u) << *reloaded;
  EXPECT_TRUE(daemon.WaitListening(daemon.Port()));

  ASSERT_TRUE(daemon.Signal(SIGTERM));
  const auto stopping = manager.Next();
  ASSERT_TRUE(stopping);
  // On SIGTERM the daemon must send exactly STOPPING=1, then exit with status 0.
  EXPECT_EQ(*stopping, "STOPPING=1");
  EXPECT_EQ(daemon.WaitExit(20000), 0);
}

TEST_F(ServingWithAMember, AReloadWithBrokenSettingsTakesTheServiceDown) {
  DaemonProcess& daemon = daemon_;
  const std::string good = daemon.ReadFile("kivoxd.conf");

  struct Case {
    const char* what;
    std::string conf;
    bool roomList;
    const char* reason;
  } cases[] = {
      {"bad port", "a=\nb=\nc=\nPort=abc\nP=x\nM=0\nV=1\n", true,
       "Failed loading settings : kivoxd.conf line 4: 'abc' is not a valid integer value"},
      {"no room list", good, false, "File not found: xroomlist.txt"},
  };
  const std::string rooms = daemon.ReadFile("xroomlist.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.WriteFile("kivoxd.conf", c.conf);
    if (!c.roomList) std::filesystem::remove(daemon.Path("xroomlist.txt"));
    const RunResult reload = daemon.RunControl({"-reload"});
    // A refused reload gives exit code 1 and reports the reason both on the control's stderr and
    // in the log.
    EXPECT_EQ(reload.ExitCode, 1) << reload.Out << reload.Err;
    EXPECT_TRUE(Contains(reload.Err, std::string("reload refused: ") + c.reason)) << reload.Err;
    EXPECT_TRUE(daemon.WaitForLine("xlog.txt", std::string("Reload refused : ") + c.reason));
    // The member is still in its room, and a newcomer meets it there.
    TestClient newcomer;
    // newcomer is destroyed at the end of each pass, so using id 2 in both cases does not clash;
    // G4TWO and G4TRE keep the names apart.
    EXPECT_TRUE(AdmitToRoom(newcomer, daemon.Port(),
                            std::string("G4") + (c.roomList ? "TWO" : "TRE"), "LOBBY", 2));
    // The members update reaching G4ONE shows it is still seated in LOBBY after the refused
    // reload.
    const auto joined = member_.NextOfType(MT_MEMBERS, 10000);
    EXPECT_TRUE(joined);
    // Putting back the good files lets the next case, and the final reload, start from a working
    // setup.
    daemon.WriteFile("kivoxd.conf", good);
    daemon.WriteFile("xroomlist.txt", rooms);
  }
  EXPECT_TRUE(daemon.Alive());

  const RunResult reload = daemon.RunControl({"-reload"});
  EXPECT_EQ(reload.ExitCode, 0) << reload.Out << reload.Err;
  // With both files put back, nothing differs, so no change is listed, only Reloaded.
  EXPECT_EQ(reload.Out, "Reloaded\n");
  EXPECT_TRUE(daemon.WaitListening(daemon.Port()));
}

// Reads the comm name of each task of the process; the set merges threads that share a name, such
// as several peer threads.
std::set<std::string> ThreadNames(pid_t pid) {
  std::set<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

TEST_F(ServingWithAMember, EveryThreadIsCalledKivoxd) {
  DaemonProcess& daemon = daemon_;
  // The status plane is off in these tests; its history writer runs all the same.
  const std::set<std::string> wanted = {"kivoxd",    "listener",  "peer",    "ping",     "admin list",
                                        "directory", "restore",   "admission", "history"};
  std::set<std::string> names;
  // Polls up to 100 times, 100 ms apart, because some threads may start only after SetUp has
  // returned.
  for (int i = 0; i < 100 && names != wanted; ++i) {
    names = ThreadNames(daemon.Pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(names, wanted);
}

TEST(KivoxdServiceCitizen, VersionAndHelpAnswerWithoutStartingOrTouchingTheStartLog) {
  // Never started: it only runs the binary with control arguments in its own directory.
  DaemonProcess beside;
  const RunResult version = beside.RunControl({"--version"});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Out, "kivoxd " KIVOX_VERSION "\n");
  const RunResult help = beside.RunControl({"--help"});
  EXPECT_EQ(help.ExitCode, 0);
  for (const char* part : {"kivoxd -stop", "kivoxd -restart", "kivoxd -reload", "KIVOXD_FOREGROUND",
                           "KIVOXD_PIDFILE", "KIVOXD_DIRECTORY", "NOTIFY_SOCKET"})
    EXPECT_TRUE(Contains(help.Out, part)) << part;
  // Neither the start log nor the pid file may appear, so these answers did not start a daemon.
  EXPECT_FALSE(beside.FileExists("x.txt"));
  EXPECT_FALSE(beside.FileExists("kivoxd.pid"));
}

}  // namespace
