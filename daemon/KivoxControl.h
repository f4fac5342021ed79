#pragma once
#include <string>

#include "daemon/KivoxDaemon.h"
#include "server/KivoxLog.h"

// The control runs of kivoxd: small programs that signal the daemon named by
// the PID file instead of being one.

// The daemon's start-log lines that end a reload, which "-reload" waits for.
inline constexpr const char* ReloadedLine = "Reloaded";
inline constexpr const char* ReloadRefusedLine = "Reload refused : ";

// Main thread. "-stop" (SIGTERM) or "-restart" (SIGHUP); the result is the
// exit status, 0 whatever the outcome.
int ControlRun(const std::string& command, bool extraArguments, TStartLog& startLog,
               const TDaemonEnvironment& environment);

// Main thread. "-reload": SIGHUP, then waits for the daemon's verdict in the
// start log this run has just created; 0 when the new settings serve, 1 when
// they were refused or no verdict came.
int ReloadRun(TStartLog& startLog, const TDaemonEnvironment& environment);
