// A bounded soak of the real kivoxd: a few hundred clients churn (connect,
// join, talk, move, leave, reconnect) for a given time beside an admin, a
// fake directory server, live event streams and a metrics scrape a second.
// At the end every audio packet sent to a watched room must have reached its
// listener, the daemon's threads and descriptors must be back at their
// start, and "xlog.txt" must not have shown an unexpected error. RSS is
// sampled every --sample seconds; after the warm-up (the first fifth of the
// run, at least a minute) it must stay flat: no sample, and the RSS once the
// load has stopped, more than --rss-slack kB above the sample that ends the
// warm-up. Exit status 0 when all of that holds.
//
//   kivox_soak --binary build/kivoxd [--seconds 600] [--clients 300]
//              [--streams 20] [--sample 30] [--rss-slack 1024]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "net/SocketHandle.h"
#include "protocol/MessageTypes.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestClient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Workers = 10;
constexpr int PacketsPerTalk = 3;

struct Options {
  std::string Binary = "build/kivoxd";
  int Seconds = 600;
  int Clients = 300;
  int Streams = 20;
  int SampleSeconds = 30;
  long RssSlackKb = 1024;
};

struct Totals {
  std::atomic<long> Sent{0};
  std::atomic<long> Delivered{0};
  std::atomic<long> Connects{0};
  std::atomic<long> Moves{0};
  std::atomic<long> Leaves{0};
  std::atomic<long> Failures{0};  // a step of the protocol that went wrong
  std::atomic<long> AdminLists{0};
  std::atomic<long> DirectoryBytes{0};
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--binary") options.Binary = argv[i + 1];
    if (name == "--seconds") options.Seconds = std::atoi(argv[i + 1]);
    if (name == "--clients") options.Clients = std::atoi(argv[i + 1]);
    if (name == "--streams") options.Streams = std::atoi(argv[i + 1]);
    if (name == "--sample") options.SampleSeconds = std::max(1, std::atoi(argv[i + 1]));
    if (name == "--rss-slack") options.RssSlackKb = std::atol(argv[i + 1]);
  }
  options.Binary = std::filesystem::absolute(options.Binary).string();
  return options;
}

long ProcField(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long FdCount(pid_t pid) {
  long count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

struct Usage {
  long Threads, Fds, RssKb;
};

Usage UsageOf(pid_t pid) { return {ProcField(pid, "Threads"), FdCount(pid), ProcField(pid, "VmRSS")}; }

// Accepts the daemon's directory connections and swallows what it sends.
class FakeDirectory {
 public:
  explicit FakeDirectory(Totals& totals) : totals_(totals) {
    listening_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listening_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_.Get(), 4) != 0 ||
        ::getsockname(listening_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("fake directory cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token token) { Run(token); });
  }
  uint16_t Port() const { return port_; }

 private:
  void Run(std::stop_token token) {
    std::vector<TSocketHandle> peers;
    char sink[4096];
    while (!token.stop_requested()) {
      std::vector<pollfd> waits{{listening_.Get(), POLLIN, 0}};
      for (auto& peer : peers) waits.push_back({peer.Get(), POLLIN, 0});
      if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
      for (size_t i = waits.size(); i-- > 1;) {
        if (!waits[i].revents) continue;
        const ssize_t got = ::recv(waits[i].fd, sink, sizeof sink, 0);
        if (got > 0) totals_.DirectoryBytes += got;
        if (got <= 0) peers.erase(peers.begin() + static_cast<long>(i - 1));
      }
      if (waits[0].revents & POLLIN) peers.emplace_back(::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  Totals& totals_;
  TSocketHandle listening_;
  uint16_t port_ = 0;
  std::jthread thread_;
};

// One worker owns a listener in its own watched room and a share of the
// churning clients, so that its talks never meet another's and each packet
// it sends there can be accounted for exactly.
class Worker {
 public:
  Worker(int index, int clients, uint16_t port, Totals& totals)
      : index_(index), port_(port), totals_(totals), random_(static_cast<unsigned>(index) * 7919u),
        clients_(static_cast<size_t>(clients)) {}

  void Run(Clock::time_point end) {
    if (!Admit(listener_, "LSN" + std::to_string(index_), Watched())) {
      ++totals_.Failures;
      return;
    }
    for (size_t next = 0; Clock::now() < end; next = (next + 1) % clients_.size()) {
      Step(clients_[next], next);
      Drain();
    }
    for (auto& client : clients_) client.Close();
    listener_.Close();
  }

 private:
  struct Churner {
    TestClient Client;
    bool InWatched = false;
    std::string Callsign;
    int Generation = 0;
    void Close() { Client.Close(); }
  };

  std::string Watched() const { return "W" + std::to_string(index_); }

  bool Admit(TestClient& client, const std::string& callsign, const std::string& room) {
    if (!client.Connect(port_)) return false;
    client.SetAutoAnswerPings(true);
    ++totals_.Connects;
    return client.SendVersion(120) && client.NextOfType(MT_VERSION) &&
           client.SendLogin(120, 100000 + index_ * 1000 + static_cast<int>(random_() % 1000)) &&
           client.NextOfType(MT_ROOMNAMES) && Join(client, callsign, room);
  }

  // The old room's churn may still be on its way ahead of the new room's
  // list, so the clear that starts it is looked for among many messages, and
  // on a loaded machine for a while. Why a join failed is told apart.
  bool Join(TestClient& client, const std::string& callsign, const std::string& room) {
    if (!client.SendJoin(callsign, room, "QTH", "")) return Said("join not sent");
    for (int i = 0; i < 1000; ++i) {
      auto message = client.NextOfType(MT_MEMBERS, 15000);
      if (!message) return Said(client.Connected() ? "no member list within 15 s" : "connection closed");
      if (message->Members.size() == 1 && message->Members[0].Action == maClear)
        return client.NextOfType(MT_MEMBERS, 15000).has_value() || Said("no list after the clear");
    }
    return Said("no clear among 1000 member messages");
  }

  bool Said(const std::string& why) {
    Note("join failed: " + why);
    return false;
  }

  void Step(Churner& churner, size_t slot) {
    if (!churner.Client.Connected()) {
      // A new call sign per connection: the old session may still hold its
      // entry for a moment after the close, and would refuse the same one.
      churner.Callsign = "S" + std::to_string(index_) + "X" + std::to_string(slot) + "G" +
                         std::to_string(++churner.Generation % 100);
    }
    const std::string& callsign = churner.Callsign;
    if (!churner.Client.Connected()) {
      churner.InWatched = Admit(churner.Client, callsign, Watched());
      if (!churner.InWatched) Fail(churner, "admission of " + callsign);
      return;
    }
    switch (random_() % 4) {
      case 0:
        if (churner.InWatched) Talk(churner);
        break;
      case 1: {
        const bool toWatched = !churner.InWatched;
        const std::string room = toWatched ? Watched() : "MIX" + std::to_string(random_() % 5);
        if (!Join(churner.Client, callsign, room)) return Fail(churner, callsign + " moving to " + room);
        churner.InWatched = toWatched;
        ++totals_.Moves;
        break;
      }
      case 2:
        churner.Close();
        ++totals_.Leaves;
        break;
      default:
        break;
    }
  }

  void Talk(Churner& churner) {
    for (int i = 0; i < PacketsPerTalk; ++i) {
      const auto payload = TestClient::AudioPayload(static_cast<uint8_t>(random_()));
      if (!churner.Client.SendAudio(payload)) return Fail(churner, "audio send");
      ++totals_.Sent;
      auto heard = listener_.NextOfType(MT_AUDIO, 10000);
      if (heard && heard->Audio == payload) {
        ++totals_.Delivered;
      } else {
        Note(heard ? "a wrong packet reached " + Watched() : "a packet was lost in " + Watched());
      }
    }
    // The next talker's audio travels on another connection and could
    // overtake this end; the listener's courtesy byte shows the floor free.
    churner.Client.SendByte(MT_ENDTX);
    if (!listener_.NextOfType(MT_COURTESY, 10000)) Note("no courtesy byte in " + Watched());
  }

  void Fail(Churner& churner, const std::string& what) {
    ++totals_.Failures;
    Note("failed: " + what);
    churner.Close();
  }

  // The first few faults are shown as they happen, to tell them apart.
  void Note(const std::string& text) {
    static std::atomic<int> shown{0};
    if (shown++ < 10) std::cerr << text << std::endl;
  }

  // Reads what every client was sent (and answers its pings), so that none
  // is dropped for not reading or for staying silent past the read time-out.
  void Drain() {
    while (listener_.Next(0)) {
    }
    for (auto& churner : clients_) {
      if (!churner.Client.Connected()) continue;
      while (churner.Client.Next(0)) {
      }
    }
  }

  int index_;
  uint16_t port_;
  Totals& totals_;
  std::mt19937 random_;
  TestClient listener_;
  std::vector<Churner> clients_;
};

// Counts lines of "xlog.txt" that show a fault of the server rather than of
// a client; the log is emptied every 500 lines, so it is read as it grows.
class LogWatch {
 public:
  explicit LogWatch(std::string path) : path_(std::move(path)) {}
  void Poll() {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() < seen_) seen_ = 0;
    for (size_t i = seen_; i < lines.size(); ++i) {
      for (const char* bad : {"EXCEPTION", "Listen exception", "Unknown exception", "Exception in",
                              "Server start failed", "Exception raised building"}) {
        if (lines[i].find(bad) != std::string::npos) {
          ++unexpected_;
          if (examples_.size() < 5) examples_.push_back(lines[i]);
        }
      }
    }
    seen_ = lines.size();
  }
  long Unexpected() const { return unexpected_; }
  const std::vector<std::string>& Examples() const { return examples_; }

 private:
  std::string path_;
  size_t seen_ = 0;
  long unexpected_ = 0;
  std::vector<std::string> examples_;
};

// The plane's readers: live event streams that read everything and a
// scraper of /metrics once a second.
class PlaneLoad {
 public:
  PlaneLoad(uint16_t port, int streams) {
    for (int i = 0; i < streams; ++i) {
      auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
      client->set_read_timeout(60, 0);
      httplib::Client* raw = client.get();
      clients_.push_back(std::move(client));
      threads_.emplace_back([this, raw](std::stop_token token) {
        while (!token.stop_requested()) {
          raw->Get("/api/v1/events", [&](const char*, size_t size) {
            eventBytes_ += static_cast<long>(size);
            return !token.stop_requested();
          });
          if (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      });
    }
    threads_.emplace_back([this, port](std::stop_token token) {
      httplib::Client scraper("127.0.0.1", port);
      while (!token.stop_requested()) {
        if (auto result = scraper.Get("/metrics"); result && result->status == 200) ++scrapes_;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
  }
  ~PlaneLoad() { Stop(); }
  void Stop() {
    for (auto& thread : threads_) thread.request_stop();
    for (auto& client : clients_) client->stop();
    threads_.clear();
  }
  long Scrapes() const { return scrapes_; }
  long EventBytes() const { return eventBytes_; }

 private:
  std::vector<std::unique_ptr<httplib::Client>> clients_;
  std::atomic<long> scrapes_{0};
  std::atomic<long> eventBytes_{0};
  std::vector<std::jthread> threads_;
};

void Report(const char* when, const Usage& usage) {
  std::cout << when << ": threads " << usage.Threads << ", fds " << usage.Fds << ", RSS "
            << usage.RssKb << " kB" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  Totals totals;
  FakeDirectory directory(totals);
  DaemonOptions daemonOptions;
  daemonOptions.Foreground = true;
  daemonOptions.Binary = options.Binary;
  daemonOptions.DirectoryPort = directory.Port();
  const uint16_t httpPort = DaemonProcess::FreePort();
  daemonOptions.ConfLines = {"Http=127.0.0.1:" + std::to_string(httpPort)};
  DaemonProcess daemon(daemonOptions);
  if (!daemon.Start()) {
    std::cerr << "kivoxd did not start: " << daemon.StartErr() << std::endl;
    return 1;
  }
  const pid_t pid = daemon.Pid();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Usage start = UsageOf(pid);
  Report("start", start);

  TestClient admin;
  std::atomic<bool> adminDone{false};
  std::jthread adminThread([&] {
    if (!admin.Connect(daemon.Port()) || !admin.SendAdminRequest("TuRnStIlE")) return;
    while (!adminDone) {
      if (admin.NextOfType(MT_ADMINLIST, 500)) ++totals.AdminLists;
    }
    admin.Close();
  });

  const auto began = Clock::now();
  const auto end = began + std::chrono::seconds(options.Seconds);
  const auto warmUp = std::chrono::seconds(std::max(60, options.Seconds / 5));
  LogWatch log(daemon.Path("xlog.txt"));
  long peakThreads = 0, peakRss = 0;
  long warmRss = -1, peakAfterWarmUp = 0;
  auto nextSample = began + std::chrono::seconds(options.SampleSeconds);
  auto plane = std::make_unique<PlaneLoad>(httpPort, options.Streams);
  {
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::jthread> threads;
    for (int i = 0; i < Workers; ++i) {
      workers.push_back(std::make_unique<Worker>(i, options.Clients / Workers, daemon.Port(), totals));
      threads.emplace_back([&, i] { workers[static_cast<size_t>(i)]->Run(end); });
    }
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      log.Poll();
      const Usage now = UsageOf(pid);
      peakThreads = std::max(peakThreads, now.Threads);
      peakRss = std::max(peakRss, now.RssKb);
      if (Clock::now() >= nextSample) {
        nextSample += std::chrono::seconds(options.SampleSeconds);
        const long at = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
        const bool warm = Clock::now() - began >= warmUp;
        if (warm && warmRss < 0) warmRss = now.RssKb;
        if (warm) peakAfterWarmUp = std::max(peakAfterWarmUp, now.RssKb);
        std::cout << "rss " << at << " s: " << now.RssKb << " kB" << (warm ? "" : " (warm-up)")
                  << std::endl;
      }
    }
  }
  const long scrapes = plane->Scrapes(), eventBytes = plane->EventBytes();
  plane.reset();
  adminDone = true;
  adminThread.join();

  // Sessions end as their sockets close; give the threads time to be joined.
  Usage final = UsageOf(pid);
  for (int i = 0; i < 30 && (final.Threads > start.Threads || final.Fds > start.Fds); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    final = UsageOf(pid);
  }
  log.Poll();
  Report("end", final);
  std::cout << "peak: threads " << peakThreads << ", RSS " << peakRss << " kB" << std::endl;
  std::cout << "connects " << totals.Connects << ", moves " << totals.Moves << ", leaves "
            << totals.Leaves << ", protocol failures " << totals.Failures << std::endl;
  std::cout << "audio packets sent " << totals.Sent << ", delivered " << totals.Delivered
            << std::endl;
  std::cout << "admin lists " << totals.AdminLists << ", directory bytes "
            << totals.DirectoryBytes << std::endl;
  std::cout << "metrics scrapes " << scrapes << ", event stream bytes " << eventBytes << std::endl;
  // Flat: after the warm-up no sample, and not the idle daemon either, rose
  // more than the slack above where the warm-up ended.
  const bool flat = warmRss >= 0 && peakAfterWarmUp <= warmRss + options.RssSlackKb &&
                    final.RssKb <= warmRss + options.RssSlackKb;
  std::cout << "rss after warm-up " << warmRss << " kB, highest after " << peakAfterWarmUp
            << " kB, idle at the end " << final.RssKb << " kB: "
            << (warmRss < 0 ? "run too short to tell" : flat ? "flat" : "GROWING") << std::endl;
  std::cout << "unexpected log lines " << log.Unexpected() << std::endl;
  for (const auto& line : log.Examples()) std::cout << "  " << line << std::endl;

  bool ok = daemon.Alive();
  ok = ok && totals.Sent == totals.Delivered && totals.Failures == 0;
  ok = ok && final.Threads <= start.Threads && final.Fds <= start.Fds;
  // The allocator keeps some freed memory; "near" allows for that.
  ok = ok && final.RssKb <= start.RssKb + std::max(16L * 1024, start.RssKb / 2);
  ok = ok && log.Unexpected() == 0 && totals.AdminLists > 0 && totals.DirectoryBytes > 0;
  ok = ok && flat && scrapes > 0 && (options.Streams == 0 || eventBytes > 0);
  std::cout << (ok ? "SOAK PASSED" : "SOAK FAILED") << std::endl;
  return ok ? 0 : 1;
}
