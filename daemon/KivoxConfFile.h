#pragma once
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/KivoxSettings.h"

// "kivoxd.conf": seven "key=value" lines read by position, and the
// interactive setup that writes them. Used before the fork and on restart.

// Raised when the settings cannot be loaded or created; what() is the text
// shown after "Failed loading settings : " or "Failed to create .conf file ".
class EKivoxSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when the file exists but cannot be read: a start error, never a
// reason to run the setup over it. Catch it before its base.
class EKivoxSettingsUnreadable : public EKivoxSettingsError {
 public:
  using EKivoxSettingsError::EKivoxSettingsError;
};

// Main thread. Reads the file into the record and prints the summary lines (never the
// password, nor any value of a line named Password). Raises "No .conf file"
// for a missing file, EKivoxSettingsUnreadable for one that cannot be read,
// or, after "kivoxd.conf line N: ", "List index out of bounds (%d)" or
// "'%s' is not a valid integer value"; lines printed before the error stay.
// A leading UTF-8 byte-order mark is skipped.
// The optional lines after the seventh go to settings.Plane; a bad one
// raises EKivoxOptionError (daemon/KivoxConfOptions.h).
void LoadSettings(const std::string& fileName, TKivoxServerSettings& settings, std::ostream& out);
void LoadSettings(const std::string& fileName, TKivoxServerSettings& settings);  // std::cout

// Main thread. Asks for every setting on in/out and writes the file: the seven
// lines, then the lines of the old file after the seventh as they were (and
// any valid optional line found among its first seven). A replaced file keeps
// its mode and owner, a new one is 0600. The password is not echoed when in
// is a terminal. Raises "Not a valid setting" and leaves the file untouched
// unless all seven answers are good.
void CreateSettings(const std::string& fileName, TKivoxServerSettings& settings, std::istream& in,
                    std::ostream& out);
void CreateSettings(const std::string& fileName, TKivoxServerSettings& settings);  // std::cin/cout

// Any thread. The integer rule of the settings file: an optional sign and decimal
// digits, nothing else, within int32.
std::optional<int32_t> ParseSettingInteger(const std::string& text);

// Any thread. A text split at LF, CR LF or a lone CR; a final line break ends the last
// line rather than starting an empty one.
std::vector<std::string> SplitSettingLines(const std::string& text);
