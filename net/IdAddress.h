#pragma once
#include <sys/socket.h>

#include <optional>
#include <string>

// Address text as the rest of the system sees it. An IPv4 peer that reached
// a dual-stack socket arrives as ::ffff:a.b.c.d; it is an IPv4 peer in every
// respect, so its text is the plain dotted form. Other IPv6 peers get the
// canonical text inet_ntop gives (lower case, longest zero run as "::").

// Any thread (pure). The peer's text from an accepted or connected address.
std::string AddressText(const sockaddr_storage& address);
// Any thread (pure). The address part of a listen or connect address written
// by an operator: "0.0.0.0", "::", "[::1]" or "::1". Answers the address
// without brackets, or nothing when it is no numeric IPv4 or IPv6 address.
std::optional<std::string> NumericAddress(const std::string& text);
// Any thread (pure). Whether the text holds an IPv6 address (it has colons).
inline bool IsIPv6Text(const std::string& text) { return text.find(':') != std::string::npos; }
// Any thread (pure). "192.0.2.7:10024" or "[2001:db8::7]:10024".
std::string EndpointText(const std::string& address, int port);
