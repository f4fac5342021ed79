#include "daemon/KivoxDaemon.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "daemon/KivoxConfFile.h"
#include "net/SocketHandle.h"
#include "server/KivoxClasses.h"
#include "server/KivoxLog.h"
#include "server/KivoxTime.h"

namespace {

const char* const SettingsFileName = "kivoxd.conf";
const char* const UsageLine = "Use kivoxd -stop to stop the daemon.";

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each client holds a descriptor; the usual soft limit of 1024 would refuse
// clients long before the hard limit that the administrator granted.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Control run: asks the daemon named by the PID file to stop (SIGTERM) or to
// restart (SIGHUP).
int ControlRun(const std::string& command, bool extraArguments, TStartLog& startLog,
               const TDaemonEnvironment& environment) {
  if (extraArguments) {
    std::cout << UsageLine << std::endl;
    return 0;
  }
  int requested = 0;
  if (command == "-stop") {
    std::cout << "Kivox Server killed " << DateTimeText() << '\n'
              << "Terminating all thread processes...\n\n"
              << std::flush;
    if (std::cout) {
      requested = SIGTERM;
    } else {
      std::cout.clear();
      std::cout << "Failed to Terminate" << std::endl;
    }
  } else {
    requested = SIGHUP;
  }
  if (requested == 0) {
    std::cout << UsageLine << std::endl;
    return 0;
  }
  startLog.Line("checking for PID");
  std::ifstream pidFile(environment.PidFile);
  long pid = 0;
  if (pidFile >> pid && pid > 0 && IsKivoxdProcess(static_cast<pid_t>(pid)) &&
      ::kill(static_cast<pid_t>(pid), requested) == 0) {
    std::cout << "Halted current instance" << std::endl;
    return 0;
  }
  std::cout << "dkivox : cannot do " << command << ". Maybe the daemon is not running?"
            << std::endl;
  return 0;
}

// Removes the PID file when the daemon ends, so that a later control run
// finds no number that another process may have taken since.
class TPidFile {
 public:
  explicit TPidFile(std::string path) : path_(std::move(path)) {}
  ~TPidFile() {
    if (written_) ::unlink(path_.c_str());
  }
  TPidFile(const TPidFile&) = delete;
  TPidFile& operator=(const TPidFile&) = delete;

  bool Write(pid_t pid) {
    std::ofstream file(path_, std::ios::trunc);
    file << pid << '\n';
    file.flush();
    written_ = static_cast<bool>(file);
    return written_;
  }

 private:
  std::string path_;
  bool written_ = false;
};

// The daemon from the banner to its last signal.
class TKivoxDaemonRun {
 public:
  TKivoxDaemonRun(TStartLog& startLog, TDaemonEnvironment environment, int32_t serverID)
      : startLog_(startLog), environment_(std::move(environment)), serverID_(serverID) {}

  int Run();

 private:
  bool PrepareSettings();
  // Returns the exit status for a process that must end here, or -1 for the
  // process that goes on as the daemon.
  int Detach();
  sigset_t BlockSignals() const;
  void CreateServer();
  void StartServer();
  void Restart();
  int WaitForSignals(const sigset_t& signals);

  TStartLog& startLog_;
  const TDaemonEnvironment environment_;
  const int32_t serverID_;
  TKivoxServerSettings settings_;
  std::unique_ptr<TKivox> server_;
};

int TKivoxDaemonRun::Run() {
  std::cout << "\nKivox Server V2.01b by Tolmar\n";
  if (!PrepareSettings()) return 1;
  std::cout << "\nDaemon started " << DateTimeText() << " on port " << settings_.Port << "\n\n"
            << std::flush;

  if (const int status = Detach(); status >= 0) return status;
  // Blocked before any server thread exists, so every thread inherits the
  // mask and only the main thread's sigwait ever takes these signals.
  const sigset_t signals = BlockSignals();
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();

  try {
    CreateServer();
  } catch (const std::exception& error) {
    startLog_.Line(std::string("Failed to create server : ") + error.what());
    std::cerr << "kivoxd: Failed to create server : " << error.what() << std::endl;
    return 1;
  }
  StartServer();
  startLog_.Line("Setting PID");
  TPidFile pidFile(environment_.PidFile);
  if (!pidFile.Write(::getpid())) {
    startLog_.Line("Failed to write PID file " + environment_.PidFile);
    return 1;
  }
  return WaitForSignals(signals);
}

bool TKivoxDaemonRun::PrepareSettings() {
  try {
    LoadSettings(SettingsFileName, settings_, std::cout);
    return true;
  } catch (const std::exception& error) {
    std::cout << "\nFailed loading settings : " << error.what() << '\n';
  }
  try {
    CreateSettings(SettingsFileName, settings_, std::cin, std::cout);
    return true;
  } catch (const std::exception& error) {
    std::cout << "\nFailed to create .conf file " << error.what() << std::endl;
    return false;
  }
}

int TKivoxDaemonRun::Detach() {
  if (environment_.Foreground) {
    startLog_.Line("Running in foreground");
    return -1;
  }
  startLog_.Line("Forking to Daemon...");
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    startLog_.Line("Fork failed");
    std::perror("fork 1");
    return 1;
  }
  if (pid > 0) return 0;
  if (::setsid() < 0) {
    std::perror("setsid");
    return 1;
  }
  // The descriptors stay taken by /dev/null so that no socket opened later
  // becomes standard input or output by accident.
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    if (devNull > STDERR_FILENO) ::close(devNull);
  }
  startLog_.Line("Fork successful");
  return -1;
}

sigset_t TKivoxDaemonRun::BlockSignals() const {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Ctrl-C on a foreground daemon ends it like SIGTERM, PID file removed.
  if (environment_.Foreground) sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void TKivoxDaemonRun::CreateServer() {
  server_ = std::make_unique<TKivox>(TKivoxTiming{}, environment_.Directory);
  startLog_.Line("Created Server");
}

// A server that does not start (port taken, no "xroomlist.txt") leaves the
// daemon waiting for signals, so that a restart can try again.
void TKivoxDaemonRun::StartServer() {
  server_->ServerID = serverID_;
  try {
    if (!server_->SetParams(settings_)) startLog_.Line("Server did not start");
  } catch (const std::exception& error) {
    startLog_.Line(std::string("Server did not start : ") + error.what());
  }
  startLog_.Line("Set params");
}

// Settings are only loaded here, never asked for: there is no terminal any
// more. A failure keeps the process alive without a server until the next
// signal.
void TKivoxDaemonRun::Restart() {
  TKivoxServerSettings fresh;
  try {
    LoadSettings(SettingsFileName, fresh, std::cout);
  } catch (const std::exception& error) {
    startLog_.Line(std::string("Failed loading settings : ") + error.what());
    return;
  }
  settings_ = fresh;
  try {
    CreateServer();
  } catch (const std::exception& error) {
    startLog_.Line(std::string("Failed to create server : ") + error.what());
    return;
  }
  StartServer();
}

int TKivoxDaemonRun::WaitForSignals(const sigset_t& signals) {
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    startLog_.Line("Freeing server");
    server_.reset();
    if (received != SIGHUP) return 0;
    Restart();
  }
}

}  // namespace

TKivoxDirectoryAddress ParseDirectoryAddress(const std::string& text) {
  TKivoxDirectoryAddress address;
  const auto colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  if (!host.empty()) address.Host = host;
  if (colon != std::string::npos) {
    if (auto port = ParseSettingInteger(text.substr(colon + 1)); port && *port > 0 && *port < 65536)
      address.Port = *port;
  }
  return address;
}

TDaemonEnvironment ReadDaemonEnvironment() {
  TDaemonEnvironment environment;
  if (const char* pidFile = std::getenv("KIVOXD_PIDFILE"); pidFile && *pidFile)
    environment.PidFile = pidFile;
  if (const char* directory = std::getenv("KIVOXD_DIRECTORY"); directory && *directory)
    environment.Directory = ParseDirectoryAddress(directory);
  if (const char* foreground = std::getenv("KIVOXD_FOREGROUND"))
    environment.Foreground = std::string(foreground) == "1";
  return environment;
}

int32_t ServerIDFromHardwareAddress(const std::array<uint8_t, 6>& address) {
  const uint32_t id = uint32_t(address[1]) | uint32_t(address[3]) << 8 |
                      uint32_t(address[4]) << 16 | uint32_t(address[5]) << 24;
  return static_cast<int32_t>(id);
}

std::optional<int32_t> ReadServerID() {
  for (const char* name : {"eth0", "eth1", "eth2"}) {
    TSocketHandle socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) continue;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(socket.Get(), SIOCGIFHWADDR, &request) < 0) continue;
    std::array<uint8_t, 6> address{};
    std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
    return ServerIDFromHardwareAddress(address);
  }
  return std::nullopt;
}

bool IsKivoxdProcess(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string comm = ReadSmallFile(proc + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm == "kivoxd") return true;
  char target[4096];
  const ssize_t length = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  // A rebuilt binary shows as "kivoxd (deleted)" while the old one runs.
  const std::string name = BaseName(std::string(target, size_t(length)));
  return name == "kivoxd" || name == "kivoxd (deleted)";
}

int KivoxdMain(int argc, char* argv[]) {
  const TDaemonEnvironment environment = ReadDaemonEnvironment();
  int32_t serverID = 0;
  if (auto id = ReadServerID()) {
    serverID = *id;
  } else {
    std::cout << "Failed to get ID. Please contact kivox-maintainers@example.org\n"
              << "with details of your Linux OS and networking" << std::endl;
  }
  try {
    TStartLog startLog;
    startLog.Line("Starting");
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "-stop" || first == "-restart")
      return ControlRun(first, argc > 2, startLog, environment);
    return TKivoxDaemonRun(startLog, environment, serverID).Run();
  } catch (const std::exception& error) {
    std::cerr << "kivoxd: " << error.what() << std::endl;
    return 1;
  }
}
