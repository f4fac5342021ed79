#pragma once
// Reads a server process's CPU time, peak RSS and thread count from /proc,
// so that the load generator reports what the run cost the server without
// the server's help.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {

struct ServerStats {
  double cpuSeconds = 0;
  long hwmKiB = 0;
  long threads = 0;
};

class ServerProbe {
 public:
  explicit ServerProbe(int pid) : pid_(pid) {}

  // Load generator thread only. Keeps the highest thread count seen.
  void Sample() {
    if (pid_ <= 0) return;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) stats_.hwmKiB = std::atol(line.c_str() + 6);
      if (line.rfind("Threads:", 0) == 0)
        stats_.threads = std::max(stats_.threads, std::atol(line.c_str() + 8));
    }
    std::ifstream statFile("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    stats_.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Load generator thread only.
  const ServerStats& Stats() const { return stats_; }

 private:
  int pid_;
  ServerStats stats_;
};

}  // namespace bench
