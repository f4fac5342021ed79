#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

// Any thread. Text made safe for one log line: control characters (bytes
// below 0x20 and 0x7f) become visible escapes ("\n", "\r", "\t", "\x1b"),
// so that nothing a client sends can end a line or steer a terminal; every
// other byte, UTF-8 included, is kept as it is.
std::string EscapeControls(std::string_view text);

// Any thread. Client text that is to open a log line: quoted ('...') when it
// holds a blank, so that no client can make a line start with words of the
// server's own; an ordinary call sign, blank-free, is kept as it is.
std::string LeadingClientText(std::string_view text);

// The server log line: the message padded to 55 characters (longer ones
// whole), four blanks and the time text; an empty message is an empty line.
std::string FormatLogLine(const std::string& message, const std::string& timeText);

// Syslog priorities of a log line as the journal reads them from a "<n>"
// prefix on standard error.
enum class TLogPriority { Failure = 3, Refusal = 4, Info = 6 };

// Any thread. The priority of a server log message, from its wording:
// failures (exceptions, errors, what could not be done) before refusals and
// drops, everything else ordinary.
TLogPriority LogPriorityOf(const std::string& message);

// Main thread, before any server exists. In the foreground under a service
// manager every log line (xlog.txt, xrooms.txt is not one) also goes to
// standard error with its "<n>" prefix, and the daemon's own messages on
// standard error carry one too.
void SetLogJournal(bool on);
// Main thread, before any server exists. Whether the journal copy and the
// daemon's messages carry the "<n>" prefix: only for a reader that parses it
// (the journal, a file), never on a terminal. On by default.
void SetLogPrefixes(bool on);
// Any thread. "<n>" for the priority when the journal copy and the prefixes
// are on, else "".
std::string JournalPrefix(TLogPriority priority);

// "xlog.txt": every line written at once, emptied after 500 lines. A line
// that cannot be written (a full disk) is lost and counted rather than
// raised: logging must never take a session or a background thread down.
// The loss is told once on standard error, and again once lines get through.
// Any thread.
class TKivoxLogFile {
 public:
  // Deletes an existing file of that name and creates it empty; raises when
  // it cannot be created.
  explicit TKivoxLogFile(std::string fileName = "xlog.txt");
  ~TKivoxLogFile();
  TKivoxLogFile(const TKivoxLogFile&) = delete;
  TKivoxLogFile& operator=(const TKivoxLogFile&) = delete;

  // Both writers escape control characters (EscapeControls) in what they
  // are given, so a line is always one line.
  // A construction line: written as given, not counted.
  void WriteRaw(const std::string& text);
  // A formatted, counted line; the 501st moves the file's lines to
  // "<file>.1" (replacing it) and starts the file again with
  // "Logfile reset " and the date and time.
  void Log(const std::string& message);
  void Close();  // later calls of Log do nothing
  // Lines lost to write errors since the file was created.
  uint64_t LostLines();

 private:
  bool WriteLine(const std::string& line, TLogPriority priority);
  void Reset();

  std::string fileName_;
  std::recursive_mutex logLock_;  // LogLock: guards the members below; taken last
  int fd_ = -1;
  bool closed_ = false;
  int32_t lineCount_ = 0;
  uint64_t lostLines_ = 0;
  uint64_t lostSinceReport_ = 0;  // lines lost in the current run of failures
};

// "x.txt", the start log. Each run creates it anew, and it is written in
// append mode so that a daemon that keeps it open writes after the lines of a
// later control run instead of leaving a hole. It is a trace of how far a
// start got, never a reason to stop: when it cannot be created or written,
// standard error says so once and the run goes on without it. Main thread
// only.
class TStartLog {
 public:
  explicit TStartLog(std::string fileName = "x.txt");
  ~TStartLog();
  TStartLog(const TStartLog&) = delete;
  TStartLog& operator=(const TStartLog&) = delete;
  // Writes the text and a line break at once.
  void Line(const std::string& text);
  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
  int fd_ = -1;
  bool failed_ = false;  // the failure was reported
};
