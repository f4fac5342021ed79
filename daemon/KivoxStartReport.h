#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// The forked child tells its parent through a pipe whether it serves: one
// byte 'R', or 'F' and the reason. End of file without either means the
// child died first.
class TStartReport {
 public:
  TStartReport() = default;
  ~TStartReport() { Close(); }
  TStartReport(const TStartReport&) = delete;
  TStartReport& operator=(const TStartReport&) = delete;

  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    return true;
  }
  // Parent: waits for the child's word; answers "" when it serves. Lines
  // the child wants on standard error come after its 'R' into warnings.
  std::string AwaitChild(std::string& warnings) {
    ::close(writeFd_);
    writeFd_ = -1;
    std::string text;
    char buffer[512];
    for (;;) {
      const ssize_t got = ::read(readFd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, size_t(got));
    }
    if (!text.empty() && text[0] == 'R') {
      warnings = text.substr(1);
      return {};
    }
    if (!text.empty() && text[0] == 'F') return text.substr(1);
    return "the daemon ended before it could serve";
  }
  // Child: one message, then the pipe is closed.
  void Tell(const std::string& message) {
    if (writeFd_ < 0) return;
    ::close(readFd_);
    readFd_ = -1;
    [[maybe_unused]] const ssize_t ignored = ::write(writeFd_, message.data(), message.size());
    Close();
  }
  bool Waiting() const { return writeFd_ >= 0; }

 private:
  void Close() {
    if (readFd_ >= 0) ::close(readFd_);
    if (writeFd_ >= 0) ::close(writeFd_);
    readFd_ = writeFd_ = -1;
  }
  int readFd_ = -1;
  int writeFd_ = -1;
};
