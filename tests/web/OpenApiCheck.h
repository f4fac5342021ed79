#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

// The plane's answers checked against its OpenAPI document by
// tests/web/openapi_validate.py (Debian's python3-jsonschema), and the shell
// runs the outside checkers need. Test thread only.

// What a shell command printed, standard error included, and its exit code
// (-1 when it did not exit).
struct TRun {
  int ExitCode = -1;
  std::string Output;
};

inline TRun RunShell(const std::string& command) {
  TRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.Output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  return run;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Debian's interpreter, where python3-jsonschema is installed.
inline std::string Python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

inline const std::string SourceDir = KIVOX_SOURCE_DIR;

// The answers and events a test collected, checked by
// tests/web/openapi_validate.py against the document the plane served.
inline TRun ValidateAgainst(const std::string& document, const nlohmann::json& collected,
                            const std::filesystem::path& dir) {
  const std::filesystem::path documentFile = dir / "served-openapi.json";
  const std::filesystem::path answersFile = dir / "answers.json";
  std::ofstream(documentFile) << document;
  std::ofstream(answersFile) << collected.dump(2);
  return RunShell(Python() + " " + SourceDir + "/tests/web/openapi_validate.py " +
                  documentFile.string() + " " + answersFile.string());
}

// The event lines of a stream's text, as {"event", "data"} pairs.
inline nlohmann::json EventsOf(const std::string& stream) {
  nlohmann::json events = nlohmann::json::array();
  std::istringstream in(stream);
  std::string event;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("event: ", 0) == 0) event = line.substr(7);
    if (line.rfind("data: ", 0) == 0) events.push_back({{"event", event}, {"data", line.substr(6)}});
  }
  return events;
}

