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

// Main thread. Reads the file into the record and prints the summary lines (never the
// password). Raises "No .conf file", "List index out of bounds (%d)" or
// "'%s' is not a valid integer value"; lines printed before the error stay.
// The optional lines after the seventh go to settings.Plane; a bad one
// raises EKivoxOptionError (daemon/KivoxConfOptions.h).
void LoadSettings(const std::string& fileName, TKivoxServerSettings& settings, std::ostream& out);
void LoadSettings(const std::string& fileName, TKivoxServerSettings& settings);  // std::cout

// Main thread. Asks for every setting on in/out and writes the file. Raises "Not a valid
// setting" and leaves the file untouched unless all seven answers are good.
void CreateSettings(const std::string& fileName, TKivoxServerSettings& settings, std::istream& in,
                    std::ostream& out);
void CreateSettings(const std::string& fileName, TKivoxServerSettings& settings);  // std::cin/cout

// Any thread. The integer rule of the settings file: an optional sign and decimal
// digits, nothing else, within int32.
std::optional<int32_t> ParseSettingInteger(const std::string& text);

// Any thread. A text split at LF, CR LF or a lone CR; a final line break ends the last
// line rather than starting an empty one.
std::vector<std::string> SplitSettingLines(const std::string& text);
