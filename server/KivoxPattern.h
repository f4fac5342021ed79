#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

// A pattern an operator writes and clients' text is matched against: RE2
// syntax, matched against the whole text, letters without case. RE2 runs in
// time linear in the text and without recursion, so no text a client chooses
// can make a match slow or deep; the memory of a compiled pattern is bounded,
// and text longer than MaxText never matches.
class TKivoxPattern {
 public:
  // The longest text looked at; anything longer is no match.
  static constexpr size_t MaxText = 256;

  // Any thread. An empty expression matches nothing; a bad one raises
  // EKivoxPatternError saying why.
  explicit TKivoxPattern(const std::string& expression);
  ~TKivoxPattern();
  TKivoxPattern(const TKivoxPattern&) = delete;
  TKivoxPattern& operator=(const TKivoxPattern&) = delete;

  // Any thread (a compiled pattern is only read). Whether the whole text
  // matches.
  bool Matches(std::string_view text) const;
  bool Empty() const { return !compiled_; }

 private:
  std::unique_ptr<re2::RE2> compiled_;
};

class EKivoxPatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any thread. Empty when the expression compiles, else why not.
std::string PatternError(const std::string& expression);
