// Faults an operator meets when starting, stopping and feeding kivoxd,
// each shown against the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs a shell command; true when it exits 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// en_GB compiled into a directory of our own, so the test does not depend
// on which locales the machine happens to have generated.
std::string CompiledBritishLocale(const std::string& directory) {
  if (!Shell("localedef -i en_GB -f UTF-8 " + directory + "/en_GB.UTF-8 >/dev/null 2>&1"))
    return {};
  return directory;
}

TEST(KivoxdOperatorFaults, TimeTextsIgnoreTheLocale) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_TIME");
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess probe(options);
  const std::string locales = CompiledBritishLocale(probe.Dir());
  if (locales.empty()) GTEST_SKIP() << "localedef cannot build en_GB here";
  options.ExtraEnv = {"LOCPATH=" + locales, "LC_TIME=en_GB.UTF-8"};
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  // en_GB writes the 12-hour clock with a lower-case "am"/"pm" and the zone
  // ("%l:%M:%S %P %Z"); the C locale's "AM"/"PM" would show it was ignored.
  const std::string first = daemon.Lines("xlog.txt").at(0);
  EXPECT_TRUE(Contains(first, " am ") || Contains(first, " pm ")) << first;
  EXPECT_FALSE(Contains(first, " AM") || Contains(first, " PM")) << first;
  // Numbers keep their C form whatever the locale: the port in the banner,
  // which a daemon in the foreground may print just after it listens.
  EXPECT_TRUE(daemon.WaitForLine("start.out", "on port " + std::to_string(daemon.Port()), 15000))
      << daemon.StartOut();
  EXPECT_TRUE(Contains(daemon.StartOut(), "on port " + std::to_string(daemon.Port()) + "\n"))
      << daemon.StartOut();
}

TEST(KivoxdOperatorFaults, SkippedRoomNamesAndAnUncreatableRoomLogAreSilent) {
  DaemonOptions options;
  options.Foreground = true;
  options.RoomLines = {"LOBBY", "ELEVENCHARS", "101"};
  DaemonProcess daemon(options);
  // A directory in the way: fopen cannot create the room log.
  ASSERT_TRUE(Shell("mkdir " + daemon.Path("xrooms.txt")));
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  const std::string log = daemon.ReadFile("xlog.txt");
  EXPECT_TRUE(Contains(log, "Skipping Room : ELEVENCHARS (longer than 10 characters)")) << log;
  EXPECT_TRUE(Contains(log, "Cannot create xrooms.txt: Is a directory")) << log;
  EXPECT_TRUE(Contains(log, "Adding Room : LOBBY")) << log;
  EXPECT_TRUE(Contains(log, "Adding Room : 101")) << log;
}

// The daemon's directory on a tiny tmpfs of its own, so that the test can
// fill it. Unmounted lazily: the daemon may still have it as its directory.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& where) : where_(where) {
    mounted_ = ::geteuid() == 0 &&
               Shell("mount -t tmpfs -o size=512k kivoxtest " + where + " 2>/dev/null");
  }
  ~SmallFileSystem() {
    if (mounted_) Shell("umount -l " + where_);
  }
  bool Mounted() const { return mounted_; }
  bool Fill() const { return Shell("dd if=/dev/zero of=" + where_ + "/filler bs=4k 2>/dev/null; df " + where_ + " >/dev/null"); }
  bool Free() const { return Shell("rm -f " + where_ + "/filler"); }

 private:
  std::string where_;
  bool mounted_ = false;
};

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Connects, and answers whether the server replies to the version message.
bool Answers(uint16_t port) {
  TestClient client;
  if (!client.Connect(port) || !client.SendVersion(120)) return false;
  return client.Next(10000).has_value();
}

TEST(KivoxdOperatorFaults, AFullDiskKillsTheDaemon) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  const std::string conf = daemon.ReadFile("kivoxd.conf");
  const std::string rooms = daemon.ReadFile("xroomlist.txt");
  SmallFileSystem disk(daemon.Dir());
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  daemon.WriteFile("kivoxd.conf", conf);
  daemon.WriteFile("xroomlist.txt", rooms);
  // Standard output and error stay off the small disk: the loss report must
  // have somewhere to go.
  char outside[] = "/tmp/kivoxd-fullXXXXXX";
  ASSERT_NE(::mkdtemp(outside), nullptr);
  const std::string out = std::string(outside);
  ASSERT_TRUE(Shell("ln -s " + out + "/start.out " + daemon.Path("start.out") + " && ln -s " +
                    out + "/start.err " + daemon.Path("start.err")));
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();

  ASSERT_TRUE(disk.Fill());
  // The last page of xlog.txt still takes some lines; sessions log at
  // connect and end, so connect until the disk refuses one.
  const std::string report = "kivoxd: cannot write xlog.txt (No space left on device)";
  for (int i = 0; i < 400 && !Contains(daemon.StartErr(), report); ++i)
    ASSERT_TRUE(Answers(daemon.Port())) << i;
  // The directory thread logs every 15 s and the admin list every 7 s:
  // serve through both periods.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Answers(daemon.Port())) << i;
    ::sleep(5);
  }
  EXPECT_TRUE(daemon.Alive());
  EXPECT_TRUE(Answers(daemon.Port()));
  const std::string whileFull = daemon.StartErr();
  EXPECT_EQ(CountOf(whileFull, report), 1)
      << whileFull;

  ASSERT_TRUE(disk.Free());
  EXPECT_TRUE(Answers(daemon.Port()));
  EXPECT_TRUE(daemon.WaitForLine("start.err", "kivoxd: xlog.txt is written again; ", 20000))
      << daemon.StartErr();
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "DISCONNECT called by", 20000));
  // No half line was left in the file by a write the disk cut short.
  for (const auto& line : daemon.Lines("xlog.txt")) EXPECT_EQ(line.find('\0'), std::string::npos);
  EXPECT_EQ(daemon.Stop(), 0);
  Shell("rm -rf " + out);
}

// Holds a loopback port by listening on it.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(KivoxdOperatorFaults, AStartThatCannotServeSaysItStarted) {
  PortHolder taken;
  ASSERT_NE(taken.Port(), 0);
  struct Case {
    const char* what;
    std::string reason;  // on standard error
  } cases[] = {
      {"port in use", "Address already in use"},
      {"no room list", "File not found: xroomlist.txt"},
      {"unwritable PID file", "Cannot write PID file"},
      {"server cannot be created", "Failed to create server : Cannot create xlog.txt"},
  };
  for (const bool foreground : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (foreground ? ", foreground" : ", forking"));
      DaemonOptions options;
      options.Foreground = foreground;
      const std::string what = c.what;
      if (what == "port in use") {
        options.Settings.Port = taken.Port();
        options.KeepPort = true;
      }
      options.WriteRoomList = what != "no room list";
      DaemonProcess daemon(options);
      // Directories in the way of the files the daemon must create.
      if (what == "unwritable PID file") {
        ASSERT_TRUE(Shell("mkdir " + daemon.PidFile()));
      }
      if (what == "server cannot be created") {
        ASSERT_TRUE(Shell("mkdir " + daemon.Path("xlog.txt") + " && touch " +
                          daemon.Path("xlog.txt/keep")));
      }
      const RunResult run = daemon.RunControl({});
      EXPECT_NE(run.ExitCode, 0) << run.Out;
      EXPECT_NE(run.ExitCode, -1) << "still running: " << run.Out;
      EXPECT_TRUE(Contains(run.Err, c.reason)) << run.Err;
      EXPECT_FALSE(Contains(run.Out, "Daemon started")) << run.Out;
      if (what != "unwritable PID file") {
        EXPECT_FALSE(daemon.FileExists("kivoxd.pid"));
      }
      if (what != "port in use") {
        EXPECT_FALSE(daemon.Listening(daemon.Port()));
      }
    }
  }
}

TEST(KivoxdOperatorFaults, DaemonStartedIsPrintedOnceTheServerListens) {
  for (const bool foreground : {false, true}) {
    DaemonOptions options;
    options.Foreground = foreground;
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
    ASSERT_TRUE(daemon.WaitForLine("start.out", "Daemon started "));
    const std::string out = daemon.StartOut();
    EXPECT_EQ(CountOf(out, "Daemon started "), 1) << out;
    EXPECT_TRUE(Contains(out, " on port " + std::to_string(daemon.Port()) + "\n\n")) << out;
    EXPECT_TRUE(Answers(daemon.Port()));
  }
}

TEST(KivoxdOperatorFaults, SettingsThatCannotWorkAreUsedAnyway) {
  struct Case {
    std::string port, password;
    std::string reason;
  } cases[] = {
      {"70000", "SeCrEt", "kivoxd.conf line 4: '70000' is not a valid port (0 to 65535)"},
      {"-1", "SeCrEt", "kivoxd.conf line 4: '-1' is not a valid port (0 to 65535)"},
      {"10024", "", "Password is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    DaemonOptions options;
    options.Foreground = true;
    options.WriteConf = false;
    DaemonProcess daemon(options);
    daemon.WriteFile("kivoxd.conf", "ServerDomain=\nServerComment=\nServerEmail=\nPort=" + c.port +
                                        "\nPassword=" + c.password + "\nMaxUsers=0\nVoxHold=1000\n");
    const RunResult run = daemon.RunControl({});
    EXPECT_EQ(run.ExitCode, 1) << run.Out;
    EXPECT_TRUE(Contains(run.Out, "Failed loading settings : " + c.reason)) << run.Out;
    EXPECT_TRUE(Contains(run.Err, c.reason)) << run.Err;
  }
  // The setup refuses a port the kernel cannot bind, and writes nothing.
  DaemonOptions options;
  options.WriteConf = false;
  DaemonProcess setup(options);
  const RunResult run = setup.RunWithStdin({}, "\n\n\n99999\n\n\n\n");
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_TRUE(Contains(run.Out, "Failed to create .conf file Not a valid setting")) << run.Out;
  EXPECT_FALSE(setup.FileExists("kivoxd.conf"));
}

TEST(KivoxdOperatorFaults, SamplePasswordAndNegativeMaxUsersStartWithWarnings) {
  DaemonOptions options;
  options.Foreground = true;
  options.Settings.Password = "TuRnStIlE";
  options.Settings.MaxUsers = -1;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  const std::string err = daemon.StartErr();
  const std::string log = daemon.ReadFile("xlog.txt");
  for (const std::string warning :
       {"Warning: Password is the sample one (TuRnStIlE)",
        "Warning: MaxUsers=-1 is below 0: every join will be refused."}) {
    EXPECT_TRUE(Contains(err, warning)) << err;
    EXPECT_TRUE(Contains(log, warning)) << log;
  }
  // MaxUsers below 0 refuses every first join, as the limit rule says.
  TestClient client;
  ASSERT_TRUE(client.Connect(daemon.Port()));
  client.SendVersion(120);
  ASSERT_TRUE(client.NextOfType(MT_VERSION));
  client.SendLogin(120, 7);
  ASSERT_TRUE(client.NextOfType(MT_ROOMNAMES));
  client.SendJoin("G4ABC", "LOBBY", "QTH", "");
  const auto text = client.NextOfType(MT_TEXT, 10000);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "Sorry the Server has reached it's maximum user count");
  EXPECT_TRUE(client.WaitClosed(10000));
}

// The check comes before anything depends on the mode, so the forking start
// stands for the foreground one too.
TEST(KivoxdOperatorFaults, ASecondStartCutsTheRunningDaemonOff) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  const std::string pidFile = daemon.ReadFile("kivoxd.pid");
  const std::string log = daemon.ReadFile("xlog.txt");
  const std::string startLog = daemon.ReadFile("x.txt");

  const RunResult run = daemon.RunControl({});
  EXPECT_EQ(run.ExitCode, 1) << run.Out;
  EXPECT_TRUE(Contains(run.Err, "kivoxd: already running as process " +
                                    pidFile.substr(0, pidFile.size() - 1)))
      << run.Err;
  EXPECT_EQ(daemon.ReadFile("kivoxd.pid"), pidFile);
  EXPECT_EQ(daemon.ReadFile("x.txt"), startLog);
  EXPECT_EQ(daemon.ReadFile("xlog.txt").substr(0, log.size()), log);
  EXPECT_TRUE(Answers(daemon.Port()));
  EXPECT_TRUE(Contains(daemon.RunControl({"-stop"}).Out, "Halted current instance"));
  EXPECT_EQ(daemon.WaitExit(20000), 0);
}

TEST(KivoxdOperatorFaults, AControlRunByRootLocksTheServiceOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as root and as another user";
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess probe(options);
  // The service user runs the daemon; root runs "-stop" in its directory.
  const std::string wrapper = probe.Path("as-nobody.sh");
  probe.WriteFile("as-nobody.sh", "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 "
                                  "--clear-groups " KIVOXD_BINARY " \"$@\"\n");
  ASSERT_TRUE(Shell("chmod 755 " + wrapper));
  options.Binary = wrapper;
  DaemonProcess daemon(options);
  ASSERT_TRUE(Shell("chmod 755 " + probe.Dir() + " && chown -R 65534:65534 " + daemon.Dir()));
  // What a root control run used to leave there: its own start log.
  ASSERT_TRUE(Shell("cd " + daemon.Dir() + " && echo Starting > x.txt && chmod 644 x.txt"));
  ASSERT_TRUE(Shell("test \"$(stat -c %u " + daemon.Path("x.txt") + ")\" = 0"));
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr() << daemon.StartOut();
  EXPECT_TRUE(Answers(daemon.Port()));
  EXPECT_EQ(daemon.Lines("x.txt").front(), "Starting");
}

}  // namespace
