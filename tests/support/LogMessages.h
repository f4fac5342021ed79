#pragma once
#include <string>
#include <vector>

// The messages of xlog.txt's lines, in order, without the padding and the
// time the log puts after each.
inline std::vector<std::string> LogMessagesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (auto line : lines) {
    const auto timeAt = line.rfind("    ");
    if (timeAt != std::string::npos) line.resize(timeAt);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    messages.push_back(line);
  }
  return messages;
}
