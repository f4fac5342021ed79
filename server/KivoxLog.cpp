#include "server/KivoxLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "server/KivoxTime.h"

namespace {

constexpr size_t LogMessageWidth = 55;
constexpr int32_t LogLinesBeforeReset = 500;

std::FILE* CreateEmpty(const std::string& fileName) {
  std::FILE* file = std::fopen(fileName.c_str(), "we");
  if (file == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + fileName);
  }
  return file;
}

void WriteFlushedLine(std::FILE* file, const std::string& line, const std::string& fileName) {
  if (std::fwrite(line.data(), 1, line.size(), file) != line.size() ||
      std::fputc('\n', file) == EOF || std::fflush(file) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot write " + fileName);
  }
}

}  // namespace

std::string FormatLogLine(const std::string& message, const std::string& timeText) {
  if (message.empty()) {
    return {};
  }
  std::string line = message;
  if (line.size() < LogMessageWidth) {
    line.resize(LogMessageWidth, ' ');
  }
  return line + "    " + timeText;
}

TKivoxLogFile::TKivoxLogFile(std::string fileName) : fileName_(std::move(fileName)) {
  std::remove(fileName_.c_str());
  file_ = CreateEmpty(fileName_);
}

TKivoxLogFile::~TKivoxLogFile() { Close(); }

void TKivoxLogFile::WriteRaw(const std::string& line) {
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  if (file_ != nullptr) {
    WriteFlushedLine(file_, line, fileName_);
  }
}

void TKivoxLogFile::Log(const std::string& message) {
  // Formatted before the lock so that the lock only covers the file work.
  const std::string line = FormatLogLine(message, TimeOfDayText());
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  if (file_ == nullptr) {
    return;
  }
  WriteFlushedLine(file_, line, fileName_);
  if (++lineCount_ > LogLinesBeforeReset) {
    std::fclose(file_);
    file_ = nullptr;
    file_ = CreateEmpty(fileName_);
    WriteFlushedLine(file_, "Logfile reset " + DateTimeText(), fileName_);
    lineCount_ = 0;
  }
}

void TKivoxLogFile::Close() {
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

TStartLog::TStartLog(std::string fileName) {
  fd_ = ::open(fileName.c_str(), O_CREAT | O_TRUNC | O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + fileName);
  }
}

TStartLog::~TStartLog() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// One write per line: with O_APPEND each line lands whole at the current end,
// even when a later run has truncated the file under an older daemon.
void TStartLog::Line(const std::string& text) {
  const std::string line = text + "\n";
  ssize_t written;
  do {
    written = ::write(fd_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("Cannot write the start log");
  }
}
