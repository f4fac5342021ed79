#include "console/KivoStatSettings.h"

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
    if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

bool LoadSettings(const std::string& path, TKivoStatSettings& settings) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  const std::vector<std::string> lines = SplitLines(content.str());
  if (lines.size() != 3) return false;
  settings = {lines[0], lines[1], lines[2]};
  return true;
}

TKivoStatSettings PromptSettings(std::istream& in, std::ostream& out) {
  TKivoStatSettings settings;
  out << "\nPlease enter KIVOSTAT settings:-\n\n";
  const auto ask = [&](const char* prompt, std::string& answer) {
    out << prompt << std::flush;
    std::getline(in, answer);
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  };
  ask("Server Domain : ", settings.ServerDomain);
  ask("Port : ", settings.Port);
  ask("Password : ", settings.Password);
  return settings;
}

bool SaveSettings(const std::string& path, const TKivoStatSettings& settings) {
  // Written beside the old file and renamed over it, so that a failed write
  // never leaves a half-written settings file.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << settings.ServerDomain << '\n' << settings.Port << '\n' << settings.Password << '\n';
    file.flush();
    if (!file) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int32_t ParsePort(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  int32_t port = -1;
  if (first != std::string::npos) {
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    const auto [stop, error] = std::from_chars(begin, end, port);
    if (error != std::errc() || stop != end) port = -1;
  }
  if (port < 1 || port > 65535) {
    throw EKivoStatPortError("The port \"" + text + "\" in " + KivoStatSettingsFile +
                             " is not a number from 1 to 65535");
  }
  return port;
}
