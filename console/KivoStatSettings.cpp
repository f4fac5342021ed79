/*
 * Reads, asks for and writes the console's three settings lines (server, port, password), and
 * checks the port. LoadSettings splits the file with SplitLines and accepts exactly three lines;
 * when that fails, PromptSettings asks on a stream pair and checks each answer, and SaveSettings
 * writes the result through a temporary file. ParsePort is the shared check, used both while
 * prompting and when connecting.
 */
#include "console/KivoStatSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch != '\r' && ch != '\n') {
      line.push_back(ch);
      continue;
    }
    // A CR LF pair counts as one line end, so Windows files give the same lines; a lone CR or LF
    // also ends a line, and "a\n\nb" yields an empty middle line.
    if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(std::move(line));
    line.clear();
  }
  // A last line without a line end is kept; an empty remainder is not, so a trailing newline adds
  // no empty line.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

bool LoadSettings(const std::string& path, TKivoStatSettings& settings) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  const std::vector<std::string> lines = SplitLines(content.str());
  // Exactly three lines are required: a missing password line or an extra blank line makes the
  // file count as absent, and the user is asked again.
  if (lines.size() != 3) return false;
  settings = {lines[0], lines[1], lines[2]};
  return true;
}

std::optional<TKivoStatSettings> PromptSettings(std::istream& in, std::ostream& out,
                                                const TEchoSwitch& echo) {
  TKivoStatSettings settings;
  out << "\nPlease enter KIVOSTAT settings:-\n\n";
  // Asks until the answer passes the check; false when the input ends.
  const auto ask = [&](const char* prompt, std::string& answer, auto&& problem, bool hidden) {
    for (;;) {
      out << prompt << std::flush;
      if (hidden && echo) echo(false);
      const bool read = static_cast<bool>(std::getline(in, answer));
      if (hidden && echo) {
        echo(true);
        // The line end typed was not shown either.
        out << '\n';
      }
      if (!read) return false;
      // Drops a CR left over from a CR LF line end, so piped Windows input matches typed input.
      if (!answer.empty() && answer.back() == '\r') answer.pop_back();
      const std::string message = problem(answer);
      if (message.empty()) return true;
      out << message << '\n';
    }
  };
  const auto required = [](const char* what) {
    return [what](const std::string& answer) {
      return answer.find_first_not_of(" \t") == std::string::npos
                 ? std::string("Please enter ") + what
                 : std::string();
    };
  };
  const auto portNumber = [](const std::string& answer) {
    try {
      ParsePort(answer);
      return std::string();
    } catch (const EKivoStatPortError&) {
      return std::string("The port must be a number from 1 to 65535");
    }
  };
  if (!ask("Server Domain : ", settings.ServerDomain, required("the server's host name or address"),
           false) ||
      !ask("Port : ", settings.Port, portNumber, false) ||
      !ask("Password : ", settings.Password, required("the server's administrator password"),
           true)) {
    return std::nullopt;
  }
  return settings;
}

bool SaveSettings(const std::string& path, const TKivoStatSettings& settings) {
  // Written beside the old file and renamed over it, so that a failed write
  // never leaves a half-written settings file. The file holds the password:
  // it is made readable by its owner only, whatever the umask.
  const std::string temporary = path + ".tmp";
  const std::string content =
      settings.ServerDomain + '\n' + settings.Port + '\n' + settings.Password + '\n';
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; written && done < content.size();) {
    const ssize_t count = ::write(fd, content.data() + done, content.size() - done);
    if (count < 0) {
      // An interrupted write is retried; any other error ends the loop with written false.
      written = errno == EINTR;
      continue;
    }
    done += static_cast<size_t>(count);
  }
  // close is checked as well, since some write errors are reported only when the file is closed;
  // on any failure the temporary is removed.
  written = ::close(fd) == 0 && written;
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

int32_t ParsePort(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  int32_t port = -1;
  if (first != std::string::npos) {
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    const auto [stop, error] = std::from_chars(begin, end, port);
    // Trailing text such as "80x" or blanks inside the number leave stop short of end, and
    // overflow sets error; either case leaves port at -1.
    if (error != std::errc() || stop != end) port = -1;
  }
  // Covers an all-blank text, which keeps -1, and numbers outside the range, such as 0, -5 or
  // 70000.
  if (port < 1 || port > 65535) {
    throw EKivoStatPortError("The port \"" + text + "\" in " + KivoStatSettingsFile +
                             " is not a number from 1 to 65535");
  }
  return port;
}
