#pragma once
#include <string>
#include <vector>

#include "daemon/KivoxConfFile.h"
#include "server/KivoxSettings.h"

// The optional "Name=value" lines after the seventh line of "kivoxd.conf":
// read by name, "#" lines and empty lines skipped, a later line winning.

// Raised for an unknown name or a bad value; what() names the line, e.g.
// "kivoxd.conf line 9: unknown setting 'Htp'". Unlike a damaged seven-line
// head this never leads to the interactive setup, which would write the
// optional lines away; catch it before its base.
class EKivoxOptionError : public EKivoxSettingsError {
 public:
  using EKivoxSettingsError::EKivoxSettingsError;
};

// Any thread. Reads lines[first..] into plane and guard (defaults for names
// not given).
void ParseOptionalSettings(const std::vector<std::string>& lines, size_t first,
                           TKivoxPlaneSettings& plane, TKivoxGuardSettings& guard);
// Any thread. The same into settings.Plane, settings.Guard and
// settings.Directory (nullopt when no Directory line is given).
void ParseOptionalSettings(const std::vector<std::string>& lines, size_t first,
                           TKivoxServerSettings& settings);
void ParseOptionalSettings(const std::vector<std::string>& lines, size_t first,
                           TKivoxPlaneSettings& plane);

// Any thread. "127.0.0.1:10081", "[::1]:8080", "0.0.0.0:80" or "off"; false
// for anything else (a port outside 1..65535, a host that is no address).
bool ParseHttpSetting(const std::string& value, TKivoxPlaneSettings& plane);

// Any thread. "off" or nats:// URLs separated by commas; false for anything
// else. Only Enabled and Urls change.
bool ParseLinkSetting(const std::string& value, TKivoxLinkSettings& link);

// Any thread. "off", "host" or "host:port" (port 1..65535; the host a name
// or address without blanks or control characters); false for anything else.
bool ParseDirectorySetting(const std::string& value, TKivoxDirectoryAddress& directory);
