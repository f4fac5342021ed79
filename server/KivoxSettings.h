#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where the read-only status plane listens, and how long it keeps history.
// Read from the optional "Name=value" lines of "kivoxd.conf".
struct TKivoxPlaneSettings {
  bool HttpEnabled = true;           // Http=off turns it off
  bool HttpSet = false;              // an Http line chose the address: it must be had
  std::string HttpHost = "127.0.0.1";  // as written, without brackets
  int32_t HttpPort = 10081;          // a port browsers open (not on their blocked list)
  int32_t HistoryDays = 30;
  int32_t AuditDays = 365;           // rows of admin_actions are kept this long

  bool operator==(const TKivoxPlaneSettings&) const = default;
};

// Any thread. The address as an operator writes it: "[::1]:8080".
inline std::string HttpAddressText(const TKivoxPlaneSettings& plane) {
  const bool v6 = plane.HttpHost.find(':') != std::string::npos;
  return (v6 ? "[" + plane.HttpHost + "]" : plane.HttpHost) + ":" + std::to_string(plane.HttpPort);
}

// Abuse control: password guessing, stuck talkers and call-sign rules. Read
// from the optional lines too; the server applies them at each (re)build.
struct TKivoxGuardSettings {
  int32_t AdminFailures = 5;         // wrong admin passwords from one address...
  int32_t AdminLockoutMinutes = 15;  // ...within this long lock it out this long
  int32_t PasswordChecksPerSecond = 20;  // admin password comparisons, all addresses together
  int32_t TalkTimeout = 0;           // seconds a member may hold the floor; 0 = no limit
  std::string AllowCallsigns;        // regular expressions over the whole call sign,
  std::string DenyCallsigns;         // case-insensitive; empty = no rule
  std::string ParrotRoom;            // the echo-test room; empty = none

  bool operator==(const TKivoxGuardSettings&) const = default;
};

// Where the directory server is reached (Directory=, KIVOXD_DIRECTORY).
struct TKivoxDirectoryAddress {
  std::string Host = "localhost";
  int32_t Port = 26000;
  bool Enabled = true;  // Directory=off: the server announces itself nowhere

  bool operator==(const TKivoxDirectoryAddress&) const = default;
};

// The link to other servers over a message bus (Link=, LinkName=, ...).
struct TKivoxLinkSettings {
  bool Enabled = false;           // Link=off
  std::vector<std::string> Urls;  // nats://host:port, one per node of the bus
  std::string Name;               // empty: ServerDomain, else the host name
  std::string Rooms;              // expression for linked room names; empty: every room
  std::string Subject = "kivox";  // prefix of the bus subjects
  std::string Token;              // never logged, never shown

  bool operator==(const TKivoxLinkSettings&) const = default;
};

// The settings of "kivoxd.conf", handed from the main routine to the server.
struct TKivoxServerSettings {
  std::string ServerDomain;
  std::string ServerComment;
  std::string ServerEmail;
  int32_t Port = 10024;
  std::string Password = "TuRnStIlE";
  int32_t MaxUsers = 0;
  int32_t VoxHold = 1000;  // ms
  TKivoxPlaneSettings Plane;
  TKivoxGuardSettings Guard;
  // Directory= when given; the daemon lets KIVOXD_DIRECTORY win over it.
  std::optional<TKivoxDirectoryAddress> Directory;
  TKivoxLinkSettings Link;
};
