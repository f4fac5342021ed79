#include "daemon/KivoxPidFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "daemon/KivoxDaemon.h"

TPidFile::~TPidFile() {
  if (written_) ::unlink(path_.c_str());
}

namespace {

// Writes the whole text to fd and closes it; answers why it could not,
// empty when it could.
std::string WriteAndClose(int fd, const std::string& text) {
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = written < 0 ? errno : ENOSPC;
  ::close(fd);
  return written == static_cast<ssize_t>(text.size()) ? std::string() : std::strerror(error);
}

}  // namespace

std::string TPidFile::Write(pid_t pid) {
  const std::string text = std::to_string(pid) + "\n";
  // Written beside the file and renamed over it, so that a control run or
  // the service manager reading it during a start never finds it empty.
  const std::string beside = path_ + "." + std::to_string(pid);
  if (const int fd = ::open(beside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      fd >= 0) {
    if (WriteAndClose(fd, text).empty() && ::rename(beside.c_str(), path_.c_str()) == 0) {
      written_ = true;
      return {};
    }
    ::unlink(beside.c_str());
  }
  // A directory that takes no new file may still hold a PID file this user
  // may write in place.
  const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  // The default lies where only root may write; a daemon started by anybody
  // else needs a PID file of its own, and the message says how.
  if (fd < 0)
    return "Cannot write PID file " + path_ + ": " + std::strerror(errno) +
           "; set KIVOXD_PIDFILE to a file this user may write (e.g. KIVOXD_PIDFILE=./kivoxd.pid)";
  // Once created, the file is ours to remove even when it stayed short.
  written_ = true;
  if (const std::string error = WriteAndClose(fd, text); !error.empty())
    return "Cannot write PID file " + path_ + ": " + error;
  return {};
}

std::optional<pid_t> RunningDaemonPid(const std::string& pidFile) {
  std::ifstream file(pidFile);
  long pid = 0;
  if (!(file >> pid) || pid <= 0 || pid == ::getpid()) return std::nullopt;
  if (!IsKivoxdProcess(static_cast<pid_t>(pid))) return std::nullopt;
  return static_cast<pid_t>(pid);
}
