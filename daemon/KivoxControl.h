#pragma once
#include <string>

#include "daemon/KivoxDaemon.h"
#include "server/KivoxLog.h"

// The control runs of kivoxd: small programs that signal the daemon named by
// the PID file instead of being one. Their start log is the daemon's own
// x.txt, in the daemon's directory wherever the run was started; with no
// daemon to find they write no start log at all.

// The daemon's start-log lines that end a reload, which "-reload" waits for.
inline constexpr const char* ReloadedLine = "Reloaded";
inline constexpr const char* ReloadRefusedLine = "Reload refused : ";
// Start-log lines before the verdict that "-reload" also prints: what the
// reload applied and what waits for the next start.
inline constexpr const char* ReloadAppliedLine = "Reload applied : ";
inline constexpr const char* ReloadRestartLine = "Needs a restart : ";

// Main thread. "-stop" (SIGTERM) or "-restart" (SIGHUP); the result is the
// exit status: 0 when the signal was sent (or for the usage line), 1 when
// there was no daemon to send it to.
int ControlRun(const std::string& command, bool extraArguments,
               const TDaemonEnvironment& environment);

// Main thread. "-reload": SIGHUP, then waits for the daemon's verdict in the
// daemon's start log; 0 when the new settings serve, 1 when they were refused
// or no verdict came.
int ReloadRun(const TDaemonEnvironment& environment);

// Any thread. The working directory of a process, empty when it cannot be
// read (no such process, or not ours to look at).
std::string ProcessDirectory(pid_t pid);
