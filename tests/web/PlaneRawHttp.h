#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "net/SocketHandle.h"

// HTTP spoken by hand over one socket, from any loopback source address:
// for the bounds a hostile client meets, which a library client would not
// cross. Test thread only.

// A connection to 127.0.0.1:port from source (127.0.0.0/8); invalid when
// refused.
inline TSocketHandle ConnectFrom(uint16_t port, const std::string& source = "127.0.0.1") {
  TSocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
    return TSocketHandle(-1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return TSocketHandle(-1);
  return socket;
}

inline bool SendAll(const TSocketHandle& socket, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(socket.Get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// Reads until the text holds part, the peer closes or the time is up.
inline std::string ReadUntil(const TSocketHandle& socket, const std::string& part,
                             int timeoutMs = 10000, bool* closed = nullptr) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (closed) *closed = false;
  while (part.empty() || text.find(part) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{socket.Get(), POLLIN, 0};
    if (::poll(&wait, 1, int(left)) <= 0) continue;
    char chunk[16384];
    const ssize_t got = ::recv(socket.Get(), chunk, sizeof chunk, 0);
    if (got <= 0) {
      if (closed) *closed = true;
      break;
    }
    text.append(chunk, size_t(got));
  }
  return text;
}

// The status of an HTTP answer's first line; -1 for none.
inline int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return -1;
  return std::atoi(answer.c_str() + 9);
}

// One whole answer read from a keep-alive connection (Content-Length bodies).
inline std::string ReadAnswer(const TSocketHandle& socket, int timeoutMs = 10000) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (const auto end = text.find("\r\n\r\n"); end != std::string::npos) {
      size_t length = 0;
      if (const auto at = text.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(text.substr(at + 16));
      if (text.size() >= end + 4 + length) return text;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return text;
    pollfd wait{socket.Get(), POLLIN, 0};
    if (::poll(&wait, 1, int(left)) <= 0) continue;
    char chunk[16384];
    const ssize_t got = ::recv(socket.Get(), chunk, sizeof chunk, 0);
    if (got <= 0) return text;
    text.append(chunk, size_t(got));
  }
}

// A GET of path from source with the connection closed after it; the whole
// answer as text, empty when none came.
inline std::string RawGet(uint16_t port, const std::string& path,
                          const std::string& source = "127.0.0.1", int timeoutMs = 10000) {
  TSocketHandle socket = ConnectFrom(port, source);
  if (!socket.Valid()) return {};
  if (!SendAll(socket, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    return {};
  return ReadUntil(socket, "", timeoutMs);
}

// Resident memory of a process, in KiB.
inline long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
