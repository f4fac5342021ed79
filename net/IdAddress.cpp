/*
 * Turns socket addresses and operator-written address text into the plain text forms the rest of
 * the system compares and prints.
 */
#include "net/IdAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return text;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    // A v4-mapped address holds the IPv4 address in its last four bytes, so it prints dotted, as a
    // native IPv4 peer would.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, sizeof v4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
      return text;
    }
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return text;
  }
  return {};
}

std::optional<std::string> NumericAddress(const std::string& text) {
  std::string address = text;
  // Brackets are stripped only when something sits between them; "[]" stays as is and fails both
  // parses below.
  const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
  if (bracketed) address = address.substr(1, address.size() - 2);
  unsigned char buffer[sizeof(in6_addr)];
  if (IsIPv6Text(address)) {
    if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return address;
  } else if (!bracketed && inet_pton(AF_INET, address.c_str(), buffer) == 1) {
    return address;
  }
  return std::nullopt;
}

std::string EndpointText(const std::string& address, int port) {
  // "::1" with port 80 gives "[::1]:80".
  return (IsIPv6Text(address) ? "[" + address + "]" : address) + ":" + std::to_string(port);
}
