// What a new operator trips over when setting up, starting, stopping and
// reloading kivoxd, each shown against the real binary: settings that must
// never be lost or shown, command lines that must not start a daemon, control
// runs that must tell the truth from any directory, and a log that must stay
// readable.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

// Password that SevenLines writes by default; the tests also put this literal into hand-written
// confs and then check that no output, log or error text contains it.
const char* const Secret = "Walk3rPw";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts overlapping matches, because each search restarts one character after the last match:
// "aaa" holds "aa" twice.
int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Keeps the permission, setuid, setgid and sticky bits; a path that cannot be stat'ed gives 0, so
// a missing file never passes a check for 0600 or 0640.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Polls every 50 ms until the deadline.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}

std::string SevenLines(uint16_t port, const std::string& password = Secret) {
  return "ServerDomain=kivox.example.org\nServerComment=Test\nServerEmail=op@example.org\nPort=" +
         std::to_string(port) + "\nPassword=" + password + "\nMaxUsers=0\nVoxHold=1000\n";
}

// A command whose standard error may not be read as a terminal, run as
// nobody when we are root: root reads every file whatever its mode.
struct AsAnotherUser {
  // Dropping to nobody is only possible as root and only with setpriv installed.
  static bool Possible() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }
  // setpriv arguments that switch to nobody/nogroup with no extra groups and then run the daemon;
  // the caller supplies setpriv itself, as the binary or as an earlier argument.
  static std::vector<std::string> Prefix() {
    return {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KIVOXD_BINARY};
  }
};

// kivoxd on a pseudo-terminal, as an operator runs it by hand: everything it
// writes to standard output and error is read back, keys are typed into it.
class TerminalRun {
 public:
  // Builds argv and envp before forking, so the child only calls chdir, execve and _exit.
  TerminalRun(const std::string& dir, const std::vector<std::string>& env,
              const std::vector<std::string>& args = {}) {
    std::vector<std::string> argStrings{KIVOXD_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    // Inherited KIVOXD_ variables and JOURNAL_STREAM are dropped, so the daemon's settings come
    // only from env and its output is not treated as going to the journal.
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::strncmp(*entry, "KIVOXD_", 7) != 0 && std::strncmp(*entry, "JOURNAL_STREAM", 14) != 0)
        envStrings.emplace_back(*entry);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // forkpty makes the pseudo-terminal the child's controlling terminal and its standard input,
    // output and error; on failure pid_ stays negative and Started() is false.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // Exit status 126 means the directory could not be entered, 127 that the binary could not be
      // executed.
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // A child that WaitExit has not reaped is killed and reaped here, so a failed assertion leaves
  // no daemon behind.
  ~TerminalRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool Started() const { return pid_ > 0; }
  // One write to the master side; a test ends each answer with "\r", the key a terminal sends for
  // Enter.
  void Type(const std::string& keys) {
    [[maybe_unused]] const ssize_t ignored = ::write(master_, keys.data(), keys.size());
  }
  // Reads until the output holds text; false on time-out.
  bool WaitFor(const std::string& text, int timeoutMs = 20000) {
    // Reads in 50 ms steps, so it can overshoot the time-out by one step.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Contains(output_, text) && std::chrono::steady_clock::now() < deadline) ReadSome(50);
    return Contains(output_, text);
  }
  // Waits for the process to end, reading its output.
  std::optional<int> WaitExit(int timeoutMs = 20000) {
    // Gives the exit status, -1 when a signal ended the child, or no value when it is still
    // running at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      ReadSome(50);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Reads once more after reaping, to collect output written just before the exit.
        ReadSome(50);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return std::nullopt;
  }
  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return output_; }

 private:
  // At most one poll and one read of up to 4096 bytes; a read that fails or returns nothing, as at
  // the child's exit, is ignored.
  void ReadSome(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got > 0) output_.append(buffer, size_t(got));
  }
  // Master side of the pseudo-terminal; -1 until forkpty succeeds.
  int master_ = -1;
  pid_t pid_ = -1;
  // Set only by WaitExit, so the destructor does not kill a process that has already been reaped.
  bool exited_ = false;
  // Everything read from the terminal so far, never cleared.
  std::string output_;
};

// A loopback listener standing in for a directory server; counts the
// connections it accepted.
class DirectoryListener {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname.
  DirectoryListener() {
    // Non-blocking, so Accepted returns at once when no connection is waiting.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Accepted connections stay open until here, so a connected daemon is not cut off while the test
  // runs.
  ~DirectoryListener() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // Drains every pending connection and returns the total accepted since construction, not only
  // the new ones.
  size_t Accepted() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted_.push_back(fd);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// --- Settings and the command line ---------------------------------------

// The daemon run as nobody (through setpriv) when we are root, since root
// reads every file whatever its mode; as ourselves otherwise.
DaemonOptions AsOrdinaryUser(DaemonOptions options, std::vector<std::string>& args) {
  // args is cleared first, so an unprivileged run passes no arguments at all.
  args.clear();
  if (::geteuid() == 0) {
    options.Binary = "/usr/bin/setpriv";
    args = AsAnotherUser::Prefix();
  }
  return options;
}

// Skipped only for root without setpriv: root must drop to nobody, because root can read the file
// whatever its mode.
TEST(KivoxdOperatorTraps, AConfThatCannotBeReadIsAStartErrorAndIsLeftAsItIs) {
  if (::geteuid() == 0 && !AsAnotherUser::Possible()) GTEST_SKIP() << "root without setpriv";
  DaemonOptions options;
  options.WriteConf = false;
  std::vector<std::string> args;
  DaemonProcess daemon(AsOrdinaryUser(options, args));
  const std::string conf = SevenLines(daemon.Port()) + "Http=off\nTalkTimeout=30\n";
  daemon.WriteFile("kivoxd.conf", conf);
  // Root's file in the service's directory, as a packager may leave it.
  ASSERT_EQ(::chmod(daemon.Path("kivoxd.conf").c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
  // A world-writable directory, so nobody can still create files there if the daemon tried to
  // write a replacement conf.
  ASSERT_EQ(::chmod(daemon.Dir().c_str(), 0777), 0);
  // Good answers wait on standard input: the setup must not take them.
  const std::string answers = "a\nb\nc\n" + std::to_string(daemon.Port()) + "\nNewPass\n0\n1000\n";
  // The unreadable conf must end the run with status 1 before the setup dialogue reads any of
  // these answers.
  const RunResult run = daemon.RunWithStdin(args, answers);
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  EXPECT_TRUE(Contains(run.Err, "cannot read kivoxd.conf: Permission denied")) << run.Err;
  EXPECT_FALSE(Contains(run.Out, "No .conf file")) << run.Out;
  EXPECT_FALSE(Contains(run.Out, "Please enter new server settings")) << run.Out;
  // Restored to 0600 only so the content can be read back and compared with what was written.
  ASSERT_EQ(::chmod(daemon.Path("kivoxd.conf").c_str(), 0600), 0);
  EXPECT_EQ(daemon.ReadFile("kivoxd.conf"), conf);
  EXPECT_FALSE(daemon.FileExists("kivoxd.conf.new"));
  EXPECT_FALSE(daemon.FileExists("kivoxd.pid"));
}

TEST(KivoxdOperatorTraps, TheSetupKeepsTheOptionalLinesAndTheModeOfTheFileItReplaces) {
  DaemonOptions options;
  options.WriteConf = false;
  DaemonProcess daemon(options);
  // The ServerEmail line is missing: every later line moves up one place,
  // and the Http line becomes the seventh.
  const std::string damaged =
      "ServerDomain=kivox.example.org\nServerComment=Test\nPort=" + std::to_string(daemon.Port()) +
      "\nPassword=" + Secret + "\nMaxUsers=0\nVoxHold=1000\nHttp=off\nTalkTimeout=30\n"
      "# kept as it was\nAdminFailures = 3\n";
  // The damaged file is given mode 0640 next, to show the rewritten file keeps that mode instead
  // of taking a new one.
  daemon.WriteFile("kivoxd.conf", damaged);
  ASSERT_EQ(::chmod(daemon.Path("kivoxd.conf").c_str(), 0640), 0);
  // Seven answers, one per required setting, in the order of the conf lines.
  const std::string answers = "new.example.org\nNew comment\nsysop@example.org\n" +
                              std::to_string(daemon.Port()) + "\nN3wPass\n0\n1000\n";
  // The answers are fed on standard input while the daemon starts.
  ASSERT_TRUE(daemon.StartWithStdin(answers)) << daemon.StartOut() << daemon.StartErr();
  EXPECT_EQ(daemon.ReadFile("kivoxd.conf"),
            "ServerDomain=new.example.org\nServerComment=New comment\nServerEmail=sysop@example.org\n"
            "Port=" + std::to_string(daemon.Port()) + "\nPassword=N3wPass\nMaxUsers=0\nVoxHold=1000\n"
            "Http=off\nTalkTimeout=30\n# kept as it was\nAdminFailures = 3\n");
  // The expected file is the seven answers followed by every damaged line from Http on, unchanged,
  // including the comment and the spaced AdminFailures line.
  EXPECT_EQ(ModeOf(daemon.Path("kivoxd.conf")), 0640u);
  // The kept lines are in force at once.
  EXPECT_TRUE(daemon.WaitForLine("xlog.txt", "Launching server"));
  // The failure that led to the setup names the line, not the password.
  const std::string said = daemon.StartOut() + daemon.StartErr();
  EXPECT_TRUE(Contains(said, "Failed loading settings : kivoxd.conf line 4: '\u2026' is not a valid integer value"))
      << said;
  EXPECT_FALSE(Contains(said, Secret)) << said;
}

// With umask 022 an ordinary create would give 0644; the file must still come out as 0600.
TEST(KivoxdOperatorTraps, TheSetupCreatesANewConfReadableByItsOwnerOnly) {
  DaemonOptions options;
  options.WriteConf = false;
  DaemonProcess daemon(options);
  // The last two answers are empty lines.
  const std::string answers =
      "a.example.org\nComment\nop@example.org\n" + std::to_string(daemon.Port()) + "\nN3wPass\n\n\n";
  ::umask(022);
  // A new file has no Http line, so the plane may find its default port
  // taken by a test beside; the file is written before that matters.
  const RunResult run = daemon.RunWithStdin({}, answers);
  // Asserted whatever the exit code, because the run may fail after the file is written.
  ASSERT_TRUE(daemon.FileExists("kivoxd.conf")) << run.Out << run.Err;
  EXPECT_EQ(ModeOf(daemon.Path("kivoxd.conf")), 0600u);
  EXPECT_TRUE(Contains(daemon.ReadFile("kivoxd.conf"), "Password=N3wPass\n"));
}

TEST(KivoxdOperatorTraps, TheSetupDoesNotEchoThePasswordOnTheTerminal) {
  DaemonOptions options;
  options.WriteConf = false;
  DaemonProcess daemon(options);
  // A bad port line leads into the setup, which keeps the plane off.
  daemon.WriteFile("kivoxd.conf", "a=\nb=\nc=\nPort=bad\nP=x\nM=0\nV=1\nHttp=off\n");
  // The KIVOXD_ settings are passed explicitly because TerminalRun drops the inherited ones.
  TerminalRun run(daemon.Dir(), {"KIVOXD_PIDFILE=" + daemon.PidFile(), "KIVOXD_FOREGROUND=1",
                                 "KIVOXD_DIRECTORY=127.0.0.1:" + std::to_string(daemon.DirectoryPort())});
  ASSERT_TRUE(run.Started());
  const std::vector<std::pair<std::string, std::string>> dialogue = {
      {"Server Domain/IP", "echoed.example.org"},
      {"Server Comment", "Shown comment"},
      {"Server Admin Email", "op@example.org"},
      {"Server Port", std::to_string(daemon.Port())},
      {"Server Password", "Hidd3nPw"},
      {"Maximum number of users", "0"},
      {"Vox Hold Time", "1000"},
  };
  // Each answer is typed only after its prompt appears, as an operator would type it.
  for (const auto& [prompt, answer] : dialogue) {
    ASSERT_TRUE(run.WaitFor(prompt)) << run.Output();
    run.Type(answer + "\r");
  }
  ASSERT_TRUE(run.WaitFor("Daemon started")) << run.Output();
  // The comment does appear, so terminal echo is on, and the password's absence shows its echo
  // alone was suppressed.
  EXPECT_TRUE(Contains(run.Output(), "Shown comment")) << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "Hidd3nPw")) << run.Output();
  EXPECT_TRUE(Contains(daemon.ReadFile("kivoxd.conf"), "Password=Hidd3nPw\n"));
  ::kill(run.Pid(), SIGTERM);
  // Exit status 0 after SIGTERM shows the daemon started from the new settings stops normally.
  EXPECT_EQ(run.WaitExit(), 0);
}

// Each conf puts the password where another value is reported, on a misplaced line, a wrong line
// or a line without "=".
TEST(KivoxdOperatorTraps, APasswordThatSlidIntoAnotherLineIsNeverShown) {
  struct Case {
    const char* what;
    std::string conf;
    std::string named;  // what the message says instead
  } cases[] = {
      {"Port line missing", "ServerDomain=a\nServerComment=b\nServerEmail=c\nPassword=Walk3rPw\nMaxUsers=0\nVoxHold=1\n",
       "kivoxd.conf line 4: '\u2026' is not a valid integer value"},
      {"a line too many", "ServerDomain=a\nServerComment=b\nServerEmail=c\nPort=1\nExtra=1\nPassword=Walk3rPw\nVoxHold=1\n",
       "kivoxd.conf line 6: '\u2026' is not a valid integer value"},
      {"two lines missing, lower case", "ServerDomain=a\npassword=Walk3rPw\nPort=1\nP=x\nMaxUsers=0\nVoxHold=1\n",
       "Server Comment : \u2026\n"},
      {"an optional line without =",
       "ServerDomain=a\nServerComment=b\nServerEmail=c\nPort=1\nPassword=x\nMaxUsers=0\nVoxHold=1\nPassword Walk3rPw\n",
       "kivoxd.conf line 8: '\u2026' is not Name=value"},
  };
  // Every case shares the same password literal, so a single check catches a leak in any message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonOptions options;
    options.WriteConf = false;
    DaemonProcess daemon(options);
    daemon.WriteFile("kivoxd.conf", c.conf);
    const RunResult run = daemon.RunControl({});
    // Any nonzero status passes; the message is what each case pins down.
    EXPECT_NE(run.ExitCode, 0);
    EXPECT_TRUE(Contains(run.Out + run.Err, c.named)) << run.Out << run.Err;
    EXPECT_FALSE(Contains(run.Out + run.Err, Secret)) << run.Out << run.Err;
  }
}

TEST(KivoxdOperatorTraps, AReloadThatFindsThePasswordOutOfPlaceDoesNotLogIt) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  daemon.WriteFile("kivoxd.conf", "ServerDomain=a\nServerComment=b\nServerEmail=c\nPassword=Walk3rPw\n"
                                  "MaxUsers=0\nVoxHold=1\n");
  const RunResult reload = daemon.RunControl({"-reload"});
  EXPECT_EQ(reload.ExitCode, 1);
  EXPECT_TRUE(Contains(reload.Err, "kivoxd.conf line 4: '\u2026'")) << reload.Err;
  // Waits until the daemon has logged the refusal, so its log is checked after it handled the
  // reload.
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "Reload refused"));
  // The control run's output, both log files and the daemon's standard error must all be free of
  // the password.
  for (const auto& text : {reload.Out, reload.Err, daemon.ReadFile("xlog.txt"), daemon.ReadFile("x.txt"),
                           daemon.StartErr()})
    EXPECT_FALSE(Contains(text, Secret)) << text;
}

// A running daemon is started first to show that a wrong command line neither stops it nor starts
// another.
TEST(KivoxdOperatorTraps, AnythingButTheDocumentedArgumentsPrintsTheUsageAndTouchesNothing) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  const pid_t pid = daemon.Pid();
  const std::string startLog = daemon.ReadFile("x.txt");
  const std::vector<std::vector<std::string>> wrong = {
      {"-h"}, {"--bogus"}, {"-x"}, {"stop"}, {"--version", "now"}, {"--help", "me"}, {""}};
  for (const auto& args : wrong) {
    SCOPED_TRACE(args[0]);
    const RunResult run = daemon.RunControl(args);
    // Status 2 with nothing on standard output and the usage on standard error, for every wrong
    // form.
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_TRUE(Contains(run.Err, "Usage: kivoxd")) << run.Err;
    EXPECT_FALSE(Contains(run.Out + run.Err, "Daemon started"));
  }
  // The start log, the PID and liveness are compared after all the wrong runs.
  EXPECT_EQ(daemon.ReadFile("x.txt"), startLog);
  EXPECT_EQ(daemon.Pid(), pid);
  EXPECT_TRUE(daemon.Alive());
}

// No daemon is started in this directory.
TEST(KivoxdOperatorTraps, StopWithoutADaemonFailsWithStatusOne) {
  DaemonProcess beside;
  for (const char* command : {"-stop", "-restart"}) {
    const RunResult run = beside.RunControl({command});
    EXPECT_EQ(run.ExitCode, 1) << command;
    EXPECT_TRUE(Contains(run.Out, std::string("dkivox : cannot do ") + command +
                                      ". Maybe the daemon is not running?\n"))
        << run.Out;
  }
  // A failing control run creates no start log.
  EXPECT_FALSE(beside.FileExists("x.txt"));
}

TEST(KivoxdOperatorTraps, ControlRunsFromAnotherDirectoryGetTheVerdictAndLeaveNoStartLogThere) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  // This directory has no conf or room list; it shares only the PID file with the running daemon.
  DaemonOptions elsewhereOptions;
  elsewhereOptions.WriteConf = false;
  elsewhereOptions.WriteRoomList = false;
  elsewhereOptions.PidFilePath = daemon.PidFile();
  DaemonProcess elsewhere(elsewhereOptions);

  const auto before = std::chrono::steady_clock::now();
  const RunResult reload = elsewhere.RunControl({"-reload"});
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(reload.ExitCode, 0) << reload.Out << reload.Err;
  // 9 is the length of "Reloaded\n", which must end the output.
  EXPECT_TRUE(reload.Out.size() >= 9 && reload.Out.substr(reload.Out.size() - 9) == "Reloaded\n")
      << reload.Out;
  // The verdict came as soon as it was given, not at the 30 s give-up.
  EXPECT_LT(took, std::chrono::seconds(25));
  // The verdict is written to the daemon's own start log, not to the control run's directory.
  EXPECT_FALSE(elsewhere.FileExists("x.txt"));
  EXPECT_TRUE(Contains(daemon.ReadFile("x.txt"), "Reloaded\n"));

  const RunResult stop = elsewhere.RunControl({"-stop"});
  EXPECT_EQ(stop.ExitCode, 0) << stop.Out;
  // The stop reports success and the daemon really exits.
  EXPECT_TRUE(daemon.WaitExit(20000).has_value());
  EXPECT_FALSE(elsewhere.FileExists("x.txt"));
}

TEST(KivoxdOperatorTraps, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
  DaemonOptions options;
  options.WriteConf = false;
  DaemonProcess daemon(options);
  // The three bytes are the UTF-8 byte order mark, placed before the first setting.
  daemon.WriteFile("kivoxd.conf", "\xEF\xBB\xBF" + SevenLines(daemon.Port()) + "Http=off\nTalkTimeout=5\n");
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  EXPECT_TRUE(Contains(daemon.StartOut(), "Domain         : kivox.example.org\n")) << daemon.StartOut();
  EXPECT_FALSE(Contains(daemon.StartOut(), "\xEF\xBB\xBF"));
}

// No special permissions are needed to make the PID file unwritable.
TEST(KivoxdOperatorTraps, APidFileThatCannotBeWrittenSaysHowToChooseAnother) {
  DaemonOptions options;
  // A directory that does not exist stands for one this user may not write.
  options.PidFilePath = "/nonexistent-kivox-dir/dkivox.pid";
  DaemonProcess daemon(options);
  // Launch is used because this start is expected to fail; the error is awaited on standard error.
  daemon.Launch();
  ASSERT_TRUE(daemon.WaitForLine("start.err", "Cannot write PID file", 20000)) << daemon.StartErr();
  const std::string err = daemon.StartErr();
  EXPECT_TRUE(Contains(err, "Cannot write PID file /nonexistent-kivox-dir/dkivox.pid: No such file or directory"))
      << err;
  EXPECT_TRUE(Contains(err, "set KIVOXD_PIDFILE")) << err;
}

// Skipped unless the PID file can be written as root in /var/run, so the failure can come only
// from running as nobody.
TEST(KivoxdOperatorTraps, AnOrdinaryUserWithTheDefaultPidFileIsToldAboutKivoxdPidfile) {
  if (!AsAnotherUser::Possible()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
  if (::access("/var/run", W_OK) != 0) GTEST_SKIP();
  DaemonOptions options;
  // env -u removes KIVOXD_PIDFILE before setpriv runs, so the daemon uses the default path under
  // /var/run.
  options.Binary = "/usr/bin/env";
  DaemonProcess daemon(options);
  ASSERT_EQ(::chmod(daemon.Dir().c_str(), 0777), 0);
  std::vector<std::string> args = {"-u", "KIVOXD_PIDFILE", "/usr/bin/setpriv"};
  for (const auto& a : AsAnotherUser::Prefix()) args.push_back(a);
  const RunResult run = daemon.RunControl(args);
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  EXPECT_TRUE(Contains(run.Err, "Cannot write PID file /var/run/dkivox.pid: Permission denied; set "
                                "KIVOXD_PIDFILE"))
      << run.Err;
}

// --- The directory, the stop and the log ---------------------------------

TEST(KivoxdOperatorTraps, DirectoryOffAnnouncesNothingAndSaysSoOnce) {
  // Directory=off comes from the conf, since the environment's directory setting is turned off.
  DaemonOptions options;
  options.Foreground = true;
  options.DirectoryFromEnvironment = false;
  options.ConfLines = {"Http=off", "Directory=off"};
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "Directory=off: this server is not announced"));
  TestClient member;
  // Admitting a member shows the server serves normally with no directory.
  ASSERT_TRUE(AdmitToRoom(member, daemon.Port(), "G4DIR", "LOBBY", 7));
  const std::string log = daemon.ReadFile("xlog.txt");
  EXPECT_FALSE(Contains(log, "Connecting to Monitor Server")) << log;
  EXPECT_FALSE(Contains(log, "Monitor thread executing")) << log;
}

TEST(KivoxdOperatorTraps, TheDirectorySettingIsUsedAndTheEnvironmentWinsOverIt) {
  // Each listener counts the daemons that connected to it.
  DirectoryListener fromConf, fromEnvironment;
  {
    DaemonOptions options;
    options.Foreground = true;
    options.DirectoryFromEnvironment = false;
    options.ConfLines = {"Http=off", "Directory=127.0.0.1:" + std::to_string(fromConf.Port())};
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
    // The first daemon, using only the conf setting, connects once; it is stopped at the end of
    // this block.
    EXPECT_TRUE(WaitUntil([&] { return fromConf.Accepted() == 1; }));
  }
  DaemonOptions options;
  options.Foreground = true;
  options.DirectoryPort = fromEnvironment.Port();
  options.ConfLines = {"Http=off", "Directory=127.0.0.1:" + std::to_string(fromConf.Port())};
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  // With both set, the environment's address is used.
  EXPECT_TRUE(WaitUntil([&] { return fromEnvironment.Accepted() == 1; }));
  // Still 1: only the first daemon ever connected here.
  EXPECT_EQ(fromConf.Accepted(), 1u);
}

TEST(KivoxdOperatorTraps, ABadDirectorySettingStopsTheStartNamingTheLine) {
  // Port 0, a port above 65535, an empty host, a space and an unclosed bracket are each rejected.
  for (const std::string value : {"host:0", "host:70000", ":26000", "two words", "[::1"}) {
    SCOPED_TRACE(value);
    DaemonOptions options;
    options.ConfLines = {"Http=off", "Directory=" + value};
    DaemonProcess daemon(options);
    const RunResult run = daemon.RunControl({});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(Contains(run.Err, "kivoxd.conf line 9: Directory '" + value + "' is not off, host or host:port"))
        << run.Err;
  }
}

// The default directory address is expected to be unreachable, since the test waits for the
// failure line.
TEST(KivoxdOperatorTraps, AnUnreachableDirectoryIsLoggedOnceNotAtEveryRetry_Slow) {
  DaemonOptions options;
  options.Foreground = true;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
  ASSERT_TRUE(daemon.WaitForLine("xlog.txt", "Unable to connect to Monitor Server", 20000));
  // Three retries at 15 s: each used to write five lines, one an error.
  std::this_thread::sleep_for(std::chrono::seconds(50));
  const std::string log = daemon.ReadFile("xlog.txt");
  EXPECT_EQ(CountOf(log, "Unable to connect to Monitor Server"), 1) << log;
  EXPECT_EQ(CountOf(log, "Monitor thread executing"), 1) << log;
  // The <3> prefix marks an error line on standard error; one means only the first failure was
  // reported as an error.
  EXPECT_EQ(CountOf(daemon.StartErr(), "<3>"), 1) << daemon.StartErr();
}

TEST(KivoxdOperatorTraps, AStopLeavesALineWithTheClientsItDisconnected) {
  // SIGTERM and SIGINT must both stop the daemon with status 0.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    DaemonOptions options;
    options.Foreground = true;
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.Start()) << daemon.StartErr();
    TestClient first, second;
    ASSERT_TRUE(AdmitToRoom(first, daemon.Port(), "G4ONE", "LOBBY", 1));
    ASSERT_TRUE(AdmitToRoom(second, daemon.Port(), "G4TWO", "LOBBY", 2));
    ASSERT_TRUE(daemon.Signal(sig));
    EXPECT_EQ(daemon.WaitExit(20000), 0);
    // The line names the signal and counts the two admitted clients.
    const std::string line = std::string("Stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                             ": 2 clients disconnected";
    EXPECT_TRUE(Contains(daemon.ReadFile("xlog.txt"), line)) << daemon.ReadFile("xlog.txt");
    // The same line reaches standard error with the <6> prefix.
    EXPECT_TRUE(Contains(daemon.StartErr(), "<6>" + line)) << daemon.StartErr();
  }
}

// No KIVOXD_FOREGROUND is set by DaemonProcess here; TerminalRun passes it, together with the PID
// file and directory.
TEST(KivoxdOperatorTraps, AForegroundDaemonOnATerminalWritesNoPriorityPrefixes) {
  DaemonProcess daemon;
  TerminalRun run(daemon.Dir(), {"KIVOXD_PIDFILE=" + daemon.PidFile(), "KIVOXD_FOREGROUND=1",
                                 "KIVOXD_DIRECTORY=127.0.0.1:" + std::to_string(daemon.DirectoryPort())});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("Daemon started")) << run.Output();
  // Waiting for "Launching server" ensures log lines have reached the terminal before the stop.
  ASSERT_TRUE(run.WaitFor("Launching server")) << run.Output();
  ::kill(run.Pid(), SIGTERM);
  EXPECT_EQ(run.WaitExit(), 0);
  // The <6>, <4> and <3> prefixes seen on a non-terminal standard error must all be absent on a
  // terminal.
  EXPECT_FALSE(Contains(run.Output(), "<6>")) << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "<4>")) << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "<3>")) << run.Output();
}

}  // namespace
