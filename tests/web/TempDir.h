#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

// A directory of the test's own under /tmp, removed with everything in it.
class TTempDir {
 public:
  TTempDir() {
    char pattern[] = "/tmp/kivox-history-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TTempDir() { std::filesystem::remove_all(path_); }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
