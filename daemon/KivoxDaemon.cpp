#include "daemon/KivoxDaemon.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "daemon/KivoxConfFile.h"
#include "daemon/KivoxConfOptions.h"
#include "daemon/KivoxControl.h"
#include "daemon/KivoxNotify.h"
#include "daemon/KivoxPidFile.h"
#include "net/SocketHandle.h"
#include "server/KivoxClasses.h"
#include "server/KivoxLog.h"
#include "web/KivoxPlane.h"
#include "server/KivoxTime.h"

#include "daemon/KivoxDaemonRun.h"

namespace {

const char* const HelpText =
    "Usage: kivoxd            start the server (forks into the background)\n"
    "       kivoxd -stop      stop the running daemon (SIGTERM)\n"
    "       kivoxd -restart   rebuild the running daemon's server from kivoxd.conf (SIGHUP)\n"
    "       kivoxd -reload    the same, waiting for the daemon's verdict; exits 1 when the\n"
    "                         new settings were refused and the old server kept serving\n"
    "       kivoxd --version  print the version\n"
    "       kivoxd --help     print this text\n"
    "Files in the working directory: kivoxd.conf, xroomlist.txt, restrictions.kivox,\n"
    "xlog.txt (and xlog.txt.1), xrooms.txt (and xrooms.txt.1), x.txt.\n"
    "Environment:\n"
    "  KIVOXD_FOREGROUND=1  stay in the foreground; log lines also go to standard error\n"
    "                       with a syslog priority prefix, for the journal\n"
    "  KIVOXD_PIDFILE       the PID file (default /var/run/dkivox.pid)\n"
    "  KIVOXD_DIRECTORY     the directory server, host or host:port\n"
    "  NOTIFY_SOCKET        set by systemd: readiness is reported there\n";

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Settings that load but surprise: told at every start, on standard error

}  // namespace

TKivoxDirectoryAddress ParseDirectoryAddress(const std::string& text) {
  TKivoxDirectoryAddress address;
  std::string host = text;
  std::optional<std::string> port;
  if (!text.empty() && text.front() == '[') {
    // "[2001:db8::1]:26000": the brackets keep the address's colons apart
    // from the port's.
    if (const auto close = text.find(']'); close != std::string::npos) {
      host = text.substr(1, close - 1);
      if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Otherwise a name, or an IPv6 address without brackets (and so no port).
  if (!host.empty()) address.Host = host;
  if (port) {
    if (auto number = ParseSettingInteger(*port); number && *number > 0 && *number < 65536)
      address.Port = *number;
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

// The journal copy with its "<n>" prefixes is for a reader that parses
// them: the journal, or whatever collects a redirected standard error. On a
// terminal they are noise.
static bool PrefixesWanted() {
  if (const char* stream = std::getenv("JOURNAL_STREAM"); stream && *stream) {
    struct stat error {};
    unsigned long long device = 0, inode = 0;
    if (::fstat(STDERR_FILENO, &error) == 0 &&
        std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
        device == static_cast<unsigned long long>(error.st_dev) &&
        inode == static_cast<unsigned long long>(error.st_ino))
      return true;
  }
  return ::isatty(STDERR_FILENO) == 0;
}

int KivoxdMain(int argc, char* argv[]) {
  // Answered before anything else: no identifier message, no start log.
  const std::string firstArgument = argc > 1 ? argv[1] : "";
  const bool control =
      firstArgument == "-stop" || firstArgument == "-restart" || firstArgument == "-reload";
  if (argc == 2 && firstArgument == "--version") {
    std::cout << "kivoxd " << KIVOX_VERSION << std::endl;
    return 0;
  }
  if (argc == 2 && firstArgument == "--help") {
    std::cout << HelpText << std::flush;
    return 0;
  }
  // A mistyped option must not start a second daemon, nor empty the running
  // one's start log.
  if (argc > 1 && !control) {
    std::cerr << "kivoxd: unknown argument '" << firstArgument << "'\n" << HelpText << std::flush;
    return 2;
  }
  // Only the time category: the log's clock texts follow the operator's
  // locale, while numbers in files and on the wire keep the C format.
  std::setlocale(LC_TIME, "");
  const TDaemonEnvironment environment = ReadDaemonEnvironment();
  int32_t serverID = 0;
  if (auto id = ReadServerID()) {
    serverID = *id;
  } else {
    std::cout << "Failed to get ID. Please contact kivox-maintainers@example.org\n"
              << "with details of your Linux OS and networking" << std::endl;
  }
  try {
    if (firstArgument == "-reload" && argc == 2) return ReloadRun(environment);
    if (control) return ControlRun(firstArgument, argc > 2, environment);
    // Checked before the start log or anything else is touched: a second
    // start must leave the serving daemon's files, and its PID file above
    // all, as they are, or that daemon could no longer be stopped.
    SetLogJournal(environment.Foreground);
    SetLogPrefixes(PrefixesWanted());
    if (const auto running = RunningDaemonPid(environment.PidFile)) {
      std::cerr << JournalPrefix(TLogPriority::Failure) << "kivoxd: already running as process "
                << *running << " (PID file " << environment.PidFile
                << "); not started. Use kivoxd -stop first." << std::endl;
      return 1;
    }
    TStartLog startLog;
    startLog.Line("Starting");
    return TKivoxDaemonRun(startLog, environment, serverID).Run();
  } catch (const std::exception& error) {
    std::cerr << "kivoxd: " << error.what() << std::endl;
    return 1;
  }
}
