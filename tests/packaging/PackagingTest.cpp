/*
 * Checks the installed tree, the make targets, the systemd unit, the daemon run as a service, and
 * the Debian postinst. Child forks and execs a program with standard input from /dev/null and its
 * output in files of its own temp directory, and RunToEnd waits for it and collects what it wrote.
 * InstalledTree runs cmake --install once per suite into a temp prefix, and each test asserts that
 * the install succeeded. DaemonAsService starts kivoxd the way the installed unit says to.
 * Postinst runs the package script against a temp DPKG_ROOT, with stub tools placed first on PATH.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClient.h"

// Gives access to the test's own environment, which the children start from.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// KIVOX_SOURCE_DIR and the other KIVOX_ macros come from the compile command.
const fs::path SourceDir = KIVOX_SOURCE_DIR;
const char* const UnitPath = "lib/systemd/system/kivoxd.service";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The condition is tested before the deadline, so it is evaluated at least once even with a zero
// timeout; it is polled every 20 ms.
template <typename Condition>
bool PollUntil(int timeoutMs, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMs(20);
  }
}

// Searches PATH from left to right and takes the first executable match; an empty element is
// skipped instead of meaning the current directory, and an unset PATH falls back to /usr/bin:/bin.
std::optional<fs::path> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Drops every KIVOXD_ variable, so settings in the runner's environment cannot steer a daemon; the
// tests add back the ones they mean to set.
std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KIVOXD_", 7) != 0) env.emplace_back(*entry);
  }
  return env;
}

// Replaces NAME's entry, or adds one.
void SetVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // Because the prefix includes '=', setting NAME leaves NAMEX alone; every existing NAME entry is
  // erased before one is appended.
  const std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
  env.push_back(prefix + value);
}

// Args[0] must be a path, because execve does no PATH search.
struct Command {
  std::vector<std::string> Args;
  std::vector<std::string> Env = InheritedEnvironment();
  fs::path Dir = {};  // empty: the test's own
};

// A child process with standard input at end of file, as under a service
// manager, and its output kept in files of a directory of its own.
class Child {
 public:
  // argv and envp point into command's strings, and everything is built before fork, so the child
  // only makes system calls. In the child, a failed chdir or open exits with 126 and a failed
  // execve with 127, and Wait reports these like any other status.
  explicit Child(Command command) {
    const std::string outPath = (output_.Path() / "out").string();
    const std::string errPath = (output_.Path() / "err").string();
    std::vector<char*> argv;
    for (auto& arg : command.Args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : command.Env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string dir = command.Dir.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // A child already reaped needs nothing; otherwise it is killed and reaped, so neither a process
  // nor a zombie outlives the object.
  ~Child() {
    if (exitCode_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Once an exit has been reaped the pid could belong to another process, so no signal is sent.
  bool Signal(int signal) const { return !exitCode_ && ::kill(pid_, signal) == 0; }
  bool Running() {
    Reap();
    return !exitCode_;
  }
  // The exit status, -1 when a signal ended it; nullopt while it runs.
  std::optional<int> Wait(int timeoutMs) {
    // PollUntil's result is ignored; exitCode_ itself tells whether the child ended in time.
    PollUntil(timeoutMs, [&] { return !Running(); });
    return exitCode_;
  }
  std::string Out() const { return ReadText(output_.Path() / "out"); }
  std::string Err() const { return ReadText(output_.Path() / "err"); }

 private:
  // WNOHANG makes this a check that does not block, and a reaped status is recorded only once.
  void Reap() {
    int status = 0;
    if (!exitCode_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TTempDir output_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

struct Finished {
  std::optional<int> ExitCode;
  std::string Out;
  std::string Err;
};

// If the child is still running at the timeout, ExitCode is nullopt and Child's destructor kills
// it.
Finished RunToEnd(Command command, int timeoutMs = 30000) {
  Child child(std::move(command));
  const auto code = child.Wait(timeoutMs);
  return {code, child.Out(), child.Err()};
}

// The unit's settings, "Key=Value" per line; a key may repeat.
std::multimap<std::string, std::string> ReadUnit(const fs::path& path) {
  std::multimap<std::string, std::string> entries;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    // Comments, section headers and lines without '=' are skipped. Only the first '=' splits, so
    // "Environment=A=B" gives the value "A=B".
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
    entries.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return entries;
}

std::string UnitValue(const std::multimap<std::string, std::string>& unit, const std::string& key) {
  const auto found = unit.find(key);
  // A missing key reads as empty text, so a missing setting fails as a mismatch against the
  // expected value.
  return found == unit.end() ? std::string() : found->second;
}

// Something on the port answers the version handshake with 201.
bool Serves(uint16_t port) {
  TestClient client;
  // The check needs a connect within 1 s, the version sent, and a reply within 5 s with type 10
  // carrying 201 back.
  if (!client.Connect(port, 1000) || !client.SendVersion(201)) return false;
  auto reply = client.Next(5000);
  return reply && reply->Type == 10 && reply->Value == 201;
}

size_t CountLines(const fs::path& path, const std::string& wanted) {
  std::istringstream in(ReadText(path));
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line == wanted;
  return count;
}

// The sample with a free port, and its status plane off so that daemons of
// parallel tests do not race for the plane's default port.
std::string WithPort(std::string conf, uint16_t port) {
  const std::string samplePort = "Port=10024\n";
  const auto at = conf.find(samplePort);
  // The sample must contain exactly "Port=10024\n". With port 40001, that line becomes
  // "Port=40001\n" and "Http=off\n" is appended at the end.
  if (at == std::string::npos) throw std::runtime_error("sample kivoxd.conf has no Port=10024");
  return conf.replace(at, samplePort.size(), "Port=" + std::to_string(port) + "\n") + "Http=off\n";
}

// One install of this build, shared by the tests of a process.
class InstalledTree : public ::testing::Test {
 protected:
  // The install runs once per suite. Its result is kept rather than asserted, and SetUp asserts it
  // for every test, so each dependent test reports a failed install with its output.
  static void SetUpTestSuite() {
    prefix_ = std::make_unique<TTempDir>();
    install_ = RunToEnd({{KIVOX_CMAKE_COMMAND, "--install", KIVOX_BINARY_DIR, "--prefix",
                          prefix_->Path().string()}});
  }
  static void TearDownTestSuite() { prefix_.reset(); }

  void SetUp() override { ASSERT_EQ(install_.ExitCode, 0) << install_.Out << install_.Err; }

  static fs::path Staged(const std::string& relative) { return prefix_->Path() / relative; }

  static std::unique_ptr<TTempDir> prefix_;
  static Finished install_;
};

std::unique_ptr<TTempDir> InstalledTree::prefix_;
Finished InstalledTree::install_;

// What "make run" would do on a fresh machine, read from make's dry run
// against an empty build directory.
TEST(MakeRun, OnAFreshMachineSkipsThePackagesAndBuildsEveryTest) {
  const auto make = FindProgram("make");
  if (!make) GTEST_SKIP() << "make is not installed";
  TTempDir build;
  // make -n prints what the run target would execute without doing it; a build directory that does
  // not yet exist makes the makefile behave as on a fresh machine.
  const Finished dryRun = RunToEnd({{make->string(), "-n", "-C", SourceDir.string(), "run",
                                     "BUILD_DIR=" + (build.Path() / "b").string()}});
  ASSERT_EQ(dryRun.ExitCode, 0) << dryRun.Err;
  // The same package step as "make test".
  EXPECT_TRUE(Contains(dryRun.Out, "dpkg-query")) << dryRun.Out;
  EXPECT_TRUE(Contains(dryRun.Out, "apt-get install")) << dryRun.Out;
  // Every build line names the two programs, and nothing else is built.
  std::istringstream lines(dryRun.Out);
  int builds = 0;
  // Only lines with "cmake --build" are counted. There must be exactly one, and it must build both
  // programs as targets.
  for (std::string line; std::getline(lines, line);) {
    if (!Contains(line, "cmake --build")) continue;
    ++builds;
    EXPECT_TRUE(Contains(line, "--target kivoxd kivostat")) << line;
  }
  EXPECT_EQ(builds, 1) << dryRun.Out;
}

// "make package" builds the two programs it packs and none of the tests.
TEST(MakePackage, BuildsOnlyTheTwoProgramsItPacks) {
  const auto make = FindProgram("make");
  if (!make) GTEST_SKIP() << "make is not installed";
  TTempDir build;
  // The same dry run as in MakeRun; here the packaging must use cpack's DEB generator and still
  // build only the two programs.
  const Finished dryRun = RunToEnd({{make->string(), "-n", "-C", SourceDir.string(), "package",
                                     "BUILD_DIR=" + (build.Path() / "b").string()}});
  ASSERT_EQ(dryRun.ExitCode, 0) << dryRun.Err;
  EXPECT_TRUE(Contains(dryRun.Out, "cpack -G DEB")) << dryRun.Out;
  std::istringstream lines(dryRun.Out);
  int builds = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!Contains(line, "cmake --build")) continue;
    ++builds;
    EXPECT_TRUE(Contains(line, "--target kivoxd kivostat")) << line;
  }
  EXPECT_EQ(builds, 1) << dryRun.Out;
}

TEST_F(InstalledTree, EveryFileLandsWhereOperatorsLookForIt) {
  struct Case {
    std::string Path;
    bool Executable;
  };
  for (const Case& c : std::vector<Case>{{"sbin/kivoxd", true},
                                         {"bin/kivostat", true},
                                         {"share/kivox/kivoxd.conf", false},
                                         {"share/kivox/xroomlist.txt", false},
                                         {"share/kivox/kivostat.conf", false},
                                         {"share/man/man8/kivoxd.8.gz", false},
                                         {"share/man/man1/kivostat.1.gz", false},
                                         {UnitPath, false}}) {
    const fs::path path = Staged(c.Path);
    ASSERT_TRUE(fs::is_regular_file(path)) << c.Path;
    // A file must be executable exactly when it is marked so; a data file installed with exec bits
    // also fails.
    EXPECT_EQ(::access(path.c_str(), X_OK) == 0, c.Executable) << c.Path;
  }
  for (const char* sample : {"kivoxd.conf", "xroomlist.txt", "kivostat.conf"}) {
    // Samples are installed unchanged, byte for byte as in the sources.
    EXPECT_EQ(ReadText(Staged("share/kivox") / sample), ReadText(SourceDir / "packaging" / sample))
        << sample;
  }
}

TEST_F(InstalledTree, KivostatSampleHoldsTheThreeLinesKivostatUsesAsTheyAre) {
  std::istringstream in(ReadText(Staged("share/kivox/kivostat.conf")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // The port sits on the second of exactly three lines.
  EXPECT_EQ(lines[1], "10024");
  EXPECT_NE(lines[0].find("example.org"), std::string::npos);
}

TEST_F(InstalledTree, ManPagesRenderWithoutWarnings) {
  const auto man = FindProgram("man");
  const auto groff = FindProgram("groff");
  if (!man && !groff) GTEST_SKIP() << "neither man nor groff is installed";
  for (const char* page : {"share/man/man8/kivoxd.8.gz", "share/man/man1/kivostat.1.gz"}) {
    Command command;
    // man -l renders the local file and --warnings sends groff warnings to standard error, which
    // must stay empty. Without man, a shell pipeline decompresses the page and runs groff -ww,
    // with the page and groff's path passed as positional parameters.
    if (man)
      command.Args = {man->string(), "--warnings", "-l", Staged(page).string()};
    else
      command.Args = {"/bin/sh", "-c", "gzip -dc \"$1\" | \"$2\" -man -Tutf8 -ww", "sh",
                      Staged(page).string(), groff->string()};
    SetVariable(command.Env, "MANWIDTH", "80");
    // MANPAGER=cat keeps man from waiting on an interactive pager; MANWIDTH fixes the line width.
    SetVariable(command.Env, "MANPAGER", "cat");
    const Finished rendered = RunToEnd(command);
    EXPECT_EQ(rendered.ExitCode, 0) << page << rendered.Err;
    EXPECT_EQ(rendered.Err, "") << page;
    for (const char* section : {"NAME", "SYNOPSIS", "FILES", "EXIT STATUS"})
      EXPECT_TRUE(Contains(rendered.Out, section)) << page << " has no " << section;
  }
}

TEST_F(InstalledTree, SystemdAcceptsTheInstalledUnit) {
  const auto analyze = FindProgram("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  // A unit that cannot be wrong tells whether verify works in this
  // container at all.
  TTempDir scratch;
  const fs::path probe = scratch.Path() / "kivox-probe.service";
  // Verifying a trivial unit first tells a container where verify itself fails, which skips the
  // test, apart from a problem with the installed unit.
  WriteText(probe, "[Service]\nType=oneshot\nExecStart=/bin/true\n");
  if (RunToEnd({{analyze->string(), "verify", "--man=no", probe.string()}}).ExitCode != 0)
    GTEST_SKIP() << "systemd-analyze verify does not work here";

  const Finished verified =
      RunToEnd({{analyze->string(), "verify", "--man=no", Staged(UnitPath).string()}});
  EXPECT_EQ(verified.ExitCode, 0) << verified.Out << verified.Err;
  // Verify can exit zero while still printing warnings, so any mention of the unit's name in its
  // output also fails the test.
  EXPECT_FALSE(Contains(verified.Out + verified.Err, "kivoxd.service")) << verified.Err;
}

TEST_F(InstalledTree, UnitRunsTheDaemonInTheForegroundAsAConfinedUserOfItsOwn) {
  const auto unit = ReadUnit(Staged(UnitPath));
  // ExecStart and ExecReload point into the staged prefix, so the unit carries the install prefix
  // in its paths. Each key is compared against the first value found for it.
  const std::map<std::string, std::string> expected = {
      {"Type", "notify"},
      {"ExecStart", Staged("sbin/kivoxd").string()},
      {"ExecReload", Staged("sbin/kivoxd").string() + " -reload"},
      {"KillSignal", "SIGTERM"},
      {"WorkingDirectory", "/var/lib/kivox"},
      {"StateDirectory", "kivox"},
      {"RuntimeDirectory", "kivox"},
      {"User", "kivox"},
      {"Group", "kivox"},
      {"NoNewPrivileges", "yes"},
      {"PrivateTmp", "yes"},
      {"ProtectSystem", "strict"},
      {"ReadWritePaths", "/var/lib/kivox"},
      {"ProtectHome", "yes"},
      {"StandardInput", "null"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(UnitValue(unit, key), value) << key;
  std::vector<std::string> environment;
  // Environment may repeat; a multimap keeps equal keys in insertion order, so the values are
  // compared in file order.
  for (auto [at, end] = unit.equal_range("Environment"); at != end; ++at)
    environment.push_back(at->second);
  EXPECT_EQ(environment, (std::vector<std::string>{"KIVOXD_FOREGROUND=1",
                                                   "KIVOXD_PIDFILE=/run/kivox/kivoxd.pid"}));
}

// The daemon as the unit starts it: the unit's ExecStart and Environment,
// its working and runtime directories moved into temp dirs, no terminal.
class DaemonAsService : public InstalledTree {
 protected:
  void SeedStateDir(uint16_t port) {
    // The state directory gets the sample config, with a free port and the status plane off, plus
    // the room list.
    WriteText(state_.Path() / "kivoxd.conf",
              WithPort(ReadText(Staged("share/kivox/kivoxd.conf")), port));
    fs::copy_file(Staged("share/kivox/xroomlist.txt"), state_.Path() / "xroomlist.txt");
  }

  Command ServiceCommand() const {
    // The command is rebuilt from the installed unit, so the test runs what the unit says.
    // /run/kivox in an Environment value is swapped for the temp runtime directory, so the PID
    // file lands in runtime_.
    const auto unit = ReadUnit(Staged(UnitPath));
    Command command;
    command.Args = {UnitValue(unit, "ExecStart")};
    command.Dir = state_.Path();
    for (auto [at, end] = unit.equal_range("Environment"); at != end; ++at) {
      std::string entry = at->second;
      const std::string runDir = "/run/kivox";
      if (const auto found = entry.find(runDir); found != std::string::npos)
        entry.replace(found, runDir.size(), runtime_.Path().string());
      command.Env.push_back(entry);
    }
    // Overrides any KIVOXD_DIRECTORY from the unit with a loopback address on
    // DaemonProcess::NobodysPort.
    SetVariable(command.Env, "KIVOXD_DIRECTORY",
                "127.0.0.1:" + std::to_string(DaemonProcess::NobodysPort));
    return command;
  }

  fs::path State(const std::string& name) const { return state_.Path() / name; }
  fs::path PidFile() const { return runtime_.Path() / "kivoxd.pid"; }

  TTempDir state_;
  TTempDir runtime_;
};

TEST_F(DaemonAsService, ServesClientsAndKeepsItsFilesInItsWorkingDirectory) {
  const uint16_t port = DaemonProcess::FreePort();
  SeedStateDir(port);
  Child daemon(ServiceCommand());
  // Polling also stops if the daemon exits, so a failed start shows its output at once instead of
  // after 20 s.
  ASSERT_TRUE(PollUntil(20000, [&] { return Serves(port) || !daemon.Running(); }))
      << daemon.Out() << daemon.Err();
  ASSERT_TRUE(daemon.Running()) << daemon.Out() << daemon.Err();

  // Clients are served a moment before the start is complete: the started
  // line on standard output, which the journal shows, is its last step,
  // after the PID file.
  EXPECT_TRUE(PollUntil(10000, [&] {
    return Contains(daemon.Out(), " on port " + std::to_string(port));
  })) << daemon.Out();
  EXPECT_TRUE(Contains(daemon.Out(), "Kivox Server V2.01b by Tolmar")) << daemon.Out();
  // The PID file holds the pid followed by a newline, and a clean stop removes it.
  EXPECT_EQ(ReadText(PidFile()), std::to_string(daemon.Pid()) + "\n");
  for (const char* file : {"x.txt", "xlog.txt", "xrooms.txt"})
    EXPECT_TRUE(fs::exists(State(file))) << file;
  EXPECT_EQ(CountLines(State("x.txt"), "Running in foreground"), 1u);

  ASSERT_TRUE(daemon.Signal(SIGTERM));
  // SIGTERM must end the daemon with exit status 0.
  EXPECT_EQ(daemon.Wait(20000), 0);
  EXPECT_FALSE(fs::exists(PidFile()));
}

TEST_F(DaemonAsService, ReloadRereadsTheSettingsAndStopEndsWithStatusZero) {
  const uint16_t firstPort = DaemonProcess::FreePort();
  SeedStateDir(firstPort);
  Child daemon(ServiceCommand());
  ASSERT_TRUE(PollUntil(20000, [&] { return Serves(firstPort) || !daemon.Running(); }));
  ASSERT_TRUE(daemon.Running()) << daemon.Out() << daemon.Err();

  const uint16_t secondPort = DaemonProcess::FreePort();
  // The new port is written before SIGHUP. A second "Set params" line in x.txt marks the reload,
  // after which the daemon must serve on the new port and keep running.
  WriteText(State("kivoxd.conf"),
            WithPort(ReadText(Staged("share/kivox/kivoxd.conf")), secondPort));
  ASSERT_TRUE(daemon.Signal(SIGHUP));
  ASSERT_TRUE(PollUntil(20000, [&] { return CountLines(State("x.txt"), "Set params") == 2; }))
      << ReadText(State("x.txt"));
  EXPECT_TRUE(PollUntil(10000, [&] { return Serves(secondPort); }));
  EXPECT_TRUE(daemon.Running());

  ASSERT_TRUE(daemon.Signal(SIGTERM));
  EXPECT_EQ(daemon.Wait(20000), 0);
}

TEST_F(DaemonAsService, WithoutSettingsAndWithoutATerminalItFailsVisibly) {
  // With no kivoxd.conf in the state directory and standard input at end of file, the daemon must
  // exit nonzero with the message, create no config and leave no PID file. A timeout gives nullopt
  // and fails the first assertion.
  const Finished run = RunToEnd(ServiceCommand(), 20000);
  ASSERT_TRUE(run.ExitCode.has_value());
  EXPECT_NE(*run.ExitCode, 0);
  EXPECT_TRUE(Contains(run.Out + run.Err, "Failed to create .conf file")) << run.Out << run.Err;
  EXPECT_FALSE(fs::exists(State("kivoxd.conf")));
  EXPECT_FALSE(fs::exists(PidFile()));
}

// The package's postinst against a root of its own. The tools that would
// change this machine's users or its service manager are replaced by ones
// that do nothing.
class Postinst : public InstalledTree {
 protected:
  void SetUp() override {
    InstalledTree::SetUp();
    // The samples go where the package puts them under the temp root.
    fs::create_directories(Samples());
    for (const char* sample : {"kivoxd.conf", "xroomlist.txt"})
      fs::copy_file(Staged("share/kivox") / sample, Samples() / sample);
    fs::create_directories(Tools());
    for (const char* tool : {"getent", "chown", "systemctl", "deb-systemd-helper",
                             "deb-systemd-invoke", "adduser", "addgroup"}) {
      // Each stub is a shell script that exits 0. Configure puts their directory first on PATH, so
      // postinst's calls to these tools change nothing on the host; owner_all makes the stubs
      // executable.
      WriteText(Tools() / tool, "#!/bin/sh\nexit 0\n");
      fs::permissions(Tools() / tool, fs::perms::owner_all);
    }
  }

  // Runs postinst with "configure" and the previous version as its arguments; empty text stands
  // for a first install. DPKG_ROOT points the script at the temp root.
  Finished Configure(const std::string& previousVersion) const {
    Command command;
    command.Args = {"/bin/sh", (SourceDir / "packaging/debian/postinst").string(), "configure",
                    previousVersion};
    const char* path = std::getenv("PATH");
    SetVariable(command.Env, "PATH", Tools().string() + ":" + (path ? path : "/usr/bin:/bin"));
    SetVariable(command.Env, "DPKG_ROOT", root_.Path().string());
    return RunToEnd(command);
  }

  fs::path Samples() const { return root_.Path() / "usr/share/kivox"; }
  fs::path Tools() const { return tools_.Path(); }
  fs::path StateDir() const { return root_.Path() / "var/lib/kivox"; }

  TTempDir root_;
  TTempDir tools_;
};

// Keeps only the permission bits, without the file type, so the result compares against octal
// modes.
fs::perms ModeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// A first configure creates var/lib/kivox with mode 0750 and copies each sample into it with mode
// 0640.
TEST_F(Postinst, CreatesTheWorkingDirectoryAndSeedsItWithTheSamples) {
  const Finished run = Configure("");
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  ASSERT_TRUE(fs::is_directory(StateDir()));
  EXPECT_EQ(ModeOf(StateDir()), fs::perms(0750));
  for (const char* sample : {"kivoxd.conf", "xroomlist.txt"}) {
    EXPECT_EQ(ReadText(StateDir() / sample), ReadText(Samples() / sample)) << sample;
    EXPECT_EQ(ModeOf(StateDir() / sample), fs::perms(0640)) << sample;
  }
}

// A first configure keeps an existing room list while still seeding the missing config; a later
// configure as an upgrade leaves both the edited config and the room list alone.
TEST_F(Postinst, NeverOverwritesAnOperatorsFiles) {
  fs::create_directories(StateDir());
  WriteText(StateDir() / "xroomlist.txt", "# ours\nNETS\n");
  ASSERT_EQ(Configure("").ExitCode, 0);
  EXPECT_EQ(ReadText(StateDir() / "xroomlist.txt"), "# ours\nNETS\n");
  EXPECT_EQ(ReadText(StateDir() / "kivoxd.conf"), ReadText(Samples() / "kivoxd.conf"));

  WriteText(StateDir() / "kivoxd.conf", "edited\n");
  const Finished upgrade = Configure("2.0");
  ASSERT_EQ(upgrade.ExitCode, 0) << upgrade.Out << upgrade.Err;
  EXPECT_EQ(ReadText(StateDir() / "kivoxd.conf"), "edited\n");
  EXPECT_EQ(ReadText(StateDir() / "xroomlist.txt"), "# ours\nNETS\n");
}

}  // namespace
