#include "daemon/KivoxControl.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "daemon/KivoxPidFile.h"
#include "server/KivoxTime.h"

namespace {

const char* const UsageLine = "Use kivoxd -stop to stop the daemon.";
constexpr auto ReloadVerdictWait = std::chrono::seconds(30);

// The running daemon, and its start log opened for this run: emptied, with
// "Starting" and "checking for PID" as every run writes them.
struct TFoundDaemon {
  std::optional<pid_t> Pid;
  std::unique_ptr<TStartLog> StartLog;
};

TFoundDaemon FindDaemon(const TDaemonEnvironment& environment) {
  TFoundDaemon found;
  found.Pid = RunningDaemonPid(environment.PidFile);
  if (!found.Pid) return found;
  // A run from another directory must neither leave an x.txt where it stands
  // nor miss the daemon's verdict, which the daemon writes to its own.
  const std::string directory = ProcessDirectory(*found.Pid);
  if (directory.empty()) return found;
  found.StartLog = std::make_unique<TStartLog>(directory + "/x.txt");
  found.StartLog->Line("Starting");
  found.StartLog->Line("checking for PID");
  return found;
}

}  // namespace

std::string ProcessDirectory(pid_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  return std::string(target, size_t(length));
}

int ControlRun(const std::string& command, bool extraArguments,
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
  const TFoundDaemon daemon = FindDaemon(environment);
  if (daemon.Pid && ::kill(*daemon.Pid, requested) == 0) {
    std::cout << "Halted current instance" << std::endl;
    return 0;
  }
  std::cout << "dkivox : cannot do " << command << ". Maybe the daemon is not running?"
            << std::endl;
  return 1;
}

// The daemon appends its verdict to the start log that this run truncated,
// so the first verdict line found is the answer to this signal; the lines
// before it say what the reload did.
int ReloadRun(const TDaemonEnvironment& environment) {
  const TFoundDaemon daemon = FindDaemon(environment);
  if (!daemon.Pid || ::kill(*daemon.Pid, SIGHUP) != 0) {
    std::cerr << "dkivox : cannot do -reload. Maybe the daemon is not running?" << std::endl;
    return 1;
  }
  if (!daemon.StartLog) {
    std::cerr << "kivoxd: reload signalled, but the daemon's directory cannot be read to learn "
                 "its verdict; see its xlog.txt"
              << std::endl;
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + ReloadVerdictWait;
  const std::string refused = ReloadRefusedLine;
  const std::string applied = ReloadAppliedLine;
  const std::string restart = ReloadRestartLine;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream log(daemon.StartLog->FileName());
    std::string report;
    for (std::string line; std::getline(log, line);) {
      if (line.rfind(applied, 0) == 0 || line.rfind(restart, 0) == 0) report += line + '\n';
      if (line == ReloadedLine) {
        std::cout << report << "Reloaded" << std::endl;
        return 0;
      }
      if (line.rfind(refused, 0) == 0) {
        std::cerr << "kivoxd: reload refused: " << line.substr(refused.size()) << std::endl;
        return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cerr << "kivoxd: no word from the daemon on the reload within 30 s" << std::endl;
  return 1;
}
