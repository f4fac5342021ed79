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

std::string TPidFile::Write(pid_t pid) {
  const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  // The default lies where only root may write; a daemon started by anybody
  // else needs a PID file of its own, and the message says how.
  if (fd < 0)
    return "Cannot write PID file " + path_ + ": " + std::strerror(errno) +
           "; set KIVOXD_PIDFILE to a file this user may write (e.g. KIVOXD_PIDFILE=./kivoxd.pid)";
  const std::string text = std::to_string(pid) + "\n";
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = written < 0 ? errno : ENOSPC;
  ::close(fd);
  // Once created, the file is ours to remove even when it stayed short.
  written_ = true;
  if (written != static_cast<ssize_t>(text.size()))
    return "Cannot write PID file " + path_ + ": " + std::strerror(error);
  return {};
}

std::optional<pid_t> RunningDaemonPid(const std::string& pidFile) {
  std::ifstream file(pidFile);
  long pid = 0;
  if (!(file >> pid) || pid <= 0 || pid == ::getpid()) return std::nullopt;
  if (!IsKivoxdProcess(static_cast<pid_t>(pid))) return std::nullopt;
  return static_cast<pid_t>(pid);
}
