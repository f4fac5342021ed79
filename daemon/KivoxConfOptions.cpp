#include "daemon/KivoxConfOptions.h"

#include <arpa/inet.h>

#include "daemon/KivoxConfFile.h"

namespace {

constexpr int32_t MaxHistoryDays = 36500;

bool IsNumericAddress(const std::string& host, int family) {
  unsigned char buffer[16];
  return ::inet_pton(family, host.c_str(), buffer) == 1;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool ParseHttpSetting(const std::string& value, TKivoxPlaneSettings& plane) {
  if (value == "off") {
    plane.HttpEnabled = false;
    return true;
  }
  const auto colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = value.substr(0, colon);
  const auto port = ParseSettingInteger(value.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return false;
  // A literal IPv6 address carries brackets so that its colons stay apart
  // from the port's.
  bool valid;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    valid = IsNumericAddress(host, AF_INET6);
  } else {
    valid = IsNumericAddress(host, AF_INET);
  }
  if (!valid) return false;
  plane.HttpEnabled = true;
  plane.HttpHost = host;
  plane.HttpPort = *port;
  return true;
}

void ParseOptionalSettings(const std::vector<std::string>& lines, size_t first,
                           TKivoxPlaneSettings& plane) {
  TKivoxPlaneSettings read;
  for (size_t i = first; i < lines.size(); ++i) {
    const std::string line = Trimmed(lines[i]);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "kivoxd.conf line " + std::to_string(i + 1) + ": ";
    const auto equals = line.find('=');
    if (equals == std::string::npos)
      throw EKivoxOptionError(where + "'" + line + "' is not Name=value");
    const std::string name = Trimmed(line.substr(0, equals));
    const std::string value = Trimmed(line.substr(equals + 1));
    if (name == "Http") {
      if (!ParseHttpSetting(value, read))
        throw EKivoxOptionError(where + "Http '" + value +
                                "' is not off or address:port (127.0.0.1:10080, [::1]:10080)");
    } else if (name == "HistoryDays") {
      const auto days = ParseSettingInteger(value);
      if (!days || *days < 1 || *days > MaxHistoryDays)
        throw EKivoxOptionError(where + "HistoryDays '" + value + "' is not a number of days from 1 to " +
                                std::to_string(MaxHistoryDays));
      read.HistoryDays = *days;
    } else {
      throw EKivoxOptionError(where + "unknown setting '" + name + "'");
    }
  }
  plane = read;
}
