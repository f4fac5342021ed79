// Loads arbitrary bytes as "kivoxd.conf". The loader may refuse the file
// with its settings error; anything else escaping, or a crash, is a fault.
// The integer rule is checked against its own round trip on the side.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/KivoxConfFile.h"
#include "tests/fuzz/FuzzDir.h"

namespace {

void CheckIntegerRule(const std::string& text) {
  const auto value = ParseSettingInteger(text);
  if (!value) return;
  const auto again = ParseSettingInteger(std::to_string(*value));
  if (!again || *again != *value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream("kivoxd.conf", std::ios::binary | std::ios::trunc) << text;
  TKivoxServerSettings settings;
  std::ostringstream out;
  try {
    LoadSettings("kivoxd.conf", settings, out);
  } catch (const EKivoxSettingsError&) {
  }
  for (const std::string& line : SplitSettingLines(text)) {
    if (line.find('\n') != std::string::npos) std::abort();
    const auto equals = line.find('=');
    CheckIntegerRule(equals == std::string::npos ? line : line.substr(equals + 1));
  }
  return 0;
}
