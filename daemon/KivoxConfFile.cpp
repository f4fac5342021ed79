#include "daemon/KivoxConfFile.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "daemon/KivoxConfOptions.h"
#include "protocol/KivoxIO.h"

namespace {

const char* const SetupFailed = "Not a valid setting";

std::string ValueOf(const std::string& line) {
  const auto equals = line.find('=');
  return equals == std::string::npos ? std::string() : line.substr(equals + 1);
}

int32_t IntegerOrRaise(const std::string& text) {
  if (auto value = ParseSettingInteger(text)) return *value;
  throw EKivoxSettingsError("'" + text + "' is not a valid integer value");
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
int32_t PortOrRaise(const std::string& text) {
  const int32_t port = IntegerOrRaise(text);
  if (port < 0 || port > 65535)
    throw EKivoxSettingsError("'" + text + "' is not a valid port (0 to 65535)");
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

// The whole file is written beside the old one and renamed over it, so a
// failed write leaves the previous file as it was.
void WriteLines(const std::string& fileName, const std::vector<std::string>& lines) {
  const std::string temporary = fileName + ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) file << line << '\n';
    file.flush();
    if (!file) {
      std::remove(temporary.c_str());
      throw EKivoxSettingsError(SetupFailed);
    }
  }
  if (std::rename(temporary.c_str(), fileName.c_str()) != 0) {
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
  std::ifstream file(fileName, std::ios::binary);
  if (!file) throw EKivoxSettingsError("No .conf file");
  std::ostringstream content;
  content << file.rdbuf();
  const std::vector<std::string> lines = SplitSettingLines(content.str());
  out << '\n';
  auto value = [&](size_t index) {
    if (index >= lines.size())
      throw EKivoxSettingsError("List index out of bounds (" + std::to_string(index) + ")");
    return ValueOf(lines[index]);
  };
  // Summary lines go out as each value is accepted, so a failure shows how
  // far the file was good.
  settings.ServerDomain = value(0);
  out << "Domain         : " << settings.ServerDomain << '\n';
  settings.ServerComment = value(1);
  out << "Server Comment : " << settings.ServerComment << '\n';
  settings.ServerEmail = value(2);
  out << "E-mail         : " << settings.ServerEmail << '\n';
  const std::string port = value(3);
  settings.Port = PortOrRaise(port);
  out << "Port           : " << port << '\n';
  settings.Password = value(4);
  RaiseOnEmptyPassword(settings.Password);
  const std::string maxUsers = value(5);
  settings.MaxUsers = IntegerOrRaise(maxUsers);
  out << "Maximum users  : " << maxUsers << '\n';
  const std::string voxHold = value(6);
  settings.VoxHold = IntegerOrRaise(voxHold);
  out << "Vox Hold Time  : " << voxHold << '\n';
  out.flush();
  ParseOptionalSettings(lines, 7, settings.Plane, settings.Guard);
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

  fresh.Password = Ask(in, out, "Server Password (Admin password) [TuRnStIlE] : ");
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

  WriteLines(fileName, lines);
  settings = fresh;
}

void CreateSettings(const std::string& fileName, TKivoxServerSettings& settings) {
  CreateSettings(fileName, settings, std::cin, std::cout);
}
