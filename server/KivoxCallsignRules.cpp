#include "server/KivoxCallsignRules.h"

namespace {

std::regex Compile(const std::string& expression) {
  return std::regex(expression, std::regex::ECMAScript | std::regex::icase);
}

}  // namespace

TKivoxCallsignRules::TKivoxCallsignRules(const std::string& allow, const std::string& deny)
    : hasAllow_(!allow.empty()), hasDeny_(!deny.empty()) {
  if (hasAllow_) allow_ = Compile(allow);
  if (hasDeny_) deny_ = Compile(deny);
}

std::string TKivoxCallsignRules::Refusal(const std::string& callsign) const {
  if (hasAllow_ && !std::regex_match(callsign, allow_)) return "call sign not allowed by AllowCallsigns";
  if (hasDeny_ && std::regex_match(callsign, deny_)) return "call sign denied by DenyCallsigns";
  return {};
}

std::string CallsignRuleError(const std::string& expression) {
  try {
    Compile(expression);
  } catch (const std::regex_error& error) {
    return error.what();
  }
  return {};
}
