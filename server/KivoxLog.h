#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// The server log line: the message padded to 55 characters (longer ones
// whole), four blanks and the time text; an empty message is an empty line.
std::string FormatLogLine(const std::string& message, const std::string& timeText);

// "xlog.txt": every line flushed, emptied after 500 lines. Any thread.
class TKivoxLogFile {
 public:
  // Deletes an existing file of that name and creates it empty.
  explicit TKivoxLogFile(std::string fileName = "xlog.txt");
  ~TKivoxLogFile();
  TKivoxLogFile(const TKivoxLogFile&) = delete;
  TKivoxLogFile& operator=(const TKivoxLogFile&) = delete;

  // A construction line: written as given, flushed, not counted.
  void WriteRaw(const std::string& line);
  // A formatted, counted line; the 501st resets the file to
  // "Logfile reset " and the date and time. Raises on a write error.
  void Log(const std::string& message);
  void Close();  // errors ignored; later calls of Log do nothing

 private:
  std::string fileName_;
  std::recursive_mutex logLock_;  // LogLock: guards file_ and lineCount_; taken last
  std::FILE* file_ = nullptr;
  int32_t lineCount_ = 0;
};

// "x.txt", the start log. Each run creates it anew, and it is written in
// append mode so that a daemon that keeps it open writes after the lines of a
// later control run instead of leaving a hole. Main thread only.
class TStartLog {
 public:
  explicit TStartLog(std::string fileName = "x.txt");
  ~TStartLog();
  TStartLog(const TStartLog&) = delete;
  TStartLog& operator=(const TStartLog&) = delete;
  // Writes the text and a line break, flushed; raises on a write error.
  void Line(const std::string& text);

 private:
  int fd_ = -1;
};
