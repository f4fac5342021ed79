#include "server/KivoxLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "server/KivoxTime.h"

namespace {

constexpr size_t LogMessageWidth = 55;
constexpr int32_t LogLinesBeforeReset = 500;

int CreateEmpty(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + fileName);
  }
  return fd;
}

std::atomic<bool> journal{false};
std::atomic<bool> prefixes{true};

void WriteStandardError(const std::string& line) {
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// Standard error is the daemon's only channel left when its log fails; in
// the background it is /dev/null and the counter is all that remains.
void TellStandardError(const std::string& text) {
  WriteStandardError(JournalPrefix(TLogPriority::Failure) + "kivoxd: " + text + "\n");
}

// First match wins; failures are looked for before refusals, so "Error
// sending ... - dropped" would count as a failure.
struct TPriorityWord {
  const char* Word;
  TLogPriority Priority;
};
constexpr TPriorityWord PriorityWords[] = {
    {"EXCEPTION", TLogPriority::Failure},  {"Exception", TLogPriority::Failure},
    {"exception", TLogPriority::Failure},  {"Error", TLogPriority::Failure},
    {"failed", TLogPriority::Failure},     {"Cannot ", TLogPriority::Failure},
    {"Unable ", TLogPriority::Failure},    {"booted", TLogPriority::Refusal},
    {"booting", TLogPriority::Refusal},    {"Ditching", TLogPriority::Refusal},
    {"refused", TLogPriority::Refusal},    {"dropped", TLogPriority::Refusal},
    {"dropping", TLogPriority::Refusal},   {"Incorrect", TLogPriority::Refusal},
    {"Skipping", TLogPriority::Refusal},   {"Warning", TLogPriority::Refusal},
    {"not connected", TLogPriority::Refusal}, {"closed the connection", TLogPriority::Refusal},
    {"non-validated", TLogPriority::Refusal}, {"muted", TLogPriority::Refusal},
    {"Reload refused", TLogPriority::Refusal}, {"Admin lockout", TLogPriority::Refusal},
};

}  // namespace

std::string EscapeControls(std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.push_back('x');
        out.push_back(Hex[byte >> 4]);
        out.push_back(Hex[byte & 0xf]);
    }
  }
  return out;
}

std::string LeadingClientText(std::string_view text) {
  if (text.find(' ') == std::string_view::npos) return std::string(text);
  return "'" + std::string(text) + "'";
}

TLogPriority LogPriorityOf(const std::string& message) {
  for (const auto& word : PriorityWords) {
    if (message.find(word.Word) != std::string::npos) return word.Priority;
  }
  return TLogPriority::Info;
}

void SetLogJournal(bool on) { journal.store(on, std::memory_order_relaxed); }

void SetLogPrefixes(bool on) { prefixes.store(on, std::memory_order_relaxed); }

std::string JournalPrefix(TLogPriority priority) {
  if (!journal.load(std::memory_order_relaxed) || !prefixes.load(std::memory_order_relaxed))
    return {};
  return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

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
  fd_ = CreateEmpty(fileName_);
}

TKivoxLogFile::~TKivoxLogFile() { Close(); }

// One write per line. A short write (the disk filled up mid-line) is cut
// back off, so the file never holds half a line that the next one would
// continue.
bool TKivoxLogFile::WriteLine(const std::string& line, TLogPriority priority) {
  // The journal copy goes out even when the file cannot take the line.
  if (journal.load(std::memory_order_relaxed))
    WriteStandardError(JournalPrefix(priority) + line + "\n");
  if (fd_ < 0) return false;
  const std::string whole = line + "\n";
  const off_t before = ::lseek(fd_, 0, SEEK_CUR);
  ssize_t written;
  do {
    written = ::write(fd_, whole.data(), whole.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(whole.size())) {
    if (lostSinceReport_ > 0) {
      TellStandardError(fileName_ + " is written again; " + std::to_string(lostSinceReport_) +
                        " log lines were lost");
      lostSinceReport_ = 0;
    }
    return true;
  }
  const int error = written < 0 ? errno : ENOSPC;
  if (written > 0 && before >= 0) {
    [[maybe_unused]] const int ignored = ::ftruncate(fd_, before);
    ::lseek(fd_, before, SEEK_SET);
  }
  ++lostLines_;
  if (lostSinceReport_++ == 0) {
    TellStandardError("cannot write " + fileName_ + " (" + std::strerror(error) +
                      "); log lines are lost until it can be written again");
  }
  return false;
}

void TKivoxLogFile::WriteRaw(const std::string& text) {
  const std::string line = EscapeControls(text);
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  WriteLine(line, LogPriorityOf(line));
}

void TKivoxLogFile::Log(const std::string& message) {
  // Formatted before the lock so that the lock only covers the file work.
  const std::string line = FormatLogLine(EscapeControls(message), TimeOfDayText());
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  if (closed_) return;
  // A reset that could not create the new file is tried again here.
  if (fd_ < 0) Reset();
  if (!WriteLine(line, LogPriorityOf(message))) return;
  if (++lineCount_ > LogLinesBeforeReset) Reset();
}

// The lines of the full file stay one generation as "<file>.1", so a reset
// never throws away what happened just before it.
void TKivoxLogFile::Reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::rename(fileName_.c_str(), (fileName_ + ".1").c_str());
  }
  fd_ = -1;
  try {
    fd_ = CreateEmpty(fileName_);
  } catch (const std::system_error& error) {
    ++lostLines_;
    if (lostSinceReport_++ == 0) TellStandardError(error.what());
    return;
  }
  lineCount_ = 0;
  WriteLine("Logfile reset " + DateTimeText(), TLogPriority::Info);
}

void TKivoxLogFile::Close() {
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

uint64_t TKivoxLogFile::LostLines() {
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  return lostLines_;
}

// A control run started by root leaves a root-owned "x.txt" in the service's
// directory, which the service user may not truncate; but the directory is
// the service's own, so it may remove the file and create its own.
TStartLog::TStartLog(std::string fileName) : fileName_(std::move(fileName)) {
  const int flags = O_CREAT | O_TRUNC | O_APPEND | O_WRONLY | O_CLOEXEC;
  fd_ = ::open(fileName_.c_str(), flags, 0644);
  if (fd_ < 0 && (errno == EACCES || errno == EPERM) && ::unlink(fileName_.c_str()) == 0)
    fd_ = ::open(fileName_.c_str(), flags, 0644);
  if (fd_ < 0) {
    failed_ = true;
    TellStandardError("cannot create " + fileName_ + " (" + std::strerror(errno) +
                      "); going on without the start log");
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
  if (fd_ < 0) return;
  const std::string line = text + "\n";
  ssize_t written;
  do {
    written = ::write(fd_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(line.size()) && !failed_) {
    failed_ = true;
    TellStandardError("cannot write " + fileName_ + " (" +
                      std::strerror(written < 0 ? errno : ENOSPC) + ")");
  }
}
