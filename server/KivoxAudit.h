#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// One administrator action for the audit trail: logins (accepted, wrong
// password, locked out) and restrictions added or removed. It holds client
// IDs and addresses, so it goes to the log and the history database only,
// never to the read-only plane's pages or event stream.
struct TKivoxAuditRecord {
  std::chrono::system_clock::time_point Time;
  std::string Action;        // one of the names below
  std::string AdminAddress;  // where the administrator (or the guesser) connected from
  // The restriction, for the restriction actions; zero and empty otherwise.
  int32_t Kind = 0;
  std::string Callsign;
  int32_t ClientID = 0;
  std::string Address;
  int32_t Expiry = 0;  // as the restriction store keeps it
};

// The action names, as stored.
inline constexpr const char* AuditLogin = "login";
inline constexpr const char* AuditWrongPassword = "wrong_password";
inline constexpr const char* AuditLockedOut = "locked_out";
inline constexpr const char* AuditRestrictionAdded = "restriction_added";
inline constexpr const char* AuditRestrictionRemoved = "restriction_removed";

// Where the server hands its audit records; set by the main thread before
// SetParams. Called on a session's thread, with the admin lock possibly held:
// it must only queue.
using TKivoxAuditSink = std::function<void(const TKivoxAuditRecord&)>;
