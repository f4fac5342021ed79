#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

// A temporary working directory for one fuzzing process, removed at exit.
// The targets use files without a path, as the programs do.
class FuzzDir {
 public:
  FuzzDir() {
    char pattern[] = "/tmp/kivox-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~FuzzDir() {
    std::error_code ignored;
    std::filesystem::current_path("/", ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  FuzzDir(const FuzzDir&) = delete;
  FuzzDir& operator=(const FuzzDir&) = delete;

 private:
  std::string path_;
};
