#include "server/KivoxPattern.h"

#include <re2/re2.h>

namespace {

// Plenty for any pattern over call signs or room names; a pattern that needs
// more fails to compile instead of taking the daemon's memory.
constexpr int64_t PatternMemoryBytes = 1 << 20;

RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_max_mem(PatternMemoryBytes);
  options.set_log_errors(false);  // the error goes to the caller, not to stderr
  return options;
}

}  // namespace

TKivoxPattern::TKivoxPattern(const std::string& expression) {
  if (expression.empty()) return;
  auto compiled = std::make_unique<re2::RE2>(expression, PatternOptions());
  if (!compiled->ok()) throw EKivoxPatternError(compiled->error());
  compiled_ = std::move(compiled);
}

TKivoxPattern::~TKivoxPattern() = default;

bool TKivoxPattern::Matches(std::string_view text) const {
  if (!compiled_ || text.size() > MaxText) return false;
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *compiled_);
}

std::string PatternError(const std::string& expression) {
  try {
    TKivoxPattern pattern(expression);
  } catch (const EKivoxPatternError& error) {
    return error.what();
  }
  return {};
}
