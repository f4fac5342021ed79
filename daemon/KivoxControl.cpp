#include "daemon/KivoxControl.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "daemon/KivoxPidFile.h"
#include "server/KivoxTime.h"

namespace {

const char* const UsageLine = "Use kivoxd -stop to stop the daemon.";
constexpr auto ReloadVerdictWait = std::chrono::seconds(30);

}  // namespace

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
  const std::optional<pid_t> pid = RunningDaemonPid(environment.PidFile);
  if (pid && ::kill(*pid, requested) == 0) {
    std::cout << "Halted current instance" << std::endl;
    return 0;
  }
  std::cout << "dkivox : cannot do " << command << ". Maybe the daemon is not running?"
            << std::endl;
  return 0;
}

// The daemon appends its verdict to the start log that this run truncated,
// so the first verdict line found is the answer to this signal.
int ReloadRun(TStartLog& startLog, const TDaemonEnvironment& environment) {
  startLog.Line("checking for PID");
  const std::optional<pid_t> pid = RunningDaemonPid(environment.PidFile);
  if (!pid || ::kill(*pid, SIGHUP) != 0) {
    std::cerr << "dkivox : cannot do -reload. Maybe the daemon is not running?" << std::endl;
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + ReloadVerdictWait;
  const std::string refused = ReloadRefusedLine;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream log(startLog.FileName());
    for (std::string line; std::getline(log, line);) {
      if (line == ReloadedLine) {
        std::cout << "Reloaded" << std::endl;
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
