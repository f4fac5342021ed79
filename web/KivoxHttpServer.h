#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

// Bounds of the HTTP side; a hostile client meets these while it sends,
// never a lock the voice service needs.
struct TKivoxHttpLimits {
  unsigned Threads = 2;                 // event-loop threads; a slow client holds none
  size_t MaxConnections = 256;          // over this, a fast 503
  size_t MaxConnectionsPerAddress = 8;  // over this, a fast 503
  size_t ConnectionMemory = 16384;      // request line, headers and buffers of one connection
  size_t MaxHeaderBytes = 8192;         // all request headers together
  size_t MaxHeaderLines = 64;
  std::chrono::milliseconds RequestDeadline{10000};  // a whole request line and headers
  unsigned IdleSeconds = 5;             // a connection that moves no byte is closed
};

// One request as a route sees it, valid during the route's call.
class TKivoxHttpRequest {
 public:
  TKivoxHttpRequest(MHD_Connection* connection, std::string path, std::string address)
      : connection_(connection), path_(std::move(path)), address_(std::move(address)) {}
  // The route's thread (an HTTP thread).
  const std::string& Path() const { return path_; }
  const std::string& Address() const { return address_; }  // numeric, no port
  std::optional<std::string> Query(const char* name) const;
  std::optional<std::string> Header(const char* name) const;
  MHD_Connection* Connection() const { return connection_; }

 private:
  MHD_Connection* connection_;
  std::string path_;
  std::string address_;
};

// What a route answers: a whole body, or a stream read until it ends.
struct TKivoxHttpReply {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Called by an HTTP thread whenever the socket can take more; returns
  // the bytes written, 0 after it suspended the connection, or an
  // MHD_CONTENT_READER_END_* value. StreamEnd runs once, when it is freed.
  std::function<ssize_t(char* buffer, size_t size)> StreamRead;
  std::function<void()> StreamEnd;
};

using TKivoxHttpRoute = std::function<TKivoxHttpReply(const TKivoxHttpRequest&)>;

// A small HTTP/1.1 server on libmicrohttpd's event loop. Only GET and HEAD
// of the routes given are answered; everything a stranger sends is bounded
// while it arrives: header bytes and lines (the connection's memory), any
// body (413 before it is read), the time of a whole request, connections in
// all and per address (a fast 503 beyond the caps, a close far beyond).
class TKivoxHttpServer {
 public:
  // Main thread. Nothing listens yet.
  TKivoxHttpServer(TKivoxHttpLimits limits, std::map<std::string, TKivoxHttpRoute> routes);
  // Main thread. Closes every connection; no route runs after it.
  ~TKivoxHttpServer();
  TKivoxHttpServer(const TKivoxHttpServer&) = delete;
  TKivoxHttpServer& operator=(const TKivoxHttpServer&) = delete;

  // Main thread. Binds and listens; raises std::runtime_error with the
  // system's reason when that fails.
  void Bind(const std::string& host, int port);
  // Main thread, after Bind: starts the event-loop threads.
  void Start();
  // The port bound (useful when 0 was asked for).
  int Port() const { return port_; }
  // The plane's watch thread: cuts connections past their request deadline.
  void CutOverdue();

 private:
  struct TConnection {
    int Fd = -1;
    std::string Address;
    std::chrono::steady_clock::time_point WaitingSince;
    bool Waiting = true;  // reading a request, not yet handled
    bool Shed = false;    // over a cap: answered 503
    bool Cut = false;
  };
  struct TCallbacks;  // libmicrohttpd's C entry points
  friend struct TCallbacks;
  void Opened(MHD_Connection* connection);
  void Closed(MHD_Connection* connection);
  void RequestDone(MHD_Connection* connection);
  // 503, 431, 405 or 413, answered before any body is read; nothing when
  // the request may go to its route.
  std::optional<TKivoxHttpReply> Refusal(MHD_Connection* connection, const char* method);
  TKivoxHttpReply Answer(MHD_Connection* connection, const char* url);

  const TKivoxHttpLimits limits_;
  const std::map<std::string, TKivoxHttpRoute> routes_;
  int listening_ = -1;
  int port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex lock_;  // guards connections_ and perAddress_; a leaf
  std::map<MHD_Connection*, TConnection> connections_;
  std::map<std::string, size_t> perAddress_;
};

// Any thread. A refusal in plain text, as the plane's other errors.
TKivoxHttpReply HttpError(int status, const std::string& text);
// Any thread. 404 with a small JSON body, {"error": "not found"}, for a
// client that parses whatever comes back.
TKivoxHttpReply HttpNotFound();
