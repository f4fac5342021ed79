#pragma once
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// The console's settings file: server, port and password on three lines.
struct TKivoStatSettings {
  std::string ServerDomain;
  std::string Port;
  std::string Password;
};

// Raised for a port line that is not a decimal number.
class EKivoStatPortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr const char* KivoStatSettingsFile = "kivostat.conf";

// Any thread (pure). Splits text into lines ending in LF, CR or CR LF; a
// last line without an ending still counts, an empty text has no lines.
std::vector<std::string> SplitLines(const std::string& text);
// Any thread. Answers false unless the file holds exactly three lines; an
// unreadable file counts as empty.
bool LoadSettings(const std::string& path, TKivoStatSettings& settings);
// Called with false before the password is read and with true after it, to
// keep the password off the screen.
using TEchoSwitch = std::function<void(bool echo)>;
// Any thread. Asks for the three values on out, reading the answers from in,
// and asks again for an empty answer or a port that is not a port number.
// Answers nothing when the input ends before three valid answers came. With
// an echo switch, the password is read unseen and a line end follows it.
std::optional<TKivoStatSettings> PromptSettings(std::istream& in, std::ostream& out,
                                                const TEchoSwitch& echo = {});
// Any thread. Replaces the file's content with the three values, in a file
// only its owner can read (it holds the password); answers false when it
// cannot be written.
bool SaveSettings(const std::string& path, const TKivoStatSettings& settings);
// Any thread (pure). The port line as a number; EKivoStatPortError if it is
// not a decimal number in the range of a TCP port.
int32_t ParsePort(const std::string& text);
