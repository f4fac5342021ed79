#pragma once
#include <signal.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/KivoxControl.h"
#include "daemon/KivoxDaemon.h"
#include "daemon/KivoxPidFile.h"
#include "daemon/KivoxStartReport.h"
#include "server/KivoxClasses.h"
#include "server/KivoxSettings.h"
#include "link/KivoxLink.h"
#include "web/KivoxPlane.h"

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
  // Answers why the daemon cannot serve, empty when it serves.
  std::string CreateServer();
  std::string StartServer();
  std::string Serve();
  void StartedLine() const;
  void Restart();
  void Verdict(const std::string& line);
  void ReportReload(const std::vector<std::string>& applied, const std::vector<std::string>& restart);
  // The environment's directory, else the settings', else the default.
  TKivoxDirectoryAddress DirectoryAddress() const {
    if (environment_.Directory) return *environment_.Directory;
    return settings_.Directory.value_or(TKivoxDirectoryAddress{});
  }
  // Takes the server from the plane, then frees it.
  void FreeServer();
  // The history writer's lines: xlog.txt of the server that serves, else
  // standard error. Any thread.
  void HistoryLog(const std::string& line);
  // The warning about a history that cannot work; empty when it works.
  std::string HistoryWarning() const;
  int WaitForSignals(const sigset_t& signals);

  TStartLog& startLog_;
  const TDaemonEnvironment environment_;
  const int32_t serverID_;
  TKivoxServerSettings settings_;
  TStartReport report_;
  std::unique_ptr<TPidFile> pidFile_;
  // Before server_, so that it outlives every server it is attached to.
  std::unique_ptr<TKivoxPlane> plane_;
  std::string planeNotice_;  // where the plane listens, or why it does not
  // Before server_ too: the link outlives every server it is attached to.
  std::unique_ptr<TKivoxLink> link_;
  std::unique_ptr<TKivox> server_;
  std::mutex historyLogLock_;  // guards historyLog_; held while a line is written
  TKivox* historyLog_ = nullptr;
};
