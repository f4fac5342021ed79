#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// The server log line: the message padded to 55 characters (longer ones
// whole), four blanks and the time text; an empty message is an empty line.
std::string FormatLogLine(const std::string& message, const std::string& timeText);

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

  // A construction line: written as given, not counted.
  void WriteRaw(const std::string& line);
  // A formatted, counted line; the 501st resets the file to
  // "Logfile reset " and the date and time.
  void Log(const std::string& message);
  void Close();  // later calls of Log do nothing
  // Lines lost to write errors since the file was created.
  uint64_t LostLines();

 private:
  bool WriteLine(const std::string& line);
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

 private:
  std::string fileName_;
  int fd_ = -1;
  bool failed_ = false;  // the failure was reported
};
