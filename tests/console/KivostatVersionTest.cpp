/*
 * Runs the kivostat binary with --version in a fresh temporary directory and no terminal. It
 * checks that the program prints only a name-and-version line, exits with status 0 and creates no
 * kivostat.conf.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

namespace {

// Runs kivostat in an empty directory without a terminal.
std::string RunInEmptyDirectory(const std::string& dir, const std::string& arguments, int& status) {
  // stdin comes from /dev/null, so any prompt finds no input, and stderr is merged into the
  // captured text. dir is pasted in unquoted, so it must hold no shell metacharacters.
  const std::string command =
      "cd " + dir + " && " KIVOSTAT_BINARY " " + arguments + " </dev/null 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[256];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, got);
  // release() stops the unique_ptr from calling pclose a second time; pclose returns the child's
  // wait status.
  status = ::pclose(pipe.release());
  return out;
}

TEST(KivostatVersion, VersionIsPrintedWithoutPromptingOrWritingTheSettings) {
  char pattern[] = "/tmp/kivostat-version-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  int status = -1;
  const std::string out = RunInEmptyDirectory(dir, "--version", status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("kivostat [0-9]+\\.[0-9]+\n"))) << out;
  EXPECT_FALSE(std::filesystem::exists(dir + "/kivostat.conf"));
  std::filesystem::remove_all(dir);
}

}  // namespace
