#pragma once
#include <regex>
#include <string>

// AllowCallsigns and DenyCallsigns: a join whose call sign does not match the
// first as a whole, or matches the second as a whole, is refused. Letters are
// compared without case, since call signs are typed both ways.
class TKivoxCallsignRules {
 public:
  // Any thread. Empty expressions are no rule; a bad one raises std::regex_error.
  TKivoxCallsignRules(const std::string& allow, const std::string& deny);
  // Any thread (the compiled expressions are only read). Empty when the call
  // sign may join, else the reason for the log.
  std::string Refusal(const std::string& callsign) const;

 private:
  bool hasAllow_, hasDeny_;
  std::regex allow_, deny_;
};

// Any thread. Empty when the expression compiles, else why not.
std::string CallsignRuleError(const std::string& expression);
