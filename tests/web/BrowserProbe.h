/*
 * Spawns the probe script as a child with one pipe to its stdin and one from its stdout, plus a
 * fresh temporary profile directory. Command writes one line and then calls Line, which buffers
 * reads so each call returns exactly one line. The destructor sends quit, waits for the child,
 * then removes the profile.
 */
#pragma once
// Debian's headless Chromium with one page, driven over its DevTools pipe by
// tests/web/dashboard_probe.py. Test thread only.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// Passed to posix_spawnp so the probe inherits the test's environment.
extern char** environ;

inline const char* const Chromium = "/usr/bin/chromium";

// One page in one browser, answering the probe's commands.
class TBrowserProbe {
 public:
  // prefix: a command line the probe runs under (InPrivateNetwork).
  explicit TBrowserProbe(const std::string& url, std::vector<std::string> prefix = {}) {
    char pattern[] = "/tmp/kivox-chromium-XXXXXX";
    profile_ = ::mkdtemp(pattern);
    int toProbe[2], fromProbe[2];
    // On failure the constructor returns with pid_, in_ and out_ at -1, so the destructor skips
    // them.
    if (::pipe(toProbe) != 0 || ::pipe(fromProbe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toProbe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromProbe[1], 1);
    // The child drops the pipe ends it doesn't use, so closing in_ here reaches it as end of
    // input.
    posix_spawn_file_actions_addclose(&actions, toProbe[1]);
    posix_spawn_file_actions_addclose(&actions, fromProbe[0]);
    const std::string script = std::string(KIVOX_SOURCE_DIR) + "/tests/web/dashboard_probe.py";
    // With a prefix, its first word becomes argv[0] and runs python3 and the script as its own
    // arguments.
    std::vector<std::string> args = std::move(prefix);
    for (const std::string& arg : {std::string("python3"), script, std::string(Chromium), url,
                                   profile_})
      args.push_back(arg);
    std::vector<char*> argv;
    // The pointers point into args, which outlives the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toProbe[0]);
    ::close(fromProbe[1]);
    in_ = toProbe[1];
    out_ = fromProbe[0];
  }
  ~TBrowserProbe() {
    // quit goes first so waitpid below doesn't wait on a probe still reading.
    if (in_ >= 0) {
      (void)::write(in_, "quit\n", 5);
      ::close(in_);
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (out_ >= 0) ::close(out_);
    std::filesystem::remove_all(profile_);
  }

  // The probe's answer to one command; empty on time-out.
  std::string Command(const std::string& line, int timeoutMs = 45000) {
    const std::string text = line + "\n";
    // A short write gives the same empty answer as a time-out.
    if (::write(in_, text.data(), text.size()) != ssize_t(text.size())) return {};
    return Line(timeoutMs);
  }
  // The next line the probe prints ("ready" first).
  std::string Line(int timeoutMs = 60000) {
    using namespace std::chrono;
    // One deadline for the whole call, however many polls it takes.
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
      // Checked before reading, since one earlier read may have brought several lines.
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd wait{out_, POLLIN, 0};
      // A poll time-out or error loops back to the deadline check.
      if (::poll(&wait, 1, int(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      // Zero means the probe closed its stdout.
      if (got <= 0) return {};
      buffer_.append(chunk, size_t(got));
    }
  }

 private:
  std::string profile_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  // Bytes read past the last line returned.
  std::string buffer_;
};

