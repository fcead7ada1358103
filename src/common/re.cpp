/*
 * Wraps RE2 with Go's replacement templates and its handling of repeated empty matches. A pattern
 * is compiled once in the constructor; a failed compile leaves re_ null, which the searching
 * methods treat as no match. Repeated matching goes through ForEachMatch, which hands out byte
 * offsets from which the FindAll family, Split and ReplaceWith build their results. WalkTemplate
 * alone parses templates, for both Expand and TranslateTemplate, so the two read a template alike.
 */
#include "common/re.hpp"

#include <re2/re2.h>

#include "common/text.hpp"

namespace tovarin {

namespace {

// RE2 logs a pattern it cannot parse unless told otherwise; Quiet leaves the reason to be read
// from error().
RE2::Options QuietOptions() {
  RE2::Options o(RE2::Quiet);
  return o;
}

// A letter or digit (Unicode) or "_": the characters of a group name in a template.
bool IsNameRune(char32_t r) { return r == '_' || IsLetterOrDigitRune(r); }

// Reads a group reference after "$": "name", "1" or "{name}". num is -1 for names.
bool ExtractRef(std::string_view s, std::string& name, int& num, size_t& consumed) {
  // Name characters are taken greedily, so "$1x" refers to a group called "1x", not to group 1
  // followed by an x. consumed is set only on success and counts the braces but not the "$".
  if (s.empty()) return false;
  bool brace = false;
  size_t i = 0;
  if (s[0] == '{') {
    brace = true;
    i = 1;
  }
  size_t start = i;
  while (i < s.size()) {
    size_t j = i;
    char32_t r = DecodeRune(s, j);
    if (!IsNameRune(r)) break;
    i = j;
  }
  if (i == start) return false;
  name = std::string(s.substr(start, i - start));
  if (brace) {
    // Without its closing brace the reference is malformed, and the caller keeps the "$" as text.
    if (i >= s.size() || s[i] != '}') return false;
    ++i;
  }
  num = 0;
  for (char c : name) {
    // Testing num before it is multiplied keeps it within an int: 99999999 can still grow to
    // 999999999, while a tenth digit turns the whole reference into a name.
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  // "0" is the whole match, but "01" counts as a name.
  if (name[0] == '0' && name.size() > 1) num = -1;
  consumed = i;
  return true;
}

// Walks a replacement template in Go's syntax: literal text (a "$$" given
// as "$", a malformed "$" kept as text) goes to on_text, each "$1", "${1}"
// or "${name}" to on_ref(number or -1, name). Stops when on_ref says false.
template <class OnText, class OnRef>
void WalkTemplate(std::string_view tmpl, OnText on_text, OnRef on_ref) {
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    on_text(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      on_text("$");
      tmpl.remove_prefix(1);
      continue;
    }
    std::string name;
    int num = -1;
    size_t consumed = 0;
    if (!ExtractRef(tmpl, name, num, consumed)) {
      // Only the "$" has been removed, so the rest is scanned as ordinary text: "${1" comes out
      // unchanged, as "$" and then "{1".
      on_text("$");
      continue;
    }
    tmpl.remove_prefix(consumed);
    // A refusal ends the walk at once; the text after the reference is not delivered.
    if (!on_ref(num, name)) return;
  }
  on_text(tmpl);
}

}  // namespace

Regex::Regex() { error_ = "empty regex"; }

// re_ is assigned only after the ok() test, so a non-null re_ means a usable pattern. pattern_ is
// kept even when compilation fails. Copies of a Regex share the one compiled object, which is
// const.
Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), QuietOptions());
  if (!re->ok()) {
    error_ = re->error();
    return;
  }
  re_ = std::move(re);
}

Result<Regex> Regex::Compile(std::string_view pattern) {
  Regex r(pattern);
  if (!r.ok()) return Fail(Errorf("error parsing regexp: {}: `{}`", r.error_, pattern));
  return r;
}

bool Regex::ok() const { return static_cast<bool>(re_); }

int Regex::NumGroups() const { return re_ ? re_->NumberOfCapturingGroups() : 0; }

bool Regex::Match(std::string_view text) const {
  return re_ && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

void Regex::ForEachMatch(std::string_view text, int n,
                         const std::function<void(const std::vector<std::ptrdiff_t>&)>& fn) const {
  // n limits the accepted matches, negative meaning no limit. The offsets vector is refilled for
  // each match, so fn must copy what it wants to keep.
  if (!re_ || n == 0) return;
  // One more than the pattern's groups, as index 0 holds the whole match.
  const int groups = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(groups);
  std::vector<std::ptrdiff_t> offsets(2 * groups);
  re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  ptrdiff_t prev_end = -1;
  int count = 0;
  // pos may equal the text size, because an empty match can lie at the very end.
  while (pos <= text.size() && (n < 0 || count < n)) {
    // The search gets the whole text and a start position rather than a shortened text, so that
    // "^" and "\b" judge by the real surroundings: "^x" matches "xxx" only once.
    if (!re_->Match(whole, pos, text.size(), RE2::UNANCHORED, sub.data(), groups)) break;
    ptrdiff_t start = sub[0].data() - text.data();
    ptrdiff_t end = start + static_cast<ptrdiff_t>(sub[0].size());
    // An empty match right after the previous match is skipped.
    bool accept = !(end == start && start == prev_end);
    if (accept) {
      for (int g = 0; g < groups; ++g) {
        // RE2 gives a null pointer for a group that took no part; a group that matched an empty
        // string has a position and keeps it.
        if (sub[g].data() == nullptr) {
          offsets[2 * g] = offsets[2 * g + 1] = -1;
        } else {
          offsets[2 * g] = sub[g].data() - text.data();
          offsets[2 * g + 1] = offsets[2 * g] + static_cast<ptrdiff_t>(sub[g].size());
        }
      }
      fn(offsets);
      ++count;
    }
    // Step past the match, at least one whole character.
    size_t width = 1;
    // Trace of "a*" on "baaac": the empty match at 0 moves pos to 1, [1, 4) moves it to 4, the
    // empty match at 4 is rejected and pos becomes 5, and the empty match at 5 is accepted. There
    // width stays 1, which takes pos past the end and stops the loop.
    if (pos < text.size()) {
      size_t j = pos;
      DecodeRune(text, j);
      width = j - pos;
    }
    if (pos + width > static_cast<size_t>(end)) {
      pos += width;
    } else {
      pos = static_cast<size_t>(end);
    }
    prev_end = end;
  }
}

std::optional<std::pair<size_t, size_t>> Regex::FindIndex(std::string_view text) const {
  if (!re_) return std::nullopt;
  re2::StringPiece m;
  // Only the whole match is asked for, which spares RE2 the work of locating the groups.
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) {
    return std::nullopt;
  }
  size_t start = static_cast<size_t>(m.data() - text.data());
  return std::make_pair(start, start + m.size());
}

std::string Regex::Find(std::string_view text) const {
  auto idx = FindIndex(text);
  // An empty match gives "" as well; FindIndex tells it apart from no match.
  return idx ? std::string(text.substr(idx->first, idx->second - idx->first)) : std::string();
}

std::vector<std::string> Regex::FindSubmatch(std::string_view text) const {
  auto all = FindAllSubmatch(text, 1);
  return all.empty() ? std::vector<std::string>() : std::move(all[0]);
}

std::vector<std::vector<std::string>> Regex::FindAllSubmatch(std::string_view text, int n) const {
  std::vector<std::vector<std::string>> out;
  ForEachMatch(text, n, [&](const std::vector<std::ptrdiff_t>& o) {
    std::vector<std::string> m;
    for (size_t g = 0; g + 1 < o.size(); g += 2) {
      // An unmatched group still gets an entry, so that the position in m remains the group
      // number.
      m.push_back(o[g] < 0 ? std::string() : std::string(text.substr(o[g], o[g + 1] - o[g])));
    }
    out.push_back(std::move(m));
  });
  return out;
}

std::vector<std::string> Regex::FindAll(std::string_view text, int n) const {
  std::vector<std::string> out;
  ForEachMatch(text, n,
               [&](const std::vector<std::ptrdiff_t>& o) { out.emplace_back(text.substr(o[0], o[1] - o[0])); });
  return out;
}

std::vector<std::pair<size_t, size_t>> Regex::FindAllIndex(std::string_view text, int n) const {
  std::vector<std::pair<size_t, size_t>> out;
  ForEachMatch(text, n, [&](const std::vector<std::ptrdiff_t>& o) {
    out.emplace_back(static_cast<size_t>(o[0]), static_cast<size_t>(o[1]));
  });
  return out;
}

std::string Regex::Expand(std::string_view tmpl, std::string_view text,
                          const std::vector<std::ptrdiff_t>& offsets) const {
  std::string out;
  auto group = [&](int g) {
    // A number beyond the pattern's groups and a group that took no part both add nothing.
    if (g >= 0 && static_cast<size_t>(2 * g + 1) < offsets.size() && offsets[2 * g] >= 0) {
      out.append(text.substr(offsets[2 * g], offsets[2 * g + 1] - offsets[2 * g]));
    }
  };
  WalkTemplate(
      tmpl, [&](std::string_view literal) { out.append(literal); },
      [&](int num, const std::string& name) {
        if (num >= 0) {
          group(num);
        } else if (re_) {
          const auto& names = re_->NamedCapturingGroups();
          if (auto it = names.find(name); it != names.end()) group(it->second);
        }
        return true;
      });
  return out;
}

std::string Regex::ReplaceWith(
    std::string_view text, const std::function<void(std::string&, const std::vector<std::ptrdiff_t>&)>& repl) const {
  std::string out;
  size_t last = 0;
  // last is the end of the previous match, so the text between two matches is copied before repl
  // appends its part. With "a*" replaced by "-", "baaac" grows as "-", "-b-", "-b-c-".
  ForEachMatch(text, -1, [&](const std::vector<std::ptrdiff_t>& o) {
    out.append(text.substr(last, static_cast<size_t>(o[0]) - last));
    repl(out, o);
    last = static_cast<size_t>(o[1]);
  });
  out.append(text.substr(last));
  return out;
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view tmpl) const {
  return ReplaceWith(text,
                     [&](std::string& out, const std::vector<std::ptrdiff_t>& o) { out += Expand(tmpl, text, o); });
}

std::string Regex::ReplaceAllLiteral(std::string_view text, std::string_view repl) const {
  return ReplaceWith(text, [&](std::string& out, const std::vector<std::ptrdiff_t>&) { out.append(repl); });
}

std::string Regex::ReplaceAllFunc(std::string_view text, const std::function<std::string(std::string_view)>& fn) const {
  // What fn returns goes in as it stands; a "$1" in it is not expanded.
  return ReplaceWith(
      text, [&](std::string& out, const std::vector<std::ptrdiff_t>& o) { out += fn(text.substr(o[0], o[1] - o[0])); });
}

std::vector<std::string> Regex::Split(std::string_view text, int n) const {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (!pattern_.empty() && text.empty()) return {""};
  auto matches = FindAllIndex(text, n);
  size_t beg = 0, end = 0;
  for (const auto& [ms, me] : matches) {
    // With n = 2, "a,b,c" gives "a" and stops here, leaving "b,c" as the last piece.
    if (n > 0 && static_cast<int>(out.size()) == n - 1) break;
    end = ms;
    // An empty match at the very start gives no piece: an empty pattern splits "ab" into "a" and
    // "b" without a leading "".
    if (me != 0) out.emplace_back(text.substr(beg, end - beg));
    beg = me;
  }
  // end is the start of the last match used. If that is an empty match at the end of the text, no
  // piece follows; after a real separator, as in "a,", the trailing "" is kept.
  if (end != text.size()) out.emplace_back(text.substr(beg));
  return out;
}

Result<std::string> TranslateTemplate(const Regex& re, std::string_view tmpl) {
  std::string out;
  Error err;
  WalkTemplate(
      tmpl,
      [&](std::string_view literal) {
        for (char c : literal) {
          if (c == '\\') out += '\\';  // RE2 reads a backslash as an escape
          out += c;
        }
      },
      [&](int num, const std::string& name) {
        if (num < 0 && re.raw() != nullptr) {
          const auto& names = re.raw()->NamedCapturingGroups();
          if (auto it = names.find(name); it != names.end()) num = it->second;
        }
        // Tested before the limit of 9, so "$10" against a pattern of three groups expands to
        // nothing and fails only when group 10 exists.
        if (num < 0 || num > re.NumGroups()) return true;  // unknown group: expands to nothing
        if (num > 9) {
          err = Errorf("group {} cannot be rewritten", num);
          return false;
        }
        out += '\\';
        // One digit is enough after the limit above; "$0" becomes "\0", the whole match in a
        // rewrite string.
        out += static_cast<char>('0' + num);
        return true;
      });
  if (!err.ok()) return Fail(err);
  return out;
}

std::string QuoteMeta(std::string_view text) {
  // Go's QuoteMeta escapes only the ASCII metacharacters.
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tovarin
