/*
 * Parses the optional Name=value lines that follow the seventh line of the settings file into
 * plane, guard, directory and link settings. ParseOptionalSettings walks the lines from first,
 * trims each one, skips empty and '#' lines, splits at the first '=' and dispatches on the exact,
 * case-sensitive name to a validator: ParseHttpSetting, ParseDirectorySetting, ParseLinkSetting,
 * or a local check for room names, bus URLs and subjects. Values collect in local records and
 * reach the caller only after every line has passed. A repeated name overwrites the value from its
 * earlier line.
 */
#include "daemon/KivoxConfOptions.h"

#include <arpa/inet.h>
#include <strings.h>


#include "daemon/KivoxConfFile.h"
#include "server/KivoxCallsignRules.h"
#include "server/KivoxLinkWire.h"
#include "server/KivoxPattern.h"

namespace {

// Shared by HistoryDays and AuditDays.
constexpr int32_t MaxHistoryDays = 36500;
constexpr int32_t MaxAdminFailures = 1000;
constexpr int32_t MaxLockoutMinutes = 10080;  // a week
constexpr int32_t MaxTalkTimeout = 86400;
constexpr int32_t MaxPasswordChecksPerSecond = 100000;
constexpr size_t MaxRoomName = 10;  // as for the lines of xroomlist.txt

// Why the name cannot be the parrot room, or empty. Clients show room names
// in a list and type them back, so a name is short, printable and visible;
// ADMIN is the administrators' own room.
std::string RoomNameError(const std::string& name) {
  // The checks run in order: empty, then length, then characters, then a leading '#'. So "#lobby"
  // passes the character check and fails on the '#'. Space, control bytes and bytes of 0x80 or
  // more fail the range test whether char is signed or not.
  if (name.empty()) return "is empty";
  if (name.size() > MaxRoomName)
    return "is longer than " + std::to_string(MaxRoomName) + " characters";
  for (const char c : name) {
    if (c < '!' || c > '~') return "holds a character other than a visible ASCII one";
  }
  if (name[0] == '#') return "starts with #";
  // Only ASCII letters are raised, so "admin" and "Admin" are both refused.
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "ADMIN") return "is the administrators' room";
  return {};
}

// A whole number from low to high, or the error naming the line and the setting.
int32_t BoundedInteger(const std::string& where, const std::string& name, const std::string& value,
                       int32_t low, int32_t high, const std::string& unit) {
  // The bounds are inclusive. A text that is not an integer, or lies outside int32, fails the same
  // way as a number out of range.
  const auto number = ParseSettingInteger(value);
  if (!number || *number < low || *number > high)
    throw EKivoxOptionError(where + name + " '" + value + "' is not a number of " + unit +
                            " from " + std::to_string(low) + " to " + std::to_string(high));
  return *number;
}

bool IsNumericAddress(const std::string& host, int family) {
  // Sixteen bytes hold an in6_addr, the larger of the two families. inet_pton returns 1 only for a
  // numeric literal, so host names fail.
  unsigned char buffer[16];
  return ::inet_pton(family, host.c_str(), buffer) == 1;
}

// Only spaces and tabs are trimmed. An all-blank text gives an empty string.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// One bus node as the bus library takes it: nats://host:port (or without
// the port). Credentials have a setting of their own, so that no URL in a
// log line or on the plane carries them.
bool ValidBusUrl(const std::string& url) {
  const std::string scheme = "nats://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  if (rest.empty()) return false;
  for (const unsigned char c : rest)
    if (c <= ' ' || c == 0x7f || c == '@' || c == '/' || c == ',') return false;
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const auto port = ParseSettingInteger(rest.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) return false;
    rest = rest.substr(0, colon);
  }
  return !rest.empty();
}

// Tokens of letters, digits, "_" and "-" between dots: a subject with no
// wildcard, so that it names exactly one network's traffic.
bool ValidBusSubject(const std::string& subject) {
  // At most 64 characters, with no dot at either end. The loop also refuses "..". For example,
  // "kivox.net-1" passes, while "kivox.*" fails on '*'.
  if (subject.empty() || subject.size() > 64 || subject.front() == '.' || subject.back() == '.')
    return false;
  char previous = 0;
  for (const char c : subject) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
    if (!fits || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

bool ParseLinkSetting(const std::string& value, TKivoxLinkSettings& link) {
  // "off" empties Urls and leaves the other link fields as they are.
  if (value == "off") {
    link.Enabled = false;
    link.Urls.clear();
    return true;
  }
  std::vector<std::string> urls;
  size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    const std::string url = Trimmed(value.substr(start, comma - start));
    if (!ValidBusUrl(url)) return false;
    urls.push_back(url);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  link.Enabled = true;
  link.Urls = urls;
  return true;
}

bool ParseHttpSetting(const std::string& value, TKivoxPlaneSettings& plane) {
  if (value == "off") {
    plane.HttpEnabled = false;
    return true;
  }
  // The last colon starts the port, so an IPv6 host needs brackets. For "[::1]:10081" the host
  // "::1" is checked as AF_INET6. An unbracketed host is checked as IPv4, so names are refused.
  const auto colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = value.substr(0, colon);
  const auto port = ParseSettingInteger(value.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return false;
  // A literal IPv6 address carries brackets so that its colons stay apart
  // from the port's.
  bool valid;
  // A size above 2 requires at least one character between the brackets.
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

bool ParseDirectorySetting(const std::string& value, TKivoxDirectoryAddress& directory) {
  // The address is reset to its defaults before Enabled is cleared, so no host from an earlier
  // value survives.
  if (value == "off") {
    directory = TKivoxDirectoryAddress{};
    directory.Enabled = false;
    return true;
  }
  TKivoxDirectoryAddress read;
  std::string host = value;
  // A colon after the last "]" (or in a name without brackets) starts the port.
  const auto colon = value.rfind(':');
  const auto bracket = value.rfind(']');
  const bool bracketed = !value.empty() && value.front() == '[';
  // A bracketed value takes a port only from a colon after ']'. An unbracketed value takes one
  // only when it holds exactly one colon. "dir.example:26000" gets port 26000. "2001:db8::1" gets
  // no port and then fails the loop's ':' test.
  if (colon != std::string::npos && (bracketed ? bracket != std::string::npos && colon > bracket
                                                : value.find(':') == colon)) {
    const auto port = ParseSettingInteger(value.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) return false;
    read.Port = *port;
    host = value.substr(0, colon);
  }
  if (bracketed) {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    if (!IsNumericAddress(host, AF_INET6)) return false;
  }
  // Catches values such as ":80" or "[]:80".
  if (host.empty()) return false;
  for (const unsigned char c : host)
    if (c <= ' ' || c == 0x7f || (!bracketed && c == ':')) return false;
  read.Host = host;
  // directory is written only on success; without a port, read.Port keeps its default.
  directory = read;
  return true;
}

void ParseOptionalSettings(const std::vector<std::string>& lines, size_t first,
                           TKivoxPlaneSettings& plane) {
  // The guard settings are parsed and checked, then dropped.
  TKivoxGuardSettings ignored;
  ParseOptionalSettings(lines, first, plane, ignored);
}

void ParseOptionalSettings(const std::vector<std::string>& lines, size_t first,
                           TKivoxPlaneSettings& plane, TKivoxGuardSettings& guard) {
  // A full parse into a scratch record; its Directory and Link parts are dropped.
  TKivoxServerSettings settings;
  ParseOptionalSettings(lines, first, settings);
  plane = settings.Plane;
  guard = settings.Guard;
}

void ParseOptionalSettings(const std::vector<std::string>& lines, size_t first,
                           TKivoxServerSettings& settings) {
  // These start at their defaults. A throw from any line leaves settings unchanged.
  TKivoxPlaneSettings read;
  TKivoxGuardSettings readGuard;
  std::optional<TKivoxDirectoryAddress> readDirectory;
  TKivoxLinkSettings readLink;
  for (size_t i = first; i < lines.size(); ++i) {
    const std::string line = Trimmed(lines[i]);
    if (line.empty() || line[0] == '#') continue;
    // i is 0-based in lines, so i + 1 is the 1-based line number of the file.
    const std::string where = "kivoxd.conf line " + std::to_string(i + 1) + ": ";
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      // A password typed without its "=" is still a password.
      const bool secret = strncasecmp(line.c_str(), "Password", 8) == 0 ||
                          strncasecmp(line.c_str(), "LinkToken", 9) == 0;
      throw EKivoxOptionError(where + "'" + (secret ? "\u2026" : line) + "' is not Name=value");
    }
    const std::string name = Trimmed(line.substr(0, equals));
    const std::string value = Trimmed(line.substr(equals + 1));
    if (name == "Http") {
      if (!ParseHttpSetting(value, read))
        throw EKivoxOptionError(where + "Http '" + value +
                                "' is not off or address:port (127.0.0.1:10081, [::1]:10081)");
      // HttpSet records that an Http line was given, "off" included.
      read.HttpSet = true;
    } else if (name == "HistoryDays") {
      read.HistoryDays = BoundedInteger(where, name, value, 1, MaxHistoryDays, "days");
    } else if (name == "AuditDays") {
      read.AuditDays = BoundedInteger(where, name, value, 1, MaxHistoryDays, "days");
    } else if (name == "AdminFailures") {
      readGuard.AdminFailures = BoundedInteger(where, name, value, 1, MaxAdminFailures, "passwords");
    } else if (name == "AdminLockoutMinutes") {
      readGuard.AdminLockoutMinutes =
          BoundedInteger(where, name, value, 1, MaxLockoutMinutes, "minutes");
    } else if (name == "PasswordChecksPerSecond") {
      readGuard.PasswordChecksPerSecond =
          BoundedInteger(where, name, value, 1, MaxPasswordChecksPerSecond, "checks");
    } else if (name == "TalkTimeout") {
      // Unlike the other limits, TalkTimeout accepts 0.
      readGuard.TalkTimeout = BoundedInteger(where, name, value, 0, MaxTalkTimeout, "seconds");
    } else if (name == "AllowCallsigns" || name == "DenyCallsigns") {
      if (const std::string why = CallsignRuleError(value); !why.empty())
        throw EKivoxOptionError(where + name + " '" + value + "' is no regular expression: " + why);
      (name == "AllowCallsigns" ? readGuard.AllowCallsigns : readGuard.DenyCallsigns) = value;
    } else if (name == "ParrotRoom") {
      if (const std::string why = RoomNameError(value); !why.empty())
        throw EKivoxOptionError(where + "ParrotRoom '" + value + "' " + why);
      readGuard.ParrotRoom = value;
    } else if (name == "Directory") {
      TKivoxDirectoryAddress directory;
      if (!ParseDirectorySetting(value, directory))
        throw EKivoxOptionError(where + "Directory '" + value +
                                "' is not off, host or host:port (port 1 to 65535)");
      // This stays nullopt unless a Directory line is seen. "off" gives a disabled address, not
      // nullopt.
      readDirectory = directory;
    } else if (name == "Link") {
      // Link sets only Enabled and Urls. LinkName, LinkRooms, LinkSubject and LinkToken fill
      // readLink from their own lines in any order.
      if (!ParseLinkSetting(value, readLink))
        throw EKivoxOptionError(where + "Link '" + value +
                                "' is not off or nats://host:port, several separated by commas");
    } else if (name == "LinkName") {
      if (!ValidLinkName(value))
        throw EKivoxOptionError(where + "LinkName '" + value +
                                "' is not 1 to 32 letters, digits, '.' and '-'");
      readLink.Name = value;
    } else if (name == "LinkRooms") {
      if (const std::string why = PatternError(value); !why.empty())
        throw EKivoxOptionError(where + "LinkRooms '" + value + "' is no regular expression: " + why);
      readLink.Rooms = value;
    } else if (name == "LinkSubject") {
      if (!ValidBusSubject(value))
        throw EKivoxOptionError(where + "LinkSubject '" + value +
                                "' is not words of letters, digits, '_' and '-' between dots");
      readLink.Subject = value;
    } else if (name == "LinkToken") {
      bool visible = !value.empty();
      // Bytes above 0x7f pass, because c is unsigned char.
      for (const unsigned char c : value)
        if (c <= ' ' || c == 0x7f) visible = false;
      // The token is a secret like the password: never repeated.
      if (!visible)
        throw EKivoxOptionError(where + "LinkToken '\u2026' is empty or holds blanks or control characters");
      readLink.Token = value;
    } else {
      // An unknown name stops the load, so a mistyped name is reported rather than ignored.
      throw EKivoxOptionError(where + "unknown setting '" + name + "'");
    }
  }
  // Every line has passed, so the whole result is committed at once.
  settings.Plane = read;
  settings.Guard = readGuard;
  settings.Directory = readDirectory;
  settings.Link = readLink;
}
