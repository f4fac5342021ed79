/*
 * Runs the real daemon through DaemonProcess to check start, stop, restart and setup from the
 * outside: the launcher's exit code, the pid file, the printed banner, the order of lines in the
 * x.txt start log, and whether the port serves. Control runs such as -stop and -restart are
 * separate invocations beside the running daemon, and they find it through its pid file. The
 * helpers compare log lines in order, join them for failure messages, and prove that a port
 * answers a version message.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/KivoxDaemon.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// True when the wanted lines appear in this order (other lines may sit
// between them).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  // Each search starts just past the previous match, so the wanted lines must appear in that
  // order; a line wanted twice needs two separate matches.
  auto at = lines.begin();
  for (const auto& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

// Joins the lines with a bar so that a failure message shows the whole log on one line.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "|";
  return text;
}

// Proves that something on the port speaks the protocol: the version reply.
bool Serves(uint16_t port) {
  TestClient client;
  if (!client.Connect(port) || !client.SendVersion(201)) return false;
  // The reply must be of type 10 and carry back 201, the version value that was sent.
  auto reply = client.Next(5000);
  return reply && reply->Type == 10 && reply->Value == 201;
}

TEST(KivoxdLifecycle, ParentExitsZeroAfterTheForkAndThePidFileNamesTheDaemon) {
  // A single run with no extra arguments, so the daemon forks as it does by default.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}}) {
    DaemonOptions options;
    options.Settings.ServerDomain = "kivox.example.org";
    options.Settings.ServerComment = "Test box";
    options.Settings.ServerEmail = "sysop@example.org";
    options.Settings.Password = "SeCrEt";
    options.Settings.MaxUsers = 3;
    options.Settings.VoxHold = 800;
    options.Args = args;
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.Start()) << daemon.StartOut() << daemon.ReadFile("x.txt");
    // The launching parent must exit 0 once the fork is done, and the pid file must name the
    // forked child, followed by a newline.
    EXPECT_EQ(daemon.LauncherExitCode(), 0);
    const pid_t pid = daemon.Pid();
    EXPECT_TRUE(IsKivoxdProcess(pid));
    EXPECT_EQ(daemon.ReadFile("kivoxd.pid"), std::to_string(pid) + "\n");

    const std::string out = daemon.StartOut();
    const std::string port = std::to_string(daemon.Port());
    EXPECT_TRUE(Contains(out,
                         "\nKivox Server V2.01b by Tolmar\n\n"
                         "Domain         : kivox.example.org\n"
                         "Server Comment : Test box\n"
                         "E-mail         : sysop@example.org\n"
                         "Port           : " +
                             port +
                             "\n"
                             "Maximum users  : 3\n"
                             "Vox Hold Time  : 800\n\nDaemon started "))
        << out;
    EXPECT_TRUE(Contains(out, " on port " + port + "\n\n")) << out;
    // The banner lists every setting except the password.
    EXPECT_FALSE(Contains(out, "SeCrEt"));
    EXPECT_TRUE(daemon.WaitForLine("x.txt", "Setting PID"));
    // Setting PID is the last of these lines, so waiting for it first means the whole sequence is
    // already in the file.
    EXPECT_TRUE(
        InOrder(daemon.Lines("x.txt"), {"Starting", "Forking to Daemon...", "Fork successful",
                                        "Created Server", "Set params", "Setting PID"}))
        << Joined(daemon.Lines("x.txt"));
  }
}

TEST(KivoxdLifecycle, StopEndsTheDaemonAndRemovesItsPidFile) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(daemon.WaitForFile("kivoxd.pid"));
  // The control run finds the daemon through the pid file, which is why that file is awaited
  // first.
  const RunResult stop = daemon.RunControl({"-stop"});
  EXPECT_EQ(stop.ExitCode, 0);
  EXPECT_TRUE(stop.Out.rfind("Kivox Server killed ", 0) == 0) << stop.Out;
  EXPECT_TRUE(
      Contains(stop.Out, "\nTerminating all thread processes...\n\nHalted current instance\n"))
      << stop.Out;
  EXPECT_EQ(daemon.WaitExit(20000), 0);
  EXPECT_FALSE(daemon.FileExists("kivoxd.pid"));
  // After exit, the pid file is removed and the port no longer accepts connections.
  EXPECT_FALSE(daemon.Listening(daemon.Port()));
  // The control run emptied the start log; the daemon's last line follows it.
  EXPECT_EQ(daemon.Lines("x.txt"),
            (std::vector<std::string>{"Starting", "checking for PID", "Freeing server"}));
}

TEST(KivoxdLifecycle, SigtermEndsAForegroundDaemonWithStatusZero) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartOut();
  ASSERT_TRUE(daemon.WaitForFile("kivoxd.pid"));
  EXPECT_EQ(daemon.ReadFile("kivoxd.pid"), std::to_string(daemon.Pid()) + "\n");
  // In the foreground the daemon never forks, yet it still writes its own pid file.
  EXPECT_FALSE(Contains(daemon.ReadFile("x.txt"), "Fork successful"));
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  // SIGTERM ends the daemon with status 0 after it removes the pid file and logs its last line.
  EXPECT_EQ(daemon.WaitExit(20000), 0);
  EXPECT_FALSE(daemon.FileExists("kivoxd.pid"));
  EXPECT_EQ(daemon.Lines("x.txt").back(), "Freeing server");
}

TEST(KivoxdLifecycle, ControlRunsAnswerWithoutARunningDaemon) {
  struct Case {
    std::vector<std::string> args;
    std::string lastLine;
  } cases[] = {
      {{"-stop"}, "dkivox : cannot do -stop. Maybe the daemon is not running?"},
      {{"-restart"}, "dkivox : cannot do -restart. Maybe the daemon is not running?"},
      {{"-stop", "extra"}, "Use kivoxd -stop to stop the daemon."},
      {{"-restart", "now"}, "Use kivoxd -stop to stop the daemon."},
  };
  DaemonProcess beside;
  // No daemon is started; beside only provides the directory the control runs use.
  for (const auto& c : cases) {
    const RunResult run = beside.RunControl(c.args);
    // Nothing signalled is a failure; the usage line is an answer.
    EXPECT_EQ(run.ExitCode, c.args.size() == 1 ? 1 : 0) << c.args[0];
    // The size check keeps the substring start from going below zero; the output must end with the
    // expected line and a newline.
    EXPECT_TRUE(run.Out.size() > c.lastLine.size() &&
                run.Out.substr(run.Out.size() - c.lastLine.size() - 1) == c.lastLine + "\n")
        << run.Out;
    // No daemon, no daemon's directory: no start log is left here.
    EXPECT_FALSE(beside.FileExists("x.txt"));
  }
  // With an extra argument, the usage line is the whole output.
  EXPECT_EQ(beside.RunControl({"-stop", "extra"}).Out, "Use kivoxd -stop to stop the daemon.\n");
  EXPECT_FALSE(beside.FileExists("x.txt"));
}

TEST(KivoxdLifecycle, StopWithExtraArgumentLeavesTheDaemonRunning) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start());
  const RunResult run = daemon.RunControl({"-stop", "extra"});
  // An extra argument is refused before any signal is sent, so the daemon keeps running and keeps
  // its pid file.
  EXPECT_EQ(run.Out, "Use kivoxd -stop to stop the daemon.\n");
  EXPECT_TRUE(daemon.Alive());
  EXPECT_TRUE(daemon.FileExists("kivoxd.pid"));
}

TEST(KivoxdLifecycle, StalePidFileOfAnotherProgramGetsNoSignal) {
  DaemonProcess beside;
  // The child becomes a sleep process that lives for 30 seconds, or exits 127 if exec fails; its
  // id is written to the pid file as if it named the daemon.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  beside.WriteFile("kivoxd.pid", std::to_string(other) + "\n");
  const RunResult run = beside.RunControl({"-stop"});
  EXPECT_TRUE(Contains(run.Out, "dkivox : cannot do -stop. Maybe the daemon is not running?"))
      << run.Out;
  int status = 0;
  // WNOHANG returns 0 while the child is still running, which shows the control run ended nothing.
  // The child is then killed and reaped.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other process was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST(KivoxdLifecycle, RestartServesOnThePortOfTheRereadSettings) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start());
  const pid_t pid = daemon.Pid();
  TKivoxServerSettings moved;
  // A fresh free port in the rewritten file shows that restart rereads the settings.
  moved.Port = DaemonProcess::FreePort();
  daemon.WriteConf(moved);

  const RunResult run = daemon.RunControl({"-restart"});
  EXPECT_EQ(run.Out, "Halted current instance\n");
  ASSERT_TRUE(daemon.WaitListening(moved.Port, 20000)) << Joined(daemon.Lines("x.txt"));
  EXPECT_TRUE(daemon.Alive());
  // The unchanged process id shows that the restart happens inside the running daemon and does not
  // start a new process.
  EXPECT_EQ(daemon.Pid(), pid);
  // The port from before the restart must no longer accept connections.
  EXPECT_FALSE(daemon.Listening(daemon.Port()));
  EXPECT_TRUE(daemon.WaitForLine("x.txt", "Set params"));
  EXPECT_TRUE(InOrder(daemon.Lines("x.txt"), {"Starting", "checking for PID", "Freeing server",
                                              "Created Server", "Set params"}))
      << Joined(daemon.Lines("x.txt"));
  EXPECT_TRUE(Serves(static_cast<uint16_t>(moved.Port)));

  EXPECT_TRUE(Contains(daemon.RunControl({"-stop"}).Out, "Halted current instance"));
  EXPECT_EQ(daemon.WaitExit(20000), 0);
  EXPECT_FALSE(daemon.FileExists("kivoxd.pid"));
}

// Bad settings are found before the running server is freed: it goes on
// serving, and a later restart with mended settings rebuilds it.
TEST(KivoxdLifecycle, RestartWithBrokenSettingsKeepsTheRunningServerUntilTheNextSignal) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start());
  daemon.WriteFile("kivoxd.conf", "a=\nb=\nc=\nPort=abc\nP=x\nM=0\nV=1\n");
  daemon.RunControl({"-restart"});
  ASSERT_TRUE(daemon.WaitForLine(
      "x.txt", "Reload refused : Failed loading settings : kivoxd.conf line 4: 'abc' is not a valid integer value",
      20000))
      << Joined(daemon.Lines("x.txt"));
  EXPECT_TRUE(daemon.Alive());
  EXPECT_TRUE(daemon.Listening(daemon.Port()));
  EXPECT_TRUE(Serves(daemon.Port()));
  EXPECT_FALSE(Contains(daemon.ReadFile("x.txt"), "Freeing server"));

  TKivoxServerSettings fixed;
  // The mended settings keep the same port, so serving resumes where it was.
  fixed.Port = daemon.Port();
  daemon.WriteConf(fixed);
  daemon.RunControl({"-restart"});
  EXPECT_TRUE(daemon.WaitForLine("x.txt", "Reloaded", 20000)) << Joined(daemon.Lines("x.txt"));
  EXPECT_TRUE(daemon.WaitListening(daemon.Port(), 20000)) << Joined(daemon.Lines("x.txt"));
  EXPECT_TRUE(daemon.Alive());
}

TEST(KivoxdLifecycle, FailedSetupExitsNonZeroAndWritesNoFile) {
  DaemonOptions options;
  options.WriteConf = false;
  DaemonProcess daemon(options);
  // No settings file exists, so the run asks for settings, and abc as the port answer ends the
  // setup at the fourth prompt.
  const RunResult run = daemon.RunWithStdin({}, "\n\n\nabc\n\n\n\n");
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_TRUE(Contains(run.Out,
                       "\nFailed loading settings : No .conf file\n"
                       "\nPlease enter new server settings:-\n\n"))
      << run.Out;
  EXPECT_TRUE(Contains(run.Out,
                       "Server Port [10024] : \nFailed to create .conf file Not a valid setting\n"))
      << run.Out;
  // A failed setup leaves no settings file and no pid file, and it never reaches the fork.
  EXPECT_FALSE(daemon.FileExists("kivoxd.conf"));
  EXPECT_FALSE(daemon.FileExists("kivoxd.pid"));
  EXPECT_FALSE(Contains(daemon.ReadFile("x.txt"), "Forking"));
}

TEST(KivoxdLifecycle, BadPortLineLeadsIntoTheSetupWhoseAnswersAreServed) {
  DaemonOptions options;
  options.WriteConf = false;
  options.Foreground = true;
  DaemonProcess daemon(options);
  // The Http line after the seven is kept by the setup, so the plane stays
  // off its default port, which a daemon beside may hold.
  daemon.WriteFile("kivoxd.conf", "a=\nb=\nc=\nPort= 10024\nP=x\nM=0\nV=1\nHttp=off\n");
  const std::string port = std::to_string(daemon.Port());
  // Every answer takes its default except the port, which is the test's own so the daemon can
  // start on it.
  ASSERT_TRUE(daemon.StartWithStdin("\n\n\n" + port + "\n\n\n\n")) << daemon.StartOut();
  EXPECT_TRUE(Contains(daemon.StartOut(),
                       "Failed loading settings : kivoxd.conf line 4: ' 10024' is not a valid integer value"))
      << daemon.StartOut();
  // The rewritten file holds the defaults, the typed port, and the Http=off line kept from the old
  // file.
  EXPECT_EQ(daemon.ReadFile("kivoxd.conf"),
            "ServerDomain=\nServerComment=\nServerEmail=\nPort=" + port +
                "\nPassword=TuRnStIlE\nMaxUsers=0\nVoxHold=1000\nHttp=off\n");
}

}  // namespace
