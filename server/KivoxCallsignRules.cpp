/*
 * Checks a call sign against the allow and deny expressions in a fixed order and answers the first
 * reason to refuse, or an empty string to admit.
 */
#include "server/KivoxCallsignRules.h"

TKivoxCallsignRules::TKivoxCallsignRules(const std::string& allow, const std::string& deny)
    : allow_(allow), deny_(deny) {}

std::string TKivoxCallsignRules::Refusal(const std::string& callsign) const {
  if (allow_.Empty() && deny_.Empty()) return {};
  // Checked before either match, so an overlong call sign is refused even when it would pass both
  // rules.
  if (callsign.size() > TKivoxPattern::MaxText) return "call sign too long for the call-sign rules";
  if (!allow_.Empty() && !allow_.Matches(callsign)) return "call sign not allowed by AllowCallsigns";
  if (!deny_.Empty() && deny_.Matches(callsign)) return "call sign denied by DenyCallsigns";
  return {};
}

std::string CallsignRuleError(const std::string& expression) { return PatternError(expression); }
