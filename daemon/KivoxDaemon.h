#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "server/KivoxSettings.h"

// The main routine of kivoxd: the control runs (-stop, -restart) and the
// daemon's life from the settings to the last signal.

// The environment overrides, each defaulting to the daemon's fixed value.
struct TDaemonEnvironment {
  std::string PidFile = "/var/run/dkivox.pid";  // KIVOXD_PIDFILE
  // KIVOXD_DIRECTORY, host or host:port; when set it wins over Directory=.
  std::optional<TKivoxDirectoryAddress> Directory;
  bool Foreground = false;                      // KIVOXD_FOREGROUND=1
};

// Any thread. Reads the KIVOXD_ variables.
TDaemonEnvironment ReadDaemonEnvironment();

// Any thread. "host" or "host:port"; a missing or bad port keeps 26000.
TKivoxDirectoryAddress ParseDirectoryAddress(const std::string& text);

// Any thread. The server identifier from a hardware address: address bytes
// 1, 3, 4 and 5, least significant first.
int32_t ServerIDFromHardwareAddress(const std::array<uint8_t, 6>& address);

// Any thread. The identifier from the first of eth0, eth1, eth2 whose
// hardware address can be read; nullopt when none can.
std::optional<int32_t> ReadServerID();

// Any thread. True when the process runs the kivoxd program, so that a stale
// PID file never gets a signal sent to some unrelated process.
bool IsKivoxdProcess(pid_t pid);

// Main thread. The whole program; the result is the exit status.
int KivoxdMain(int argc, char* argv[]);
