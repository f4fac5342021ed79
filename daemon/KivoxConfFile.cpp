#include "daemon/KivoxConfFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "daemon/KivoxConfOptions.h"
#include "protocol/KivoxIO.h"

namespace {

const char* const SetupFailed = "Not a valid setting";

const char* const ConfName = "kivoxd.conf";
const char* const HiddenValue = "\u2026";  // stands for a password wherever one would be shown
const char* const ByteOrderMark = "\xEF\xBB\xBF";

std::string ValueOf(const std::string& line) {
  const auto equals = line.find('=');
  return equals == std::string::npos ? std::string() : line.substr(equals + 1);
}

// A line holds the password when its name says so, wherever it stands: a
// missing line above it moves it into a place where its value would be shown.
bool HoldsPassword(const std::string& line) {
  std::string name = line.substr(0, line.find('='));
  const auto first = name.find_first_not_of(" \t");
  const auto last = name.find_last_not_of(" \t");
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  return strcasecmp(name.c_str(), "Password") == 0;
}

// One positional line of the file as read: its number for the messages, and
// its value as it may be shown.
struct TPositional {
  size_t Number;  // from 1
  std::string Value;
  bool Secret;
  std::string Shown() const { return Secret ? HiddenValue : Value; }
  std::string Where() const { return std::string(ConfName) + " line " + std::to_string(Number) + ": "; }
};

int32_t IntegerOrRaise(const TPositional& line) {
  if (auto value = ParseSettingInteger(line.Value)) return *value;
  throw EKivoxSettingsError(line.Where() + "'" + line.Shown() + "' is not a valid integer value");
}

// Reads one answer; a CR left by a terminal or a file with CR LF lines is
// not part of it.
std::string Ask(std::istream& in, std::ostream& out, const std::string& prompt) {
  out << prompt << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) throw EKivoxSettingsError(SetupFailed);
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

// A port the kernel cannot bind is no setting at all: 70000 would silently
// become 4464.
int32_t PortOrRaise(const TPositional& line) {
  const int32_t port = IntegerOrRaise(line);
  if (port < 0 || port > 65535)
    throw EKivoxSettingsError(line.Where() + "'" + line.Shown() + "' is not a valid port (0 to 65535)");
  return port;
}

// An empty password would let anybody log in as administrator.
void RaiseOnEmptyPassword(const std::string& password) {
  if (password.empty())
    throw EKivoxSettingsError("Password is empty; set an administrator password in kivoxd.conf");
}

int32_t AnswerInteger(const std::string& answer) {
  if (auto value = ParseSettingInteger(answer)) return *value;
  throw EKivoxSettingsError(SetupFailed);
}

// Typed passwords are not shown on the terminal; the modes come back when
// the answer is read or the setup fails.
class TEchoOff {
 public:
  explicit TEchoOff(bool terminal) {
    if (!terminal || ::tcgetattr(STDIN_FILENO, &modes_) != 0) return;
    termios quiet = modes_;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~TEchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &modes_);
  }
  TEchoOff(const TEchoOff&) = delete;
  TEchoOff& operator=(const TEchoOff&) = delete;
  bool Active() const { return active_; }

 private:
  termios modes_{};
  bool active_ = false;
};

// The whole file; its errno when it cannot be read, 0 when it could.
int ReadWhole(const std::string& fileName, std::string& content) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    content.append(buffer, size_t(got));
  }
  ::close(fd);
  // An editor's byte-order mark is no part of the first line.
  if (content.rfind(ByteOrderMark, 0) == 0) content.erase(0, 3);
  return 0;
}

// The lines of a damaged file that the setup keeps: all after the seventh,
// and any valid optional line that a missing line moved up among the seven.
std::vector<std::string> LinesToKeep(const std::string& fileName) {
  std::string content;
  if (ReadWhole(fileName, content) != 0) return {};
  const std::vector<std::string> lines = SplitSettingLines(content);
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size() && i < 7; ++i) {
    const auto first = lines[i].find_first_not_of(" \t");
    if (first == std::string::npos || lines[i][first] == '#') continue;
    try {
      TKivoxPlaneSettings plane;
      TKivoxGuardSettings guard;
      ParseOptionalSettings({lines[i]}, 0, plane, guard);
      kept.push_back(lines[i]);
    } catch (const EKivoxSettingsError&) {
    }
  }
  for (size_t i = 7; i < lines.size(); ++i) kept.push_back(lines[i]);
  return kept;
}

// The whole file is written beside the old one and renamed over it, so a
// failed write leaves the previous file as it was. The file holds the
// administrator password: a new one is for its owner's eyes only, and a
// replaced one keeps the mode and owner the operator gave it.
void WriteLines(const std::string& fileName, const std::vector<std::string>& lines) {
  const std::string temporary = fileName + ".new";
  struct stat old {};
  const bool replacing = ::stat(fileName.c_str(), &old) == 0;
  std::remove(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw EKivoxSettingsError(SetupFailed);
  std::string text;
  for (const auto& line : lines) text += line + '\n';
  bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (replacing) {
    [[maybe_unused]] const int owner = ::fchown(fd, old.st_uid, old.st_gid);
    good = good && ::fchmod(fd, old.st_mode & 07777) == 0;
  }
  good = ::close(fd) == 0 && good;
  if (!good || std::rename(temporary.c_str(), fileName.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw EKivoxSettingsError(SetupFailed);
  }
}

}  // namespace

std::optional<int32_t> ParseSettingInteger(const std::string& text) {
  return ParseDecimalInt32(text);
}

std::vector<std::string> SplitSettingLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

void LoadSettings(const std::string& fileName, TKivoxServerSettings& settings, std::ostream& out) {
  std::string content;
  if (const int error = ReadWhole(fileName, content); error == ENOENT)
    throw EKivoxSettingsError("No .conf file");
  else if (error != 0)
    throw EKivoxSettingsUnreadable("cannot read " + fileName + ": " + std::strerror(error));
  const std::vector<std::string> lines = SplitSettingLines(content);
  out << '\n';
  auto line = [&](size_t index) {
    if (index >= lines.size())
      throw EKivoxSettingsError(std::string(ConfName) + " line " + std::to_string(index + 1) +
                                ": List index out of bounds (" + std::to_string(index) + ")");
    return TPositional{index + 1, ValueOf(lines[index]), HoldsPassword(lines[index])};
  };
  // Summary lines go out as each value is accepted, so a failure shows how
  // far the file was good.
  const TPositional domain = line(0);
  settings.ServerDomain = domain.Value;
  out << "Domain         : " << domain.Shown() << '\n';
  const TPositional comment = line(1);
  settings.ServerComment = comment.Value;
  out << "Server Comment : " << comment.Shown() << '\n';
  const TPositional email = line(2);
  settings.ServerEmail = email.Value;
  out << "E-mail         : " << email.Shown() << '\n';
  const TPositional port = line(3);
  settings.Port = PortOrRaise(port);
  out << "Port           : " << port.Value << '\n';
  settings.Password = line(4).Value;
  RaiseOnEmptyPassword(settings.Password);
  const TPositional maxUsers = line(5);
  settings.MaxUsers = IntegerOrRaise(maxUsers);
  out << "Maximum users  : " << maxUsers.Value << '\n';
  const TPositional voxHold = line(6);
  settings.VoxHold = IntegerOrRaise(voxHold);
  out << "Vox Hold Time  : " << voxHold.Value << '\n';
  out.flush();
  ParseOptionalSettings(lines, 7, settings);
}

void LoadSettings(const std::string& fileName, TKivoxServerSettings& settings) {
  LoadSettings(fileName, settings, std::cout);
}

void CreateSettings(const std::string& fileName, TKivoxServerSettings& settings, std::istream& in,
                    std::ostream& out) {
  out << "\nPlease enter new server settings:-\n\n";
  TKivoxServerSettings fresh;
  std::vector<std::string> lines;

  fresh.ServerDomain =
      Ask(in, out, "Server Domain/IP (e.g. kivox.example.org, or 200.100.50.10) : ");
  lines.push_back("ServerDomain=" + fresh.ServerDomain);
  fresh.ServerComment = Ask(in, out, "Server Comment (e.g. Bob's server) : ");
  lines.push_back("ServerComment=" + fresh.ServerComment);
  fresh.ServerEmail = Ask(in, out, "Server Admin Email (e.g. sysop@example.org : ");
  lines.push_back("ServerEmail=" + fresh.ServerEmail);

  std::string port = Ask(in, out, "Server Port [10024] : ");
  if (port.empty()) port = "10024";
  fresh.Port = AnswerInteger(port);
  if (fresh.Port < 0 || fresh.Port > 65535) throw EKivoxSettingsError(SetupFailed);
  lines.push_back("Port=" + port);

  {
    TEchoOff quiet(&in == &std::cin && ::isatty(STDIN_FILENO) == 1);
    fresh.Password = Ask(in, out, "Server Password (Admin password) [TuRnStIlE] : ");
    // The Enter was not shown either.
    if (quiet.Active()) out << '\n';
  }
  if (fresh.Password.empty()) fresh.Password = "TuRnStIlE";
  lines.push_back("Password=" + fresh.Password);

  std::string maxUsers = Ask(in, out, "Maximum number of users (0 for no maximum limit) [0] : ");
  if (maxUsers.empty()) maxUsers = "0";
  lines.push_back("MaxUsers=" + maxUsers);
  fresh.MaxUsers = AnswerInteger(maxUsers);

  std::string voxHold = Ask(in, out, "Vox Hold Time (milliseconds( [1000] : ");
  if (voxHold.empty()) voxHold = "1000";
  fresh.VoxHold = AnswerInteger(voxHold);
  lines.push_back("VoxHold=" + voxHold);

  const std::vector<std::string> kept = LinesToKeep(fileName);
  lines.insert(lines.end(), kept.begin(), kept.end());
  WriteLines(fileName, lines);
  settings = fresh;
}

void CreateSettings(const std::string& fileName, TKivoxServerSettings& settings) {
  CreateSettings(fileName, settings, std::cin, std::cout);
}
