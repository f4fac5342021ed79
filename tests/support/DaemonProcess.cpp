#include "tests/support/DaemonProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/LogMessages.h"

extern char** environ;

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls until the condition holds or the time is up.
template <typename Condition>
bool PollUntil(int timeoutMs, Condition condition) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    if (NowMs() >= deadline) return false;
    SleepMs(20);
  }
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits for a child; the exit code, or nullopt on time-out.
std::optional<int> WaitChild(pid_t pid, int timeoutMs) {
  std::optional<int> code;
  PollUntil(timeoutMs, [&] {
    int status = 0;
    pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid)
      code = ExitCodeOf(status);
    else if (rc < 0)
      code = -1;
    return code.has_value();
  });
  return code;
}

// Gone or a zombie: either way it no longer serves.
bool ProcessExists(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

// The lowest port the kernel hands out as a connection's source port.
uint16_t EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low < 21000 || low > 65535) return 0;
  return static_cast<uint16_t>(low);
}

// A socket bound to a free loopback port, and that port. The port is taken
// below the ephemeral range: the daemon binds it only later, and meanwhile
// any client connection of a test running beside this one may be given an
// ephemeral port as its source port, which would then refuse the bind.
std::pair<uint16_t, int> BindLoopbackPort() {
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const uint16_t ceiling = EphemeralLow();
  // The daemon listens on both families by default: a port is free only when
  // a dual-stack socket can have it. Without IPv6, IPv4 loopback decides.
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool dualStack = probe >= 0;
  if (probe >= 0) ::close(probe);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(dualStack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_storage address{};
    socklen_t size;
    uint16_t port = 0;
    // Past the attempts, or without a known range, any free port will do.
    if (ceiling != 0 && attempt < 199) {
      std::uniform_int_distribution<int> below(20000, ceiling - 1);
      port = static_cast<uint16_t>(below(random));
    }
    if (dualStack) {
      int only = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_any;
      in6.sin6_port = htons(port);
      size = sizeof in6;
    } else {
      auto& in4 = reinterpret_cast<sockaddr_in&>(address);
      in4.sin_family = AF_INET;
      in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in4.sin_port = htons(port);
      size = sizeof in4;
    }
    socklen_t length = size;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      const uint16_t bound = dualStack ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(address).sin_port;
      return {ntohs(bound), fd};
    }
    ::close(fd);
  }
  throw std::runtime_error("cannot bind a loopback port");
}

std::string SettingsText(const TKivoxServerSettings& s) {
  std::ostringstream out;
  out << "ServerDomain=" << s.ServerDomain << "\nServerComment=" << s.ServerComment
      << "\nServerEmail=" << s.ServerEmail << "\nPort=" << s.Port << "\nPassword=" << s.Password
      << "\nMaxUsers=" << s.MaxUsers << "\nVoxHold=" << s.VoxHold << "\n";
  return out.str();
}

}  // namespace

DaemonProcess::DaemonProcess(DaemonOptions options) : options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kivoxd-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (!options_.KeepPort) options_.Settings.Port = FreePort();
  directoryPort_ = options_.DirectoryPort.value_or(NobodysPort);
  port_ = static_cast<uint16_t>(options_.Settings.Port);
  if (options_.WriteConf) WriteConf(options_.Settings);
  if (options_.WriteRoomList) {
    std::string rooms;
    for (const auto& line : options_.RoomLines) rooms += line + "\n";
    WriteFile("xroomlist.txt", rooms);
  }
}

DaemonProcess::~DaemonProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

uint16_t DaemonProcess::FreePort() {
  const auto [port, fd] = BindLoopbackPort();
  ::close(fd);
  return port;
}

std::vector<std::string> DaemonProcess::Environment() const {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KIVOXD_", 7) != 0) env.emplace_back(*entry);
  }
  env.push_back("KIVOXD_PIDFILE=" + PidFile());
  if (options_.DirectoryFromEnvironment)
    env.push_back("KIVOXD_DIRECTORY=127.0.0.1:" + std::to_string(directoryPort_));
  if (options_.Foreground) env.push_back("KIVOXD_FOREGROUND=1");
  for (const auto& extra : options_.ExtraEnv) env.push_back(extra);
  return env;
}

pid_t DaemonProcess::Spawn(const std::vector<std::string>& args, const std::string& input,
                           const std::string& outName, const std::string& errName) const {
  std::string inPath = "/dev/null";
  if (!input.empty()) {
    inPath = Path(outName + ".stdin");
    WriteFile(outName + ".stdin", input);
  }
  const std::string outPath = Path(outName);
  const std::string errPath = Path(errName);
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls are allowed in a threaded parent.
  std::vector<std::string> argStrings{options_.Binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = Environment();
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void DaemonProcess::Launch() {
  // As a subreaper this process inherits the forked daemon when its
  // launcher exits, so it can reap it and learn its exit code.
  if (!options_.Foreground) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A launch after a stop starts a new daemon in the same directory.
  daemonPid_ = 0;
  reaped_ = false;
  daemonExit_ = -1;
  launcherExit_ = -1;
  started_ = Spawn(options_.Args, options_.Stdin, "start.out", "start.err");
  if (options_.Foreground) daemonPid_ = started_;
}

bool DaemonProcess::Start(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  Launch();
  if (!options_.Foreground) {
    auto code = WaitChild(started_, timeoutMs);
    if (!code) return false;
    launcherExit_ = *code;
    if (launcherExit_ != 0) return false;
    if (!PollUntil(int(deadline - NowMs()), [&] { return Pid() > 0; })) return false;
  }
  return PollUntil(int(std::max<int64_t>(0, deadline - NowMs())),
                   [&] { return Listening(port_) || !Alive(); }) &&
         Alive();
}

bool DaemonProcess::StartWithStdin(const std::string& input, int timeoutMs) {
  options_.Stdin = input;
  return Start(timeoutMs);
}

pid_t DaemonProcess::Pid() const {
  if (daemonPid_ > 0) return daemonPid_;
  std::string text = ReadFile("kivoxd.pid");
  try {
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  } catch (const std::exception&) {
    return 0;
  }
}

std::string DaemonProcess::ReadFile(const std::string& name) const {
  std::ifstream in(Path(name), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void DaemonProcess::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out << content;
}

void DaemonProcess::WriteConf(const TKivoxServerSettings& settings) const {
  std::string text = SettingsText(settings);
  for (const auto& line : options_.ConfLines) text += line + "\n";
  WriteFile("kivoxd.conf", text);
}

bool DaemonProcess::FileExists(const std::string& name) const {
  return std::filesystem::exists(Path(name));
}

std::vector<std::string> DaemonProcess::Lines(const std::string& name) const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(name));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> DaemonProcess::LogMessages() const {
  return LogMessagesOf(Lines("xlog.txt"));
}

bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

bool DaemonProcess::WaitForFile(const std::string& name, int timeoutMs) const {
  return PollUntil(timeoutMs, [&] { return FileExists(name); });
}

bool DaemonProcess::WaitForLine(const std::string& name, const std::string& substring,
                                int timeoutMs) const {
  return PollUntil(timeoutMs, [&] {
    for (const auto& line : Lines(name)) {
      if (line.find(substring) != std::string::npos) return true;
    }
    return false;
  });
}

bool DaemonProcess::Listening(uint16_t port) const {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
        return true;
    }
  }
  return false;
}

bool DaemonProcess::WaitListening(uint16_t port, int timeoutMs) const {
  return PollUntil(timeoutMs, [&] { return Listening(port); });
}

bool DaemonProcess::Signal(int sig) {
  // Only a daemon this object started: a PID file written by a test may
  // name any process.
  if (started_ <= 0) return false;
  pid_t pid = Pid();
  return pid > 0 && ::kill(pid, sig) == 0;
}

bool DaemonProcess::Alive() const {
  if (reaped_ || started_ <= 0) return false;
  pid_t pid = Pid();
  if (pid <= 0) return false;
  // Reap it if it is ours (foreground child, or inherited as subreaper).
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, WNOHANG);
  if (waited == pid) {
    reaped_ = true;
    daemonExit_ = ExitCodeOf(status);
    daemonPid_ = pid;
    return false;
  }
  // Ours and not reapable yet: still running, or a zombie leader whose
  // other threads are still on their way out. Its exit code comes later.
  if (waited == 0) return true;
  // Not ours to reap.
  return ProcessExists(pid);
}

std::optional<int> DaemonProcess::WaitExit(int timeoutMs) {
  if (!PollUntil(timeoutMs, [&] { return !Alive(); })) return std::nullopt;
  return reaped_ ? daemonExit_ : 0;
}

int DaemonProcess::Stop(int timeoutMs) {
  if (started_ <= 0) {
    // A run that was no Start may still have left a daemon behind (a setup
    // that ends in a start); the PID file in this directory names it. Some
    // tests put a directory there.
    std::error_code error;
    if (!std::filesystem::is_regular_file(Path("kivoxd.pid"), error)) return 0;
    const pid_t pid = Pid();
    if (pid > 0 && ProcessExists(pid)) {
      ::kill(pid, SIGTERM);
      if (!PollUntil(timeoutMs, [&] { return !ProcessExists(pid); })) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);  // ours when this process is a subreaper
    }
    return 0;
  }
  if (started_ > 0 && !options_.Foreground && launcherExit_ < 0) {
    // The launcher may still sit in the setup or before its fork.
    if (!WaitChild(started_, 2000)) {
      ::kill(started_, SIGKILL);
      WaitChild(started_, 2000);
    }
    launcherExit_ = 0;
  }
  if (!Alive()) return reaped_ ? daemonExit_ : 0;
  Signal(SIGTERM);
  if (auto code = WaitExit(timeoutMs)) return *code;
  Signal(SIGKILL);
  WaitExit(timeoutMs);
  return -1;
}

RunResult DaemonProcess::RunControl(const std::vector<std::string>& args, int timeoutMs) const {
  return RunWithStdin(args, "", timeoutMs);
}

RunResult DaemonProcess::RunWithStdin(const std::vector<std::string>& args,
                                      const std::string& input, int timeoutMs) const {
  pid_t pid = Spawn(args, input, "run.out", "run.err");
  RunResult result;
  auto code = WaitChild(pid, timeoutMs);
  if (!code) {
    ::kill(pid, SIGKILL);
    WaitChild(pid, 2000);
  }
  result.ExitCode = code.value_or(-1);
  result.Out = ReadFile("run.out");
  result.Err = ReadFile("run.err");
  return result;
}
