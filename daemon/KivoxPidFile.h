#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

// The daemon's PID file: written once the server serves, removed when the
// daemon ends, so that a later control run finds no number that another
// process may have taken since. Main thread only.
class TPidFile {
 public:
  explicit TPidFile(std::string path) : path_(std::move(path)) {}
  ~TPidFile();
  TPidFile(const TPidFile&) = delete;
  TPidFile& operator=(const TPidFile&) = delete;

  // Writes the PID and a line break; answers why it could not, empty when
  // it could.
  std::string Write(pid_t pid);

 private:
  std::string path_;
  bool written_ = false;
};

// Any thread. The PID in the file when it names a live kivoxd other than
// this process; nullopt for no file, a stale number or another program.
std::optional<pid_t> RunningDaemonPid(const std::string& pidFile);
