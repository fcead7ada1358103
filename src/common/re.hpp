// Regular expressions in RE2 syntax with the search semantics of the
// system's texts: matching searches anywhere in the text, replacements take
// "$1", "${1}", "${name}" and "$$" templates, repeated matches step over an
// empty match right after the previous one.
//
// Fixed patterns: a function-local static, with a test asserting ok():
//   static const Regex kDigits(R"(\d+)");
// Patterns from users or settings: Regex::Compile, which returns the error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace re2 {
class RE2;
}

namespace tovarin {

class Regex {
 public:
  // Never matches; ok() is false.
  Regex();
  // A fixed pattern. An invalid one gives a Regex that never matches, with
  // ok() false and error() telling why.
  explicit Regex(std::string_view pattern);
  // A pattern from outside: compiled quietly, failing with the reason.
  static Result<Regex> Compile(std::string_view pattern);

  bool ok() const;
  const std::string& error() const { return error_; }
  const std::string& pattern() const { return pattern_; }
  // Number of capturing groups.
  int NumGroups() const;
  const re2::RE2* raw() const { return re_.get(); }

  // Whether the pattern matches anywhere in text.
  bool Match(std::string_view text) const;
  // The leftmost match: [start, end) byte offsets.
  std::optional<std::pair<size_t, size_t>> FindIndex(std::string_view text) const;
  // The leftmost match text, "" when none.
  std::string Find(std::string_view text) const;
  // The leftmost match and its groups (unmatched groups ""); empty when none.
  std::vector<std::string> FindSubmatch(std::string_view text) const;
  // Successive non-overlapping matches (n < 0: all).
  std::vector<std::string> FindAll(std::string_view text, int n = -1) const;
  std::vector<std::vector<std::string>> FindAllSubmatch(std::string_view text, int n = -1) const;
  std::vector<std::pair<size_t, size_t>> FindAllIndex(std::string_view text, int n = -1) const;

  // Replaces every match, expanding "$1", "${1}", "${name}" and "$$" in tmpl.
  std::string ReplaceAll(std::string_view text, std::string_view tmpl) const;
  // Replaces every match with repl taken literally.
  std::string ReplaceAllLiteral(std::string_view text, std::string_view repl) const;
  // Replaces every match with fn(match text).
  std::string ReplaceAllFunc(std::string_view text, const std::function<std::string(std::string_view)>& fn) const;
  // Splits around matches (n < 0: all pieces; n > 0: at most n pieces).
  std::vector<std::string> Split(std::string_view text, int n = -1) const;

  // The template expansion used by ReplaceAll, for one match given by the
  // byte offsets of each group (-1 for unmatched groups).
  std::string Expand(std::string_view tmpl, std::string_view text, const std::vector<std::ptrdiff_t>& offsets) const;

 private:
  // Calls fn with the offsets (2 per group, -1 unmatched) of each accepted match.
  void ForEachMatch(std::string_view text, int n,
                    const std::function<void(const std::vector<std::ptrdiff_t>&)>& fn) const;
  std::string ReplaceWith(std::string_view text,
                          const std::function<void(std::string&, const std::vector<std::ptrdiff_t>&)>& repl) const;

  std::shared_ptr<const re2::RE2> re_;
  std::string pattern_;
  std::string error_;
};

// A "$1"/"${1}"/"${name}"/"$$" template as an RE2 rewrite string ("\\1",
// literal backslashes doubled), for code that calls RE2::GlobalReplace
// itself. Fails when a group is referenced that RE2 cannot rewrite (above 9);
// unknown names and malformed references expand to "" / "$" as in ReplaceAll.
Result<std::string> TranslateTemplate(const Regex& re, std::string_view tmpl);

// Quotes every metacharacter of text.
std::string QuoteMeta(std::string_view text);

}  // namespace tovarin
