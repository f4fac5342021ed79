#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/KivoxSettings.h"

// Runs the real kivoxd binary in a fresh temporary directory: writes its
// files, starts it, reads its logs, signals and stops it, and runs control
// commands beside it. Test thread only.

struct DaemonOptions {
  // Written to kivoxd.conf. Settings.Port is replaced by a free loopback
  // port unless KeepPort is set.
  TKivoxServerSettings Settings;
  bool KeepPort = false;
  bool WriteConf = true;
  // Optional Name=value lines written after the seven. The status plane is
  // off unless a test asks for it, so that daemons running side by side do
  // not race for its default port.
  std::vector<std::string> ConfLines = {"Http=off"};
  // Lines of xroomlist.txt; the file is written (maybe empty) unless
  // WriteRoomList is false.
  std::vector<std::string> RoomLines = {"LOBBY", "101"};
  bool WriteRoomList = true;
  // KIVOXD_FOREGROUND=1: no fork, the started process is the daemon.
  bool Foreground = false;
  // Port of KIVOXD_DIRECTORY (127.0.0.1:port); by default NobodysPort.
  std::optional<uint16_t> DirectoryPort;
  // False: KIVOXD_DIRECTORY is not set, so kivoxd.conf decides.
  bool DirectoryFromEnvironment = true;
  // KIVOXD_PIDFILE; empty: kivoxd.pid in the directory. Another daemon's
  // PID file lets control runs start from a directory that is not its own.
  std::string PidFilePath;
  // Arguments after the program name, for the start.
  std::vector<std::string> Args;
  // Standard input of the start (setup answers); empty means /dev/null.
  std::string Stdin;
  // More environment entries, "NAME=value".
  std::vector<std::string> ExtraEnv;
  std::string Binary = KIVOXD_BINARY;
};

struct RunResult {
  int ExitCode = -1;  // -1 when killed by a signal or timed out
  std::string Out;
  std::string Err;
};

class DaemonProcess {
 public:
  explicit DaemonProcess(DaemonOptions options = {});
  // Stops the daemon if it runs and removes the directory.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts the binary and waits until the daemon listens on its port (seen
  // in /proc/net/tcp, so that no session is created). In background mode it
  // first waits for the launching process to exit. False when the process
  // ends or nothing listens within the time.
  bool Start(int timeoutMs = 15000);
  // The same with these setup answers on standard input.
  bool StartWithStdin(const std::string& input, int timeoutMs = 15000);
  // Starts without waiting for the port.
  void Launch();

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  uint16_t Port() const { return port_; }
  uint16_t DirectoryPort() const { return directoryPort_; }
  std::string PidFile() const {
    return options_.PidFilePath.empty() ? Path("kivoxd.pid") : options_.PidFilePath;
  }
  // The daemon's PID: the started process in foreground mode, the PID
  // file's content otherwise (0 when unknown).
  pid_t Pid() const;
  // Exit code of the launching process (background mode), -1 when unknown.
  int LauncherExitCode() const { return launcherExit_; }
  // Standard output and error of the started process.
  std::string StartOut() const { return ReadFile("start.out"); }
  std::string StartErr() const { return ReadFile("start.err"); }

  std::string ReadFile(const std::string& name) const;
  void WriteFile(const std::string& name, const std::string& content) const;
  // kivoxd.conf with these settings (the port as given, not replaced), then
  // the options' ConfLines.
  void WriteConf(const TKivoxServerSettings& settings) const;
  bool FileExists(const std::string& name) const;
  std::vector<std::string> Lines(const std::string& name) const;
  // The message of each line of xlog.txt, without its padding and time.
  std::vector<std::string> LogMessages() const;
  bool WaitForFile(const std::string& name, int timeoutMs = 10000) const;
  bool WaitForLine(const std::string& name, const std::string& substring,
                   int timeoutMs = 10000) const;
  // True while something listens on the port (LISTEN in /proc/net/tcp).
  bool Listening(uint16_t port) const;
  bool WaitListening(uint16_t port, int timeoutMs = 10000) const;

  // Sends a signal to the daemon; false when there is none.
  bool Signal(int sig);
  // True while the daemon process exists (a zombie counts as gone).
  bool Alive() const;
  // Waits for the daemon to end by itself; its exit code when known
  // (foreground mode, or reaped as a subreaper), else 0 once gone; nullopt
  // on time-out.
  std::optional<int> WaitExit(int timeoutMs = 10000);
  // SIGTERM, wait, SIGKILL after the time-out. Returns the exit code as
  // WaitExit, -1 when it had to be killed.
  int Stop(int timeoutMs = 10000);

  // Runs the binary in the same directory with the same environment and
  // waits for it (killed after timeoutMs).
  RunResult RunControl(const std::vector<std::string>& args, int timeoutMs = 20000) const;
  RunResult RunWithStdin(const std::vector<std::string>& args, const std::string& input,
                         int timeoutMs = 20000) const;

  // A loopback port that was free a moment ago.
  static uint16_t FreePort();
  // A port no test ever listens on (they pick theirs above 1023), for what
  // must find nobody: a port free now may be another test's daemon later.
  static constexpr uint16_t NobodysPort = 1;

 private:
  std::vector<std::string> Environment() const;
  pid_t Spawn(const std::vector<std::string>& args, const std::string& input,
              const std::string& outName, const std::string& errName) const;

  DaemonOptions options_;
  std::string dir_;
  uint16_t port_ = 0;
  uint16_t directoryPort_ = 0;
  pid_t started_ = -1;  // the process we forked for the start
  int launcherExit_ = -1;
  // Alive() reaps the daemon when it is our child, so these change under a
  // const call.
  mutable pid_t daemonPid_ = 0;  // the daemon, once known
  mutable bool reaped_ = false;
  mutable int daemonExit_ = -1;
};

// False on a host where ::1 cannot be bound; the IPv6 cases skip there.
bool HasIPv6Loopback();
