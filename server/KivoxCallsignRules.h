#pragma once
#include <string>

#include "server/KivoxPattern.h"

// AllowCallsigns and DenyCallsigns: a join whose call sign does not match the
// first as a whole, or matches the second as a whole, is refused. Letters are
// compared without case, since call signs are typed both ways. A call sign
// longer than TKivoxPattern::MaxText is refused whenever either rule is set:
// no rule looks at it.
class TKivoxCallsignRules {
 public:
  // Any thread. Empty expressions are no rule; a bad one raises
  // EKivoxPatternError.
  TKivoxCallsignRules(const std::string& allow, const std::string& deny);
  // Any thread (the compiled expressions are only read). Empty when the call
  // sign may join, else the reason for the log.
  std::string Refusal(const std::string& callsign) const;

 private:
  TKivoxPattern allow_, deny_;
};

// Any thread. Empty when the expression compiles, else why not.
std::string CallsignRuleError(const std::string& expression);
